#include "container/BodyBudget.hpp"

#include <algorithm>
#include <climits>

#include "exceptions/Exception.hpp"
#include "util/Time.hpp"

namespace vrel {

namespace {

int64_t monotonic() { return Time::monotonicMilli(); }

} // namespace

BodyBudget::BodyBudget(int64_t memoryLimit, int64_t spoolLimit) : limit_{memoryLimit, spoolLimit}, clock_(monotonic) {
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

BodyBudget::Account *BodyBudget::open(std::string_view address, int loop, void *connection) {
    auto *a = new Account();
    a->connection = connection;
    a->loop = loop;
    std::lock_guard lock(mutex_);
    auto found = peers_.find(address);
    if (found == peers_.end()) {
        found = peers_.try_emplace(std::string(address)).first;
        found->second.address = found->first;
    }
    Peer &peer = found->second;
    a->peer = &peer;
    a->serial = ++serial_;
    a->began = clock_();
    a->second = a->began / 1000;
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

void BodyBudget::advance_(Account &a, int64_t second) noexcept {
    if (second - a.second >= ConnectionTable::MovingSpan)
        std::fill(std::begin(a.moved), std::end(a.moved), 0u);
    else
        for (int64_t s = a.second + 1; s <= second; s++)
            a.moved[s % ConnectionTable::MovingSpan] = 0;
    if (second > a.second)
        a.second = second;
}

void BodyBudget::moved(void *account, int64_t bytes) noexcept {
    auto *a = static_cast<Account *>(account);
    if (!a || bytes <= 0)
        return;
    std::lock_guard lock(mutex_);
    const int64_t now = clock_();
    advance_(*a, now / 1000);
    uint32_t &slot = a->moved[a->second % ConnectionTable::MovingSpan];
    slot = (uint32_t)std::min<int64_t>((int64_t)slot + bytes, UINT32_MAX);
}

// The connection table's rule: at least MovingRate bytes a second over the last MovingSpan seconds, or
// since the body began (a second at least).
bool BodyBudget::movingNow_(Account &a, int64_t now) noexcept {
    advance_(a, now / 1000);
    int64_t span = std::clamp<int64_t>(now - a.began, 1000, ConnectionTable::MovingSpan * 1000);
    int64_t bytes = 0;
    for (uint32_t b : a.moved)
        bytes += b;
    return bytes * 1000 >= (int64_t)ConnectionTable::MovingRate * span;
}

void BodyBudget::complete(void *account) noexcept {
    auto *a = static_cast<Account *>(account);
    if (!a)
        return;
    std::lock_guard lock(mutex_);
    a->complete = true;
}

bool BodyBudget::candidate_(Account &a, const Account *spare, int pool, int64_t now) noexcept {
    return &a != spare && !a.complete && !a.named && a.held[pool] > 0 && !movingNow_(a, now);
}

// Of the address's bodies that may give way, the one that holds the most of the pool.
BodyBudget::Account *BodyBudget::largest_(Peer &peer, const Account *spare, int pool, int64_t now) noexcept {
    Account *best = nullptr;
    for (Account *a = peer.head.next; a != &peer.head; a = a->next)
        if ((!best || a->held[pool] > best->held[pool]) && candidate_(*a, spare, pool, now))
            best = a;
    return best;
}

// The address that holds the most of the pool and has a body that may give way; its largest such body.
// Of addresses that hold as much, the one whose body frees the most, then the body that came first.
BodyBudget::Account *BodyBudget::pick_(const Account *spare, int pool, int64_t now) noexcept {
    Account *best = nullptr;
    for (auto &[address, peer] : peers_) {
        if (peer.held[pool] <= 0 || (best && peer.held[pool] < best->peer->held[pool]))
            continue;
        Account *a = largest_(peer, spare, pool, now);
        if (!a)
            continue;
        if (!best || peer.held[pool] > best->peer->held[pool] ||
            (a->held[pool] > best->held[pool] ||
             (a->held[pool] == best->held[pool] && a->serial < best->serial)))
            best = a;
    }
    return best;
}

void BodyBudget::name_(Account &a) noexcept {
    uncount_(a);
    a.named = true;
    if ((size_t)a.loop < owners_.size() && owners_[(size_t)a.loop])
        owners_[(size_t)a.loop]->dropBody(a.connection, a.serial);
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
        int64_t now = -1;
        while (a->peer->held[pool] + bytes > share_[pool]) {
            if (now < 0)
                now = clock_();
            Account *victim = largest_(*a->peer, a, pool, now);
            if (!victim)
                return false;
            name_(*victim);
        }
        while (total_[pool] + bytes > limit_[pool]) {
            if (now < 0)
                now = clock_();
            Account *victim = pick_(a, pool, now);
            if (!victim)
                return false;
            name_(*victim);
        }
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
