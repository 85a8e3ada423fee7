#include "container/ConnectionTable.hpp"

#include "exceptions/Exception.hpp"

namespace vrel {

ConnectionTable::ConnectionTable(int loops, int perAddress, int waitingPerAddress, int ceiling)
    : perAddress_(perAddress), waitingPerAddress_(perAddress > 0 ? waitingPerAddress : 0), ceiling_(ceiling),
      loops_((size_t)loops) {
    VREL_ASSERT(loops > 0 && perAddress >= 0 && waitingPerAddress >= 0 && ceiling >= 0);
}

bool ConnectionTable::enter(Entry &entry, std::string_view address, int loop, void *connection, State state,
                            Victim &victim) {
    VREL_ASSERT(connection && loop >= 0 && loop < (int)loops_.size() && !entry.peer);
    std::lock_guard lock(mutex_);
    auto found = peers_.find(address);
    if (found == peers_.end()) {
        found = peers_.try_emplace(std::string(address), (int)loops_.size()).first;
        found->second.address = &found->first;
    } else if (perAddress_ > 0 && found->second.open >= perAddress_) {
        return false;
    }
    Peer &peer = found->second;
    peer.open++;
    open_++;
    entry.connection = connection;
    entry.peer = &peer;
    entry.loop = loop;
    entry.state = State::Serving;
    link_(entry, state);
    victim = check_(entry);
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
    if (--peer->open <= 0) {
        auto found = peers_.find(*peer->address);
        if (found != peers_.end())
            peers_.erase(found);
    }
}

ConnectionTable::Victim ConnectionTable::change(Entry &entry, State state) noexcept {
    std::lock_guard lock(mutex_);
    if (!entry.peer || entry.state == state)
        return {};
    unlink_(entry);
    link_(entry, state);
    return check_(entry);
}

ConnectionTable::Victim ConnectionTable::giveWay(int loop, const void *spare) noexcept {
    std::lock_guard lock(mutex_);
    if (loop < 0 || loop >= (int)loops_.size())
        return {};
    return pick_(loop, spare);
}

int ConnectionTable::open() const noexcept {
    std::lock_guard lock(mutex_);
    return open_;
}

int ConnectionTable::waiting() const noexcept {
    std::lock_guard lock(mutex_);
    return waiting_;
}

// A new entry goes to the end of its lists: they stay in the order the connections began to wait.
void ConnectionTable::link_(Entry &entry, State state) noexcept {
    entry.state = state;
    if (state == State::Serving)
        return;
    waiting_++;
    Loop &loop = loops_[(size_t)entry.loop];
    List &list = state == State::Idle ? loop.idle : loop.waiting;
    entry.prev = list.head.prev;
    entry.next = &list.head;
    list.head.prev->next = &entry;
    list.head.prev = &entry;
    if (!waits(state))
        return;
    entry.peer->waiting++;
    List &from = entry.peer->from[(size_t)entry.loop];
    entry.prevFrom = from.head.prevFrom;
    entry.nextFrom = &from.head;
    from.head.prevFrom->nextFrom = &entry;
    from.head.prevFrom = &entry;
}

void ConnectionTable::unlink_(Entry &entry) noexcept {
    if (entry.state == State::Serving)
        return;
    waiting_--;
    entry.prev->next = entry.next;
    entry.next->prev = entry.prev;
    entry.prev = entry.next = nullptr;
    if (waits(entry.state)) {
        entry.peer->waiting--;
        entry.prevFrom->nextFrom = entry.nextFrom;
        entry.nextFrom->prevFrom = entry.prevFrom;
        entry.prevFrom = entry.nextFrom = nullptr;
    }
    entry.state = State::Serving;
}

// The victim leaves the lists at once, so that it is never named twice before the connector closes it.
ConnectionTable::Victim ConnectionTable::take_(Entry &entry) noexcept {
    Victim victim{entry.connection, entry.state};
    unlink_(entry);
    return victim;
}

// After the entry has entered its state: first its address's share of waiting connections on its loop
// (the address's own oldest gives way), then the ceiling of all.
ConnectionTable::Victim ConnectionTable::check_(Entry &entry) noexcept {
    if (waits(entry.state) && waitingPerAddress_ > 0 && entry.peer->waiting > waitingPerAddress_) {
        List &from = entry.peer->from[(size_t)entry.loop];
        for (Entry *e = from.head.nextFrom; e != &from.head; e = e->nextFrom)
            if (e != &entry)
                return take_(*e);
    }
    if (ceiling_ > 0 && entry.state != State::Serving && waiting_ > ceiling_)
        return pick_(entry.loop, entry.connection);
    return {};
}

ConnectionTable::Victim ConnectionTable::pick_(int loop, const void *spare) noexcept {
    Loop &l = loops_[(size_t)loop];
    Entry *e = pickFrom_(l.idle, spare);
    if (!e)
        e = pickFrom_(l.waiting, spare);
    return e ? take_(*e) : Victim{};
}

// Of the oldest few, the one whose address holds the most connections; the oldest of those.
ConnectionTable::Entry *ConnectionTable::pickFrom_(List &list, const void *spare) noexcept {
    Entry *chosen = nullptr;
    int looked = 0;
    for (Entry *e = list.head.next; e != &list.head && looked < Scan; e = e->next, looked++)
        if (e->connection != spare && (!chosen || e->peer->open > chosen->peer->open))
            chosen = e;
    return chosen;
}

} // namespace vrel
