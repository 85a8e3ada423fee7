#include "container/ConnectionTable.hpp"

#include <algorithm>
#include <climits>

#include "exceptions/Exception.hpp"
#include "util/Time.hpp"

namespace vrel {

namespace {

int64_t monotonic() { return Time::monotonicMilli(); }

// Milliseconds a moving body or answer is taken as moving before it is looked at again.
constexpr int64_t Recheck = 1000;

} // namespace

void ConnectionTable::List::push(Entry &e) noexcept {
    e.prev = head.prev;
    e.next = &head;
    head.prev->next = &e;
    head.prev = &e;
}

void ConnectionTable::List::unlink(Entry &e) noexcept {
    e.prev->next = e.next;
    e.next->prev = e.prev;
    e.prev = e.next = nullptr;
}

ConnectionTable::ConnectionTable(int loops, int perAddress, int waitingPerAddress, int ceiling)
    : ConnectionTable({Bounds{perAddress, waitingPerAddress}}, std::vector<int>((size_t)std::max(loops, 0), 0),
                      ceiling, 0, 0, 0) {}

ConnectionTable::ConnectionTable(std::vector<Bounds> connectors, std::vector<int> loopConnector, int ceiling,
                                 int queueCeiling, int queuedPerAddress, int room)
    : connectors_(std::move(connectors)), loopConnector_(std::move(loopConnector)),
      owners_(loopConnector_.size(), nullptr), ceiling_(ceiling), queueCeiling_(queueCeiling),
      queuedPerAddress_(queueCeiling > 0 ? std::max(0, queuedPerAddress) : 0), room_(room), clock_(monotonic),
      pending_(loopConnector_.size(), 0), pendingSince_(loopConnector_.size(), 0) {
    VREL_ASSERT(!connectors_.empty() && !loopConnector_.empty() && ceiling >= 0 && queueCeiling >= 0 && room >= 0);
    for (int c : loopConnector_)
        VREL_ASSERT(c >= 0 && c < (int)connectors_.size());
    for (Bounds &b : connectors_) {
        VREL_ASSERT(b.perAddress >= 0 && b.waitingPerAddress >= 0);
        if (b.perAddress == 0)
            b.waitingPerAddress = 0;
    }
    buckets_.emplace_back(); // bucket 0: addresses holding no candidate, never listed
}

void ConnectionTable::own(int loop, Owner *owner) noexcept {
    std::lock_guard lock(mutex_);
    if (loop >= 0 && loop < (int)owners_.size())
        owners_[(size_t)loop] = owner;
}

bool ConnectionTable::enter(Entry &entry, std::string_view address, int loop, void *connection, State state,
                            Victim &victim) {
    VREL_ASSERT(connection && loop >= 0 && loop < (int)loopConnector_.size() && !entry.peer &&
                state != State::Queued);
    const int connector = loopConnector_[(size_t)loop];
    const Bounds &bounds = connectors_[(size_t)connector];
    std::lock_guard lock(mutex_);
    auto found = peers_.find(address);
    if (found == peers_.end()) {
        found = peers_.try_emplace(std::string(address), (int)connectors_.size()).first;
        found->second.address = &found->first;
        found->second.node.peer = &found->second;
    } else if (bounds.perAddress > 0 && found->second.in[(size_t)connector].open >= bounds.perAddress) {
        return false;
    }
    Peer &peer = found->second;
    peer.open++;
    peer.in[(size_t)connector].open++;
    open_++;
    entry.connection = connection;
    entry.peer = &peer;
    entry.loop = loop;
    entry.state = State::Serving;
    entry.marked = false;
    entry.moving = false;
    entry.files = 0;
    entry.namedFor = -1;
    entry.serial = ++serial_;
    std::fill(std::begin(entry.moved), std::end(entry.moved), 0u);
    if (transfers(state))
        begin_(entry);
    held_++;
    victim = check_(entry, state, true);
    link_(entry, state);
    return true;
}

void ConnectionTable::leave(Entry &entry) noexcept {
    std::lock_guard lock(mutex_);
    Peer *peer = entry.peer;
    if (!peer)
        return;
    unlink_(entry);
    entry.peer = nullptr;
    open_--;
    held_ -= 1 + entry.files;
    entry.files = 0;
    peer->in[(size_t)connectorOf_(entry)].open--;
    if (--peer->open <= 0) {
        auto found = peers_.find(*peer->address);
        if (found != peers_.end())
            peers_.erase(found);
    }
}

ConnectionTable::Victim ConnectionTable::change(Entry &entry, State state) noexcept {
    std::lock_guard lock(mutex_);
    if (!entry.peer || (entry.state == state && !entry.marked) || state == State::Queued)
        return {};
    unlink_(entry);
    Victim victim = check_(entry, state, false);
    link_(entry, state);
    return victim;
}

void ConnectionTable::begin(Entry &entry) noexcept {
    std::lock_guard lock(mutex_);
    if (!entry.peer)
        return;
    begin_(entry);
    // One judged moving on what came before goes back among the candidates: its new body starts at nothing.
    if (entry.moving)
        settle_(entry);
}

// Bytes count in whatever state they come: a body's first bytes come with its head, on the loop or a
// processor, before the body waits in the reactor. The rate is judged only while the body or answer waits.
void ConnectionTable::progress(Entry &entry, int64_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    if (!entry.peer || bytes <= 0)
        return;
    int64_t now = clock_();
    int64_t second = now / 1000;
    advance_(entry, second);
    uint32_t &slot = entry.moved[second % MovingSpan];
    slot = (uint32_t)std::min<int64_t>((int64_t)slot + bytes, UINT32_MAX);
    if (entry.marked || !transfers(entry.state))
        return;
    // Judged again at every progress, not only when none comes: a few bytes now and then after a fast
    // start keep no connection moving. One that still moves keeps its place, and its next look.
    const bool moving = movingNow_(entry, now);
    if (moving == entry.moving)
        return;
    if (!moving) {
        settle_(entry);
        return;
    }
    removeCandidate_(entry);
    entry.moving = true;
    entry.recheck = now + Recheck;
    moving_.push(entry);
}

void ConnectionTable::hold(Entry &entry, int files) noexcept {
    std::lock_guard lock(mutex_);
    if (!entry.peer)
        return;
    held_ += files - entry.files;
    if (entry.marked)
        freeing_ += files - entry.files;
    entry.files = files;
}

bool ConnectionTable::moving(Entry &entry) noexcept {
    std::lock_guard lock(mutex_);
    return entry.peer && movingNow_(entry, clock_());
}

bool ConnectionTable::queue(Entry &entry) noexcept {
    std::lock_guard lock(mutex_);
    if (!entry.peer)
        return false;
    if (entry.state == State::Queued)
        return true;
    if (queueCeiling_ > 0 &&
        (queued_ >= queueCeiling_ || (queuedPerAddress_ > 0 && entry.peer->queued >= queuedPerAddress_)))
        return false;
    unlink_(entry);
    link_(entry, State::Queued);
    return true;
}

ConnectionTable::Victim ConnectionTable::giveWay(int loop, const void *spare, bool retry) noexcept {
    std::lock_guard lock(mutex_);
    if (loop < 0 || loop >= (int)loopConnector_.size())
        return {};
    // The descriptor that one named for this loop frees is the one a retry needs: naming another each
    // time would close a connection for every retry while the other loop is busy.
    if (retry && pending_[(size_t)loop] > 0 && clock_() - pendingSince_[(size_t)loop] < PendingWait)
        return {nullptr, State::Serving, true};
    sweep_();
    namingFor_ = loop;
    Victim victim = pick_(loop, spare);
    namingFor_ = -1;
    return victim;
}

ConnectionTable::Victim ConnectionTable::claim(Entry &entry, uint64_t serial) noexcept {
    std::lock_guard lock(mutex_);
    if (!entry.peer || !entry.marked || entry.serial != serial)
        return {};
    return {entry.connection, entry.state, false};
}

int ConnectionTable::open() const noexcept {
    std::lock_guard lock(mutex_);
    return open_;
}

int ConnectionTable::waiting() const noexcept {
    std::lock_guard lock(mutex_);
    return waiting_;
}

int ConnectionTable::queued() const noexcept {
    std::lock_guard lock(mutex_);
    return queued_;
}

int ConnectionTable::descriptors() const noexcept {
    std::lock_guard lock(mutex_);
    return held_;
}

int ConnectionTable::perAddress(int loop) const noexcept {
    if (loop < 0 || loop >= (int)loopConnector_.size())
        return 0;
    return connectors_[(size_t)loopConnector_[(size_t)loop]].perAddress;
}

/* ------------------------------------------------------------ the lists */

// Counts the entry in its state; an answer that begins to wait on its client starts its rate afresh (a
// body's began with its first byte, see begin). A body or an answer that moves already is no candidate.
void ConnectionTable::link_(Entry &entry, State state) noexcept {
    const bool fresh = entry.state != state || entry.marked;
    entry.state = state;
    entry.marked = false;
    Peer &peer = *entry.peer;
    if (state == State::Serving)
        return;
    if (state == State::Queued) {
        peer.queued++;
        queued_++;
        return;
    }
    waiting_++;
    if (waits(state))
        peer.in[(size_t)connectorOf_(entry)].waiting++;
    if (state == State::Unread && fresh)
        begin_(entry);
    if (transfers(state)) {
        const int64_t now = clock_();
        if (movingNow_(entry, now)) {
            entry.moving = true;
            entry.recheck = now + Recheck;
            moving_.push(entry);
            return;
        }
    }
    addCandidate_(entry);
}

void ConnectionTable::begin_(Entry &entry) noexcept {
    entry.began = clock_();
    entry.second = entry.began / 1000;
    std::fill(std::begin(entry.moved), std::end(entry.moved), 0u);
}

// Takes the entry out of every count: it is Serving then, and no longer marked.
void ConnectionTable::unlink_(Entry &entry) noexcept {
    Peer &peer = *entry.peer;
    if (entry.marked) {
        entry.marked = false; // its counts went when it was named, but its descriptors'
        marked_--;
        freeing_ -= 1 + entry.files;
        if (entry.namedFor >= 0) {
            pending_[(size_t)entry.namedFor]--;
            entry.namedFor = -1;
        }
    } else if (entry.state == State::Queued) {
        peer.queued--;
        queued_--;
    } else if (counted(entry.state)) {
        waiting_--;
        if (waits(entry.state))
            peer.in[(size_t)connectorOf_(entry)].waiting--;
        if (entry.moving) {
            List::unlink(entry);
            entry.moving = false;
        } else {
            removeCandidate_(entry);
        }
    }
    entry.state = State::Serving;
}

void ConnectionTable::addCandidate_(Entry &entry) noexcept {
    Peer &peer = *entry.peer;
    Holding &holding = peer.in[(size_t)connectorOf_(entry)];
    bool idle = entry.state == State::Idle;
    (idle ? holding.idle : holding.stalled).push(entry);
    entry.tick = ++tick_;
    int was = peer.candidates++;
    if (!idle)
        peer.stalled++;
    rebucket_(peer, was, true);
}

void ConnectionTable::removeCandidate_(Entry &entry) noexcept {
    Peer &peer = *entry.peer;
    List::unlink(entry);
    int was = peer.candidates--;
    if (entry.state != State::Idle)
        peer.stalled--;
    rebucket_(peer, was, false);
}

// An address whose count grew goes last among those that hold as many (the others held as many before
// it); one whose count fell goes first (it held as many before any of them).
void ConnectionTable::rebucket_(Peer &peer, int was, bool gained) noexcept {
    Node &node = peer.node;
    if (was > 0) {
        node.prev->next = node.next;
        node.next->prev = node.prev;
        node.prev = node.next = &node;
    }
    int now = peer.candidates;
    if (now > 0) {
        while ((int)buckets_.size() <= now)
            buckets_.emplace_back();
        Bucket &bucket = buckets_[(size_t)now];
        Node &list = peer.stalled > 0 ? bucket.stalled : bucket.idle;
        if (gained) {
            node.prev = list.prev;
            node.next = &list;
        } else {
            node.prev = &list;
            node.next = list.next;
        }
        node.prev->next = &node;
        node.next->prev = &node;
        top_ = std::max(top_, now);
    }
    while (top_ > 0 && buckets_[(size_t)top_].stalled.next == &buckets_[(size_t)top_].stalled &&
           buckets_[(size_t)top_].idle.next == &buckets_[(size_t)top_].idle)
        top_--;
}

/* ------------------------------------------------------- who gives way */

// Before the entry enters state (it is in none now): first its address's share of waiting connections on
// its connector, then the ceiling of all. A connection named to give way holds its descriptors until its
// loop has closed it: a newcomer (arriving, one descriptor more) past the room names one more however
// many are still to close, while a state change, which brings none, names one only for descriptors past
// the room that no named connection is about to free.
ConnectionTable::Victim ConnectionTable::check_(Entry &entry, State state, bool arriving) noexcept {
    if (!counted(state))
        return {};
    sweep_();
    const int connector = connectorOf_(entry);
    const Bounds &bounds = connectors_[(size_t)connector];
    Peer &peer = *entry.peer;
    if (waits(state) && bounds.waitingPerAddress > 0 &&
        peer.in[(size_t)connector].waiting + 1 > bounds.waitingPerAddress) {
        if (Entry *e = youngest_(peer, false, nullptr, connector))
            return name_(*e, entry.loop);
    }
    // Those waiting: every connection but those already named, this one among them.
    if ((ceiling_ > 0 && waiting_ + 1 > ceiling_) || (room_ > 0 && (arriving ? held_ : held_ - freeing_) > room_))
        return pick_(entry.loop, nullptr);
    return {};
}

// The address holding the most candidates; a waiting one of it before an idle one, the youngest.
ConnectionTable::Victim ConnectionTable::pick_(int loop, const void *spare) noexcept {
    for (int count = top_; count > 0; count--) {
        Bucket &bucket = buckets_[(size_t)count];
        for (Node *n = bucket.stalled.next; n != &bucket.stalled; n = n->next) {
            Entry *e = youngest_(*n->peer, false, spare);
            if (!e)
                e = youngest_(*n->peer, true, spare);
            if (e)
                return name_(*e, loop);
        }
        for (Node *n = bucket.idle.next; n != &bucket.idle; n = n->next)
            if (Entry *e = youngest_(*n->peer, true, spare))
                return name_(*e, loop);
    }
    return {};
}

// The peer's candidate that became one last, on the connector or on any; never spare (so at most one is
// passed over).
ConnectionTable::Entry *ConnectionTable::youngest_(Peer &peer, bool idle, const void *spare, int connector) noexcept {
    Entry *chosen = nullptr;
    for (size_t c = 0; c < peer.in.size(); c++) {
        if (connector >= 0 && (int)c != connector)
            continue;
        List &list = idle ? peer.in[c].idle : peer.in[c].stalled;
        Entry *e = list.head.prev;
        if (e != &list.head && e->connection == spare)
            e = e->prev;
        if (e != &list.head && (!chosen || e->tick > chosen->tick))
            chosen = e;
    }
    return chosen;
}

// The entry leaves every count at once but that of descriptors, so that it is never named twice before its
// loop closes it. One of another loop is that loop's to close: its owner is told.
ConnectionTable::Victim ConnectionTable::name_(Entry &entry, int loop) noexcept {
    State state = entry.state;
    unlink_(entry);
    entry.state = state;
    entry.marked = true;
    marked_++;
    freeing_ += 1 + entry.files;
    if (entry.loop != loop && namingFor_ >= 0) {
        entry.namedFor = namingFor_;
        pending_[(size_t)namingFor_]++;
        pendingSince_[(size_t)namingFor_] = clock_();
    }
    if (entry.loop == loop)
        return {entry.connection, state, false};
    if (Owner *owner = owners_[(size_t)entry.loop])
        owner->giveWayLater(entry.connection, entry.serial);
    return {nullptr, state, true};
}

/* -------------------------------------------------------------- moving */

void ConnectionTable::advance_(Entry &entry, int64_t second) noexcept {
    if (second - entry.second >= MovingSpan)
        std::fill(std::begin(entry.moved), std::end(entry.moved), 0u);
    else
        for (int64_t s = entry.second + 1; s <= second; s++)
            entry.moved[s % MovingSpan] = 0;
    if (second > entry.second)
        entry.second = second;
}

// At least MovingRate bytes a second over the last MovingSpan seconds, or since the body or answer began
// (a second at least).
bool ConnectionTable::movingNow_(Entry &entry, int64_t now) noexcept {
    advance_(entry, now / 1000);
    int64_t span = std::clamp<int64_t>(now - entry.began, 1000, MovingSpan * 1000);
    int64_t bytes = 0;
    for (uint32_t b : entry.moved)
        bytes += b;
    return bytes * 1000 >= (int64_t)MovingRate * span;
}

// A body or answer judged moving a second ago is looked at again, bytes or none since: one that fell below
// the rate is a candidate once more.
void ConnectionTable::sweep_() noexcept {
    if (moving_.empty())
        return; // the common case, a state change with nothing moving: no clock read under the lock
    const int64_t now = clock_();
    while (!moving_.empty() && moving_.head.next->recheck <= now) {
        Entry &e = *moving_.head.next;
        if (movingNow_(e, now)) {
            List::unlink(e);
            e.recheck = now + Recheck;
            moving_.push(e);
        } else {
            settle_(e);
        }
    }
}

// A moving body or answer whose rate fell below: a candidate again, the youngest of its address.
void ConnectionTable::settle_(Entry &entry) noexcept {
    List::unlink(entry);
    entry.moving = false;
    addCandidate_(entry);
}

} // namespace vrel
