#pragma once
// What request bodies may make the server hold while they come, and who gives way when it runs short:
// one budget for every connector of the process and every loop of each, beside the ConnectionTable that
// does the same for the connections. Two pools: the memory of the buffers of bodies still coming, and the
// bytes of every body's temporary file. Each body store has an account here (HttpStore::Budget) that it
// takes room from as it grows and gives back when it shrinks or goes.
//
// The policy, the connection table's own:
// - One address holds at most a share (1/AddressShare) of each pool. Past its share of the files, the
//   address's own body that holds the most of them and is not moving gives way; when none can, the body
//   asking is refused.
// - When the files are full, a new body takes room from the address that holds the most of them and has a
//   body that is not moving: of that address, the body holding the most of the files gives way; until the
//   room is there, or nothing can give way (then the body asking is refused).
// - Memory is refused past an address's share or the bound, and nothing gives way for it: the body asking
//   goes on in its temporary file, which costs its client nothing.
// - Whether a body moves is the connection table's judgement of its connection (ConnectionTable::moving),
//   the one rule for both: at least ConnectionTable::MovingRate bytes a second over its last
//   ConnectionTable::MovingSpan seconds, counted from the bytes that came with its head. A body that
//   moves, or is complete (its request is being served), never gives way.
// - Room that cannot be had is refused before anyone is named: no body gives way for a request that is
//   then refused all the same.
// - A refusal of the files is answered 503.
// A body that gives way is uncounted at once (its loop is told and closes its connection soon, or at once
// when it next waits for its client, if a processor was reading it), so the body that asked goes on
// without waiting; what the pools hold for a moment past their bound is at most what the bodies named
// meanwhile held.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "container/ConnectionTable.hpp"
#include "http/HttpStore.hpp"

namespace vrel {

class BodyBudget final : public HttpStore::Budget {
public:
    static constexpr int Pools = 2;
    /** One address holds at most this share of each pool. */
    static constexpr int AddressShare = 8;

    /** The loop that closes its own connections, told of a body that is to give way. */
    class Owner {
    public:
        /** Under the budget's lock: must only note the connection and wake its loop. */
        virtual void dropBody(void *connection, uint64_t serial) noexcept = 0;

    protected:
        ~Owner() = default;
    };

    struct Peer;
    /** One body's place in the budget, from open to leave. */
    struct Account {
        Peer *peer = nullptr;
        Account *prev = nullptr, *next = nullptr; // among its address's bodies
        void *connection = nullptr;
        // The connection's place in the table, which judges whether the body moves; null once the body is
        // complete or its connection about to close.
        ConnectionTable::Entry *slot = nullptr;
        uint64_t serial = 0;
        int loop = 0;
        int64_t held[Pools] = {};
        Account *giving = nullptr; // while take chooses who gives way: the one chosen before it
        int64_t gave[Pools] = {};  // and what it held
        bool complete = false;
        bool named = false; // gave way: counts nothing, and takes nothing more
    };
    struct Peer {
        std::string address;
        Account head; // a ring of its bodies through Account::prev/next
        int64_t held[Pools] = {};
        Peer() noexcept { head.prev = head.next = &head; }
    };

    /** limits per pool, in bytes; 0: no bound for that pool (nor a share of it). table judges whether a
     *  body moves (by its connection's entry); it outlives the budget. */
    BodyBudget(int64_t memoryLimit, int64_t spoolLimit, ConnectionTable &table);
    BodyBudget(const BodyBudget &) = delete;
    BodyBudget &operator=(const BodyBudget &) = delete;
    ~BodyBudget();

    /** The loop's owner, told of its bodies that give way; null once it stops. */
    void own(int loop, Owner *owner) noexcept;

    /** An account for a body of the connection of loop from address (its bytes), whose place in the table
     *  is slot (begun there for this body); its serial tells the loop later which body was named. */
    Account *open(std::string_view address, int loop, void *connection, ConnectionTable::Entry *slot);

    bool take(void *account, int pool, int64_t bytes) noexcept override;
    void give(void *account, int pool, int64_t bytes) noexcept override;
    void complete(void *account) noexcept override;
    void leave(void *account) noexcept override;
    /** The account's connection is about to close (its place in the table goes): the body is no longer
     *  asked about; harmless for null. */
    void detach(void *account) noexcept;
    /** Whether the body was named to give way. */
    bool named(const void *account) const noexcept;

    /** Bytes of the pool counted now, all addresses. */
    int64_t held(int pool) const noexcept;
    /** Of them, those of the address. */
    int64_t heldBy(std::string_view address, int pool) const noexcept;
    int64_t limit(int pool) const noexcept { return limit_[pool]; }
    int64_t share(int pool) const noexcept { return share_[pool]; }
    /** Bodies open, all addresses. */
    int bodies() const noexcept;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
    };
    bool candidate_(Account &account, const Account *spare, int pool) noexcept;
    Account *largest_(Peer &peer, const Account *spare, int pool) noexcept;
    Account *pick_(const Account *spare, int pool) noexcept;
    void choose_(Account &account, Account *&chosen) noexcept;
    void restore_(Account *chosen) noexcept;
    void name_(Account *chosen) noexcept;
    void uncount_(Account &account) noexcept;

    int64_t limit_[Pools];
    int64_t share_[Pools];
    int64_t total_[Pools] = {};
    ConnectionTable &table_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Peer, Hash, std::equal_to<>> peers_;
    std::vector<Owner *> owners_;
    uint64_t serial_ = 0;
    int bodies_ = 0;
};

} // namespace vrel
