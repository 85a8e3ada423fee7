#pragma once
// Who holds a connector's connections, and who gives way when they run short. The connector enters each
// connection it accepts with its client address and loop, tells the table whenever the connection begins
// or stops waiting on its client, and closes the connection the table names. A connection waiting on its
// client (for its TLS handshake, its head, its body, for the client to read its answer or to close after
// an error page) or idle between requests costs the server a descriptor and nothing else, so it is what a
// client holds the connections with; one whose request is being served is never named.
//
// Bounds: one address holds at most perAddress connections (one more is refused), and of them at most
// waitingPerAddress wait on their client (idle kept connections aside): past that, the address's own
// connection on the same loop that has waited longest gives way. All addresses together hold at most
// ceiling connections that wait or are idle; past it, or when descriptors run out, a connection of the
// same loop gives way: a kept connection idle between requests first, then the one waiting longest, each
// of the address that holds the most connections among the oldest few.
//
// Each loop names only its own connections, which wait in its reactor, so it may close them at once. The
// lists run through the entries themselves: a state change is a few pointer moves under one short lock,
// and an accept from an address already known allocates nothing.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrel {

class ConnectionTable {
public:
    enum class State : uint8_t {
        Serving,   // read or run by the server: never gives way
        Handshake, // the TLS handshake
        Head,      // a head begun (or awaited on a new connection)
        Body,      // a body announced and not all read
        Unread,    // an answer the client does not take
        Linger,    // after an early error page, until the client closes
        Idle,      // a kept connection between requests
    };
    /** How many of the oldest connections of a list are looked at for the address holding the most. */
    static constexpr int Scan = 32;

    struct Peer;
    /** A connection's place in the table, kept by the connector beside the connection from enter to leave. */
    struct Entry {
        void *connection = nullptr;
        Peer *peer = nullptr;
        Entry *prev = nullptr, *next = nullptr;         // in its loop's list of idle or of waiting connections
        Entry *prevFrom = nullptr, *nextFrom = nullptr; // in its address's list of waiting connections on its loop
        int loop = 0;
        State state = State::Serving;
    };
    /** A connection that is to give way, and what it was doing; connection null for none. */
    struct Victim {
        void *connection = nullptr;
        State state = State::Serving;
        explicit operator bool() const noexcept { return connection != nullptr; }
    };

    /** perAddress 0: no bound per address (nor waitingPerAddress); ceiling 0: none for all together. */
    ConnectionTable(int loops, int perAddress, int waitingPerAddress, int ceiling);
    ConnectionTable(const ConnectionTable &) = delete;
    ConnectionTable &operator=(const ConnectionTable &) = delete;

    /**
     * Enters a new connection of the loop from the address (its bytes) in the state; false, and nothing
     * entered, when the address holds perAddress already. victim is set to a connection of the loop that
     * gives way for it, if one must.
     */
    bool enter(Entry &entry, std::string_view address, int loop, void *connection, State state, Victim &victim);
    /** The connection is closed; harmless for an entry never entered or already left. */
    void leave(Entry &entry) noexcept;
    /** On the entry's loop: the connection's new state, and a connection of its loop that gives way for it, if
     *  one must. */
    Victim change(Entry &entry, State state) noexcept;
    /** On the loop: a connection of it that gives way for a new one (idle first), other than spare. */
    Victim giveWay(int loop, const void *spare) noexcept;

    /** Connections entered and not left, all loops. */
    int open() const noexcept;
    /** Of them, those idle or waiting on their client. */
    int waiting() const noexcept;
    int perAddress() const noexcept { return perAddress_; }
    int waitingPerAddress() const noexcept { return waitingPerAddress_; }
    int ceiling() const noexcept { return ceiling_; }

private:
    // A ring through Entry::prev/next (or prevFrom/nextFrom) with a sentinel: the oldest first.
    struct List {
        Entry head;
        List() noexcept { head.prev = head.next = head.prevFrom = head.nextFrom = &head; }
        List(const List &) = delete;
        List &operator=(const List &) = delete;
        bool empty() const noexcept { return head.next == &head; }
    };
    struct Loop {
        List idle;
        List waiting;
    };

public:
    struct Peer {
        explicit Peer(int loops) : from((size_t)loops) {}
        const std::string *address = nullptr; // the table's key
        int open = 0;
        int waiting = 0;        // on their client, idle ones aside
        std::vector<List> from; // waiting, per loop
    };

private:
    // Found by a view of the address's bytes: an accept from a known address makes no string.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
    };

    static bool waits(State state) noexcept { return state != State::Serving && state != State::Idle; }
    void link_(Entry &entry, State state) noexcept;
    void unlink_(Entry &entry) noexcept;
    Victim take_(Entry &entry) noexcept;
    Victim check_(Entry &entry) noexcept;
    Victim pick_(int loop, const void *spare) noexcept;
    static Entry *pickFrom_(List &list, const void *spare) noexcept;

    const int perAddress_;
    const int waitingPerAddress_;
    const int ceiling_;
    mutable std::mutex mutex_;
    std::vector<Loop> loops_;
    std::unordered_map<std::string, Peer, Hash, std::equal_to<>> peers_;
    int open_ = 0;
    int waiting_ = 0; // idle and waiting, all loops
};

} // namespace vrel
