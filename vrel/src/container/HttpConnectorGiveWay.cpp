#include "container/HttpConnector.hpp"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <utility>

#include "base/Error.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpStore.hpp"
#include "io/Descriptor.hpp"
#include "net/InetAddress.hpp"

// Who gives way, as the connector meets it: the connections' places in the table and the bodies'
// accounts in the budget, the connections each names to give way for another, and their close on the
// loop that holds them.

namespace vrel {

namespace {

// A client address as the table counts it: its bytes, in the connection's own storage.
std::string_view addressKey(const InetAddress *inet) {
    const struct sockaddr *address = inet->getAddress();
    if (address->sa_family == AF_INET)
        return {(const char *)&((const struct sockaddr_in *)address)->sin_addr, sizeof(struct in_addr)};
    if (address->sa_family == AF_INET6)
        return {(const char *)&((const struct sockaddr_in6 *)address)->sin6_addr, sizeof(struct in6_addr)};
    return {};
}

} // namespace

bool HttpConnector::enter_(std::unique_ptr<InetAddress> &accepted) {
    InetAddress *inet = accepted.get();
    ConnectionTable &table = *primary_->table_;
    ConnectionTable::Victim victim;
    bool entered;
    {
        std::lock_guard lock(connectionsMutex_);
        auto [at, made] = connections_.try_emplace(inet);
        entered = table.enter(at->second.slot, addressKey(inet), loopIndex_, inet,
                              secure_ ? ConnectionTable::State::Handshake : ConnectionTable::State::Head, victim);
        if (entered)
            at->second.connection = std::move(accepted);
        else
            connections_.erase(at);
    }
    if (victim)
        yield_(victim);
    if (entered)
        return true;
    int64_t refused;
    if (primary_->crowded_.add(refused))
        Error::error("[client %s] %lld connection(s) refused at port %d since the last report -- %d open from one "
                     "address\n",
                     inet->getRemoteHostAddress(), (long long)refused, port_, table.perAddress(loopIndex_));
    InetAddress::abort(std::move(accepted));
    return false;
}

void HttpConnector::await_(InetAddress *inet, ConnectionTable::State state, int64_t moved) {
    ConnectionTable::Entry *slot;
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(inet);
        if (found == connections_.end())
            return;
        slot = &found->second.slot;
    }
    // The slot stays while this loop holds the connection: only its loop closes a connection that waits.
    // What an answer moved is counted before its new state is judged (a body's bytes are counted as they
    // are read, see progress_).
    if (moved > 0)
        primary_->table_->progress(*slot, moved);
    if (ConnectionTable::Victim victim = primary_->table_->change(*slot, state))
        yield_(victim);
}

void HttpConnector::progress_(InetAddress *inet, int64_t bytes) {
    if (bytes <= 0)
        return;
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(inet);
    if (found != connections_.end())
        primary_->table_->progress(found->second.slot, bytes);
}

bool HttpConnector::queue_(InetAddress *inet) {
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(inet);
    return found == connections_.end() || primary_->table_->queue(found->second.slot);
}

HttpConnector::GaveWay HttpConnector::giveWay_(bool retry) noexcept {
    ConnectionTable::Victim victim = primary_->table_->giveWay(loopIndex_, nullptr, retry);
    if (victim.elsewhere)
        return GaveWay::Elsewhere;
    if (!victim)
        return GaveWay::None;
    yield_(victim);
    return GaveWay::Here;
}

// The table's lock is held: only the note and the wake-up, as a processor's hand-back makes it.
void HttpConnector::giveWayLater(void *connection, uint64_t serial) noexcept {
    noteNamed_(marked_, static_cast<InetAddress *>(connection), serial);
}

// The pipe wakes the loop when the first of its lists of hand-backs and named connections fills; the
// loop empties them all at each wake-up.
void HttpConnector::noteNamed_(std::vector<std::pair<InetAddress *, uint64_t>> &list, InetAddress *inet,
                               uint64_t serial) noexcept {
    bool wake;
    {
        std::lock_guard lock(finishedMutex_);
        wake = finished_.empty() && marked_.empty() && bodiesNamed_.empty();
        list.emplace_back(inet, serial);
    }
    if (!wake || pipe_[1] < 0)
        return;
    const char byte = 1;
    ssize_t n;
    do
        n = PipeWrite(pipe_[1], &byte, 1);
    while (n < 0 && errno == EINTR);
}

// A named connection that this loop has since closed, or taken up again (its state changed), is no
// longer named; one that is still waits in this loop's reactor and is closed here. Its serial tells it
// from a new connection that got the same memory.
void HttpConnector::yieldMarked_() noexcept {
    std::vector<std::pair<InetAddress *, uint64_t>> marked;
    {
        std::lock_guard lock(finishedMutex_);
        marked.swap(marked_);
    }
    for (auto [inet, serial] : marked) {
        ConnectionTable::Victim victim;
        {
            std::lock_guard lock(connectionsMutex_);
            auto found = connections_.find(inet);
            if (found != connections_.end())
                victim = primary_->table_->claim(found->second.slot, serial);
        }
        if (victim)
            yield_(victim);
    }
}

// The victim is on this loop and waits in the reactor, so nothing else holds it: closing it here is safe.
// A head is answered as its time-out would answer it, a new connection's with 408, a handshake or a kept
// connection's next head with a reset, but at once: lingering would keep the descriptor that the new
// connection needs. An idle kept connection is closed (its client sends its next request on a new one);
// a body or an answer its client does not take is reset.
void HttpConnector::yield_(const ConnectionTable::Victim &victim) noexcept {
    using State = ConnectionTable::State;
    auto *inet = static_cast<InetAddress *>(victim.connection);
    bool head = victim.state == State::Head || victim.state == State::Handshake;
    int64_t given;
    if (head && primary_->givenWay_.add(given))
        Error::error("%lld connection(s) at port %d waiting for a request head were closed for new ones since the last "
                     "report\n",
                     (long long)given, port_);
    if (!head && primary_->yielded_.add(given))
        Error::error("%lld connection(s) at port %d idle, waiting for a request body or for the client to read its "
                     "answer were closed for new ones since the last report\n",
                     (long long)given, port_);
    try {
        if (victim.state == State::Idle) {
            close_(inet, false);
        } else if (victim.state != State::Head || inet->getKeepAlive() != InetAddress::KeepAlive) {
            drop_(inet);
        } else {
            // What it sent and the loop has not read yet would make the close a reset, which may destroy
            // the answer before its client reads it.
            if (!inet->isSecure()) {
                char dropped[8192];
                for (int i = 0; i < 4 && Descriptor::read(inet->getSocket(), dropped, sizeof dropped, 0) > 0; i++) {
                }
            }
            sendErrorPage_(inet, 408, "", false, false);
        }
    } catch (...) {
        try {
            close_(inet, true);
        } catch (...) {
        }
    }
}

// close_ deletes a body store still attached, as on every path that closes a connection.
void HttpConnector::drop_(InetAddress *inet) {
    endRequest_(inet);
    close_(inet, true);
}

void HttpConnector::makeBudget_(const std::vector<HttpConnector *> &connectors) {
    int64_t memory = 0, spool = 0;
    bool unbounded = false; // some connector lets its bodies' files grow without a bound
    for (HttpConnector *c : connectors) {
        memory = std::max(memory, c->contentLengthBufferLimit_ * WaitingBuffers);
        unbounded = unbounded || c->contentLengthSpoolLimit_ == 0;
        spool = std::max(spool, c->contentLengthSpoolLimit_);
    }
    auto budget = std::make_shared<BodyBudget>(memory, unbounded ? 0 : spool, *connectors.front()->table_);
    for (HttpConnector *c : connectors) {
        c->budget_ = budget;
        budget->own(c->loopIndex_, c);
        for (auto &loop : c->loops_)
            budget->own(loop->loopIndex_, loop.get());
    }
}

// The body begins in the table too, which judges for the budget whether it moves: its rate counts from
// here, the bytes that came with its head first.
void HttpConnector::openAccount_(InetAddress *inet, HttpStore *store) {
    BodyBudget &budget = *primary_->budget_;
    ConnectionTable::Entry *slot = nullptr;
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(inet);
        if (found != connections_.end())
            slot = &found->second.slot;
    }
    if (slot)
        primary_->table_->begin(*slot);
    store->setBudget(&budget, budget.open(addressKey(inet), loopIndex_, inet, slot));
}

// The budget's lock is held: only the note and the wake-up, as for a connection named by the table.
void HttpConnector::dropBody(void *connection, uint64_t serial) noexcept {
    noteNamed_(bodiesNamed_, static_cast<InetAddress *>(connection), serial);
}

// A body named to give way is closed here when its connection still waits in this loop's reactor for the
// rest of it. One a processor reads meanwhile keeps its name (its account's): it is refused at its next
// write that needs room, and closed when it next waits here (watchBody_); one that has since completed or
// gone is left alone. Its account's serial tells it from a later body of the connection.
void HttpConnector::dropBodies_() noexcept {
    std::vector<std::pair<InetAddress *, uint64_t>> named;
    {
        std::lock_guard lock(finishedMutex_);
        named.swap(bodiesNamed_);
    }
    for (auto [inet, serial] : named) {
        bool waits = false;
        {
            std::lock_guard lock(connectionsMutex_);
            auto found = connections_.find(inet);
            if (found != connections_.end() && found->second.store && found->second.bodyWaits) {
                auto *account = static_cast<BodyBudget::Account *>(found->second.store->account());
                waits = account && account->serial == serial;
            }
        }
        if (waits)
            dropBody_(inet);
    }
}

bool HttpConnector::bodyNamed_(HttpStore *store) const noexcept {
    return store && primary_->budget_ && primary_->budget_->named(store->account());
}

void HttpConnector::dropBody_(InetAddress *inet) noexcept {
    int64_t dropped;
    if (primary_->dropped_.add(dropped))
        Error::error("%lld request body(ies) at port %d not moving were closed for others' room in memory or "
                     "temporary files since the last report\n",
                     (long long)dropped, port_);
    try {
        drop_(inet);
    } catch (...) {
        try {
            close_(inet, true);
        } catch (...) {
        }
    }
}

} // namespace vrel
