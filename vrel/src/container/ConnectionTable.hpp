#pragma once
// Who holds the server's connections, and who gives way when they run short: one table for every
// connector of the process and every loop of each. The connector enters each connection it accepts with
// its client address and loop, tells the table whenever the connection begins or stops waiting on its
// client, and how many bytes of a body or an answer moved meanwhile, and closes the connection the table
// names. A connection waiting on its client (for its TLS handshake, its head, its body, for the client to
// read its answer or to close after an error page) or idle between requests costs the server a
// descriptor and nothing else, so it is what a client holds the connections with; one whose request is
// being served, or waits for a processor, is never named.
//
// The policy, one for every bound:
// - A connection whose body or answer moves at MovingRate bytes a second or more over its last
//   MovingSpan seconds (or since it began, when that is shorter) never gives way. A head never moves.
//   A body's bytes count as they are received, from those that came with its head on, whoever reads
//   them (the loop or a processor); an answer's from when it first waits on its client. The rate is
//   judged again whenever bytes come and a second after each judgement: one that moved fast once and
//   then trickles is a candidate again as soon as its rate falls below. This is the one judgement of
//   moving: the budget of request bodies asks it here (moving).
// - Of the rest (the candidates), the one that gives way belongs to the address that holds the most
//   candidates across the process; of that address a connection waiting on its client before an idle
//   kept one, and of those the one that began to wait last. Among addresses that hold as many, one with a
//   connection waiting on its client goes first, then the one that has held as many longest: a client
//   whose new connection has just begun its head is not the next to go while others have waited longer.
//   So an address that holds few keeps its idle kept connections while another holds more, and decoys
//   placed to steer the choice gain nothing: the count is exact, not a window.
// - One address holds at most perAddress connections on a connector (one more is refused), and of them
//   at most waitingPerAddress wait on their client (idle kept connections aside): past that, the
//   address's own candidate on that connector that began to wait last gives way.
// - All addresses together hold at most ceiling connections that wait or are idle, on every connector,
//   and all connections together at most room (those served leave the waiting ones less); past either,
//   or when descriptors run out, a candidate gives way as above. A connection's descriptors are its
//   socket and the temporary file of its body, if it has one: room counts both, and those of a
//   connection named to give way until its loop has closed it. A newcomer past the room names one
//   more, however many named ones are still to close.
// - A connection of another loop named to give way for a loop that ran out of descriptors is awaited:
//   until that loop has closed it (or PendingWait ms have passed), the same loop asking again names no
//   other.
// - Requests waiting for a processor: at most queueCeiling of them, queuedPerAddress from one address;
//   past either, queue() says no and the connector answers 503 at once.
//
// A loop closes only its own connections, which wait in its reactor. A candidate of another loop is
// marked and its loop's Owner is told (under the table's lock, so an Owner that has gone is never
// called); that loop closes it when claim() says it is still marked: anything the loop did with the
// connection meanwhile (a change of state) takes the mark away. The lists run through the entries
// themselves: a state change is a few pointer moves under one short lock, and an accept from an address
// already known allocates nothing.
#include <cstdint>
#include <deque>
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
        Queued,    // a request waiting for a processor: never gives way, bounded by queue()
        Handshake, // the TLS handshake
        Head,      // a head begun (or awaited on a new connection)
        Body,      // a body announced and not all read
        Unread,    // an answer the client does not take
        Linger,    // after an early error page, until the client closes
        Idle,      // a kept connection between requests
    };
    /** Bytes a second a body or an answer moves at, at least, over its last MovingSpan seconds so that
     *  it never gives way. */
    static constexpr int MovingRate = 1024;
    static constexpr int MovingSpan = 10;

    /** The loop that closes its own connections, told of one that is to give way for another loop's. */
    class Owner {
    public:
        /** Under the table's lock: must only note the connection and wake its loop. */
        virtual void giveWayLater(void *connection, uint64_t serial) noexcept = 0;

    protected:
        ~Owner() = default;
    };

    /** What one connector allows one address. perAddress 0: no bound (nor waitingPerAddress). */
    struct Bounds {
        int perAddress = 0;
        int waitingPerAddress = 0;
    };

    struct Peer;
    /** A connection's place in the table, kept by the connector beside the connection from enter to leave. */
    struct Entry {
        void *connection = nullptr;
        Peer *peer = nullptr;
        Entry *prev = nullptr, *next = nullptr; // in its address's candidates, or among those moving
        uint64_t serial = 0;                    // which connection this is, for a loop told later
        uint64_t tick = 0;                      // when it became a candidate: the youngest has the highest
        int64_t began = 0;                      // ms: when its body began, or its answer began to be waited for
        int64_t second = 0;                     // the last second counted in moved
        int64_t recheck = 0;                    // ms: while it moves, when it is looked at again
        int files = 0;                          // descriptors it holds beside its socket
        int namedFor = -1;                      // the loop that ran out of descriptors when it was named
        uint32_t moved[MovingSpan] = {};        // bytes of its body or answer, per second, a ring
        int loop = 0;
        State state = State::Serving;
        bool marked = false; // named to give way, its loop not yet done with it
        bool moving = false;
    };
    /** A connection that is to give way, and what it was doing; connection null for none. elsewhere: one
     *  of another loop was named instead, which that loop closes. */
    struct Victim {
        void *connection = nullptr;
        State state = State::Serving;
        bool elsewhere = false;
        explicit operator bool() const noexcept { return connection != nullptr; }
    };

    /** One connector of loops loops. ceiling 0: no bound for all together. */
    ConnectionTable(int loops, int perAddress, int waitingPerAddress, int ceiling);
    /** Connectors with their bounds; loopConnector names the connector of each loop. queueCeiling 0: no
     *  bound on requests waiting for a processor (nor queuedPerAddress); queuedPerAddress 0: none from one
     *  address; room 0: none on all connections. */
    ConnectionTable(std::vector<Bounds> connectors, std::vector<int> loopConnector, int ceiling, int queueCeiling,
                    int queuedPerAddress, int room = 0);
    ConnectionTable(const ConnectionTable &) = delete;
    ConnectionTable &operator=(const ConnectionTable &) = delete;

    /** The loop's owner, told of its connections that give way for another loop's; null once it stops. */
    void own(int loop, Owner *owner) noexcept;
    /** For tests: the monotonic clock in ms that rates are measured by. */
    void setClock(int64_t (*clock)()) noexcept { clock_ = clock; }

    /**
     * Enters a new connection of the loop from the address (its bytes) in the state; false, and nothing
     * entered, when the address holds its connector's perAddress already. victim is set to a connection
     * of the loop that gives way for it, if one must.
     */
    bool enter(Entry &entry, std::string_view address, int loop, void *connection, State state, Victim &victim);
    /** The connection is closed; harmless for an entry never entered or already left. */
    void leave(Entry &entry) noexcept;
    /** On the entry's loop: the connection's new state, and a connection of its loop that gives way for it,
     *  if one must. A connection named to give way and not yet closed is its loop's again. Not Queued. */
    Victim change(Entry &entry, State state) noexcept;
    /** A body of the entry's connection begins (its store is made, before any of its bytes is taken):
     *  its rate starts afresh. On the thread that holds the connection. */
    void begin(Entry &entry) noexcept;
    /** On the thread that holds the connection: bytes of its body or answer moved (read or written). */
    void progress(Entry &entry, int64_t bytes) noexcept;
    /** Any thread: whether the entry's body or answer moves now (see the policy); false for an entry not
     *  entered or gone. */
    bool moving(Entry &entry) noexcept;
    /** Any thread: the descriptors the entry's connection holds beside its socket now (its body's
     *  temporary file). Counted against room from the next connection that enters or changes state. */
    void hold(Entry &entry, int files) noexcept;
    /** A request of the entry waits for a processor; false (nothing changed) past the queue's bounds. */
    bool queue(Entry &entry) noexcept;
    /** A connection that gives way for a new one (see the policy), other than spare; on the loop, or
     *  elsewhere (then its loop is told). A retry (the loop ran out of descriptors and asks again for the
     *  same room) names none while one named elsewhere for the loop is not yet closed: elsewhere is set,
     *  and the caller waits for that one. */
    Victim giveWay(int loop, const void *spare, bool retry = false) noexcept;
    /** On the entry's loop, told that it is to give way: the victim, when it still is (the same
     *  connection, serial, still named). */
    Victim claim(Entry &entry, uint64_t serial) noexcept;

    /** Connections entered and not left, all loops. */
    int open() const noexcept;
    /** Of them, those idle or waiting on their client. */
    int waiting() const noexcept;
    /** Of them, requests waiting for a processor. */
    int queued() const noexcept;
    /** Descriptors of the connections entered and not left, named ones among them: sockets and files. */
    int descriptors() const noexcept;
    /** Milliseconds a loop waits for a connection of another loop named for it, before it names another. */
    static constexpr int64_t PendingWait = 1000;
    int perAddress(int loop = 0) const noexcept;
    int ceiling() const noexcept { return ceiling_; }
    int queueCeiling() const noexcept { return queueCeiling_; }

private:
    // A ring through Entry::prev/next with a sentinel: the oldest first.
    struct List {
        Entry head;
        List() noexcept { head.prev = head.next = &head; }
        List(const List &) = delete;
        List &operator=(const List &) = delete;
        bool empty() const noexcept { return head.next == &head; }
        void push(Entry &e) noexcept;
        static void unlink(Entry &e) noexcept;
    };
    // An address's place in a list of addresses that hold as many candidates.
    struct Node {
        Node *prev = this, *next = this;
        Peer *peer = nullptr;
    };
    struct Bucket {
        Node stalled; // addresses with a candidate waiting on its client, the longest at this count first
        Node idle;    // those with idle kept ones only
    };

public:
    /** What an address holds on one connector. */
    struct Holding {
        List stalled; // candidates waiting on their client
        List idle;    // candidates idle between requests
        int open = 0;
        int waiting = 0; // on their client, idle ones aside, moving ones included
    };
    struct Peer {
        explicit Peer(int connectors) : in((size_t)connectors) {}
        const std::string *address = nullptr; // the table's key
        std::vector<Holding> in;              // per connector
        int open = 0;
        int queued = 0;
        int candidates = 0;
        int stalled = 0; // of the candidates, those waiting on their client
        Node node;       // in buckets_[candidates]
    };

private:
    // Found by a view of the address's bytes: an accept from a known address makes no string.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
    };

    static bool waits(State state) noexcept {
        return state != State::Serving && state != State::Queued && state != State::Idle;
    }
    static bool counted(State state) noexcept { return state != State::Serving && state != State::Queued; }
    static bool transfers(State state) noexcept { return state == State::Body || state == State::Unread; }
    int connectorOf_(const Entry &entry) const noexcept { return loopConnector_[(size_t)entry.loop]; }
    void link_(Entry &entry, State state) noexcept;
    void unlink_(Entry &entry) noexcept;
    void addCandidate_(Entry &entry) noexcept;
    void removeCandidate_(Entry &entry) noexcept;
    void rebucket_(Peer &peer, int was, bool gained) noexcept;
    Victim check_(Entry &entry, State state, bool arriving) noexcept;
    void begin_(Entry &entry) noexcept;
    Victim pick_(int loop, const void *spare) noexcept;
    Entry *youngest_(Peer &peer, bool idle, const void *spare, int connector = -1) noexcept;
    Victim name_(Entry &entry, int loop) noexcept;
    void sweep_() noexcept;
    void settle_(Entry &entry) noexcept;
    bool movingNow_(Entry &entry, int64_t now) noexcept;
    static void advance_(Entry &entry, int64_t second) noexcept;

    std::vector<Bounds> connectors_;
    std::vector<int> loopConnector_;
    std::vector<Owner *> owners_;
    const int ceiling_;
    const int queueCeiling_;
    const int queuedPerAddress_;
    const int room_;
    int64_t (*clock_)();
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Peer, Hash, std::equal_to<>> peers_;
    std::deque<Bucket> buckets_; // by the candidates an address holds; a deque, so that nodes stay put
    int top_ = 0;                // the highest non-empty bucket
    List moving_;                // bodies and answers that move, the next to look at again first
    uint64_t serial_ = 0;
    uint64_t tick_ = 0;
    int open_ = 0;
    int waiting_ = 0; // idle and waiting, all loops
    int queued_ = 0;
    int marked_ = 0; // named, their loops not yet done with them
    int held_ = 0;    // descriptors of the open connections
    int freeing_ = 0; // of them, those of connections named, which their loops are about to close
    int namingFor_ = -1; // the loop giveWay names for, while it does
    // Per loop: connections of other loops named for it when it ran out of descriptors, not yet closed,
    // and since when it waits for them (ms).
    std::vector<int> pending_;
    std::vector<int64_t> pendingSince_;
};

} // namespace vrel
