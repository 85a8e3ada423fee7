#include "container/BodyBudget.hpp"

#include <algorithm>
#include <utility>

#include "exceptions/Exception.hpp"

namespace vrel {

BodyBudget::BodyBudget(int64_t memoryLimit, int64_t spoolLimit, ConnectionTable &table)
    : limit_{memoryLimit, spoolLimit}, table_(table) {
    VREL_ASSERT(memoryLimit >= 0 && spoolLimit >= 0);
    for (int pool = 0; pool < Pools; pool++)
        share_[pool] = limit_[pool] > 0 ? std::max<int64_t>(1, limit_[pool] / AddressShare) : 0;
}

BodyBudget::~BodyBudget() {
    // Accounts still open belong to stores that outlive the budget only at shut-down: they are let go.
    for (auto &[address, peer] : peers_) {
        Account *a = peer.head.next;
        while (a != &peer.head) {
            Account *next = a->next;
            delete a;
            a = next;
        }
    }
}

void BodyBudget::own(int loop, Owner *owner) noexcept {
    std::lock_guard lock(mutex_);
    if ((size_t)loop >= owners_.size())
        owners_.resize((size_t)loop + 1, nullptr);
    owners_[(size_t)loop] = owner;
}

BodyBudget::Account *BodyBudget::open(std::string_view address, int loop, void *connection,
                                      ConnectionTable::Entry *slot) {
    auto *a = new Account();
    a->connection = connection;
    a->loop = loop;
    a->slot = slot;
    std::lock_guard lock(mutex_);
    auto found = peers_.find(address);
    if (found == peers_.end()) {
        found = peers_.try_emplace(std::string(address)).first;
        found->second.address = found->first;
    }
    Peer &peer = found->second;
    a->peer = &peer;
    a->serial = ++serial_;
    a->prev = peer.head.prev;
    a->next = &peer.head;
    peer.head.prev->next = a;
    peer.head.prev = a;
    bodies_++;
    return a;
}

void BodyBudget::uncount_(Account &a) noexcept {
    for (int pool = 0; pool < Pools; pool++) {
        total_[pool] -= a.held[pool];
        a.peer->held[pool] -= a.held[pool];
        a.held[pool] = 0;
    }
}

void BodyBudget::leave(void *account) noexcept {
    auto *a = static_cast<Account *>(account);
    if (!a)
        return;
    {
        std::lock_guard lock(mutex_);
        uncount_(*a);
        a->prev->next = a->next;
        a->next->prev = a->prev;
        bodies_--;
        Peer *peer = a->peer;
        if (peer->head.next == &peer->head)
            peers_.erase(peer->address);
    }
    delete a;
}

void BodyBudget::complete(void *account) noexcept {
    auto *a = static_cast<Account *>(account);
    if (!a)
        return;
    std::lock_guard lock(mutex_);
    a->complete = true;
    a->slot = nullptr; // its connection may close before the request ends
}

void BodyBudget::detach(void *account) noexcept {
    auto *a = static_cast<Account *>(account);
    if (!a)
        return;
    std::lock_guard lock(mutex_);
    a->slot = nullptr;
}

bool BodyBudget::named(const void *account) const noexcept {
    const auto *a = static_cast<const Account *>(account);
    if (!a)
        return false;
    std::lock_guard lock(mutex_);
    return a->named;
}

// A body whose connection is gone from the table moves no more: it may give way (it is closing anyway).
bool BodyBudget::candidate_(Account &a, const Account *spare, int pool) noexcept {
    return &a != spare && !a.complete && !a.named && a.held[pool] > 0 && !(a.slot && table_.moving(*a.slot));
}

// Of the address's bodies that may give way, the one that holds the most of the pool.
BodyBudget::Account *BodyBudget::largest_(Peer &peer, const Account *spare, int pool) noexcept {
    Account *best = nullptr;
    for (Account *a = peer.head.next; a != &peer.head; a = a->next)
        if ((!best || a->held[pool] > best->held[pool]) && candidate_(*a, spare, pool))
            best = a;
    return best;
}

// The address that holds the most of the pool and has a body that may give way; its largest such body.
// Of addresses that hold as much, the one whose body frees the most, then the body that came first.
BodyBudget::Account *BodyBudget::pick_(const Account *spare, int pool) noexcept {
    Account *best = nullptr;
    for (auto &[address, peer] : peers_) {
        if (peer.held[pool] <= 0 || (best && peer.held[pool] < best->peer->held[pool]))
            continue;
        Account *a = largest_(peer, spare, pool);
        if (!a)
            continue;
        if (!best || peer.held[pool] > best->peer->held[pool] ||
            (a->held[pool] > best->held[pool] ||
             (a->held[pool] == best->held[pool] && a->serial < best->serial)))
            best = a;
    }
    return best;
}

// Chosen to give way, not yet told: uncounted (so that the next choice sees the room it frees) and out of
// the candidates, with what it held kept until the choice stands or is undone.
void BodyBudget::choose_(Account &a, Account *&chosen) noexcept {
    for (int pool = 0; pool < Pools; pool++)
        a.gave[pool] = a.held[pool];
    uncount_(a);
    a.named = true;
    a.giving = chosen;
    chosen = &a;
}

// The room could not be had: those chosen hold what they held, as if nothing had been asked.
void BodyBudget::restore_(Account *chosen) noexcept {
    while (chosen) {
        Account &a = *std::exchange(chosen, chosen->giving);
        for (int pool = 0; pool < Pools; pool++) {
            a.held[pool] = a.gave[pool];
            a.peer->held[pool] += a.gave[pool];
            total_[pool] += a.gave[pool];
        }
        a.named = false;
        a.giving = nullptr;
    }
}

void BodyBudget::name_(Account *chosen) noexcept {
    while (chosen) {
        Account &a = *std::exchange(chosen, chosen->giving);
        a.giving = nullptr;
        if ((size_t)a.loop < owners_.size() && owners_[(size_t)a.loop])
            owners_[(size_t)a.loop]->dropBody(a.connection, a.serial);
    }
}

bool BodyBudget::take(void *account, int pool, int64_t bytes) noexcept {
    auto *a = static_cast<Account *>(account);
    if (!a || pool < 0 || pool >= Pools || bytes < 0)
        return false;
    std::lock_guard lock(mutex_);
    if (a->named)
        return false;
    if (limit_[pool] > 0) {
        // A body that would pass its address's share alone is refused outright: nothing that gives way
        // would make room for it.
        if (a->held[pool] + bytes > share_[pool])
            return false;
        // Past the memory's bounds a body goes on in its file, which costs its client nothing: no other
        // body gives way for memory.
        if (pool == Memory && (a->peer->held[pool] + bytes > share_[pool] || total_[pool] + bytes > limit_[pool]))
            return false;
        // Who gives way is chosen first, and told only once the room is there: a request that cannot be
        // met costs no body its place, the asker's own least of all.
        Account *chosen = nullptr;
        while (a->peer->held[pool] + bytes > share_[pool] || total_[pool] + bytes > limit_[pool]) {
            const bool own = a->peer->held[pool] + bytes > share_[pool];
            Account *victim = own ? largest_(*a->peer, a, pool) : pick_(a, pool);
            if (!victim) {
                restore_(chosen);
                return false;
            }
            choose_(*victim, chosen);
        }
        name_(chosen);
    }
    a->held[pool] += bytes;
    a->peer->held[pool] += bytes;
    total_[pool] += bytes;
    return true;
}

void BodyBudget::give(void *account, int pool, int64_t bytes) noexcept {
    auto *a = static_cast<Account *>(account);
    if (!a || pool < 0 || pool >= Pools || bytes <= 0)
        return;
    std::lock_guard lock(mutex_);
    bytes = std::min(bytes, a->held[pool]); // a body that gave way counts nothing any more
    a->held[pool] -= bytes;
    a->peer->held[pool] -= bytes;
    total_[pool] -= bytes;
}

int64_t BodyBudget::held(int pool) const noexcept {
    std::lock_guard lock(mutex_);
    return total_[pool];
}

int64_t BodyBudget::heldBy(std::string_view address, int pool) const noexcept {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(address);
    return found == peers_.end() ? 0 : found->second.held[pool];
}

int BodyBudget::bodies() const noexcept {
    std::lock_guard lock(mutex_);
    return bodies_;
}

} // namespace vrel
