#include "container/HttpConnector.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include "event/Reactor.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "io/Descriptor.hpp"
#include "http/HttpStore.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "net/InetAddress.hpp"
#include "net/Net.hpp"
#include "net/ServerSocket.hpp"
#include "ssl/TLSVersion.hpp"
#include "base/ContainerGlobals.hpp"
#include "base/Error.hpp"
#include "system/System.hpp"
#include "thread/Dispatcher.hpp"
#include "util/Time.hpp"

// The connector itself: its settings, its loops and their listeners, and the table of open connections.
// Accepting connections is in HttpConnectorAccept.cpp, the loop's steps of a connection in
// HttpConnectorLoop.cpp, the hand-off to the processors in HttpConnectorProcessors.cpp, who gives way in
// HttpConnectorGiveWay.cpp.

namespace vrel {

HttpConnector::HttpConnector() = default;

HttpConnector::~HttpConnector() {
    // The table may outlive this connector (another connector shares it): it tells these loops nothing more.
    if (table_) {
        for (auto &loop : loops_)
            table_->own(loop->loopIndex_, nullptr);
        table_->own(loopIndex_, nullptr);
    }
    if (budget_) {
        for (auto &loop : loops_)
            budget_->own(loop->loopIndex_, nullptr);
        budget_->own(loopIndex_, nullptr);
    }
    // Never started or stopped: the loops' threads still have to end before their state goes.
    if (!loops_.empty()) {
        stopAccepting();
        joinLoops_();
        for (auto &loop : loops_)
            Reactor::destroy(loop->reactor_);
    }
    if (pipe_[1] >= 0)
        ::close(pipe_[1]);
    if (pipe_[0] >= 0)
        ::close(pipe_[0]);
}

void HttpConnector::setPort(int port) {
    VREL_ASSERT(port >= 0);
    port_ = port;
}

void HttpConnector::setBindAddress(const char *address) {
    bindAddress_ = address && strcmp(address, "*") != 0 ? address : "";
}

void HttpConnector::setEventLoops(int loops) {
    VREL_ASSERT(loops >= 0);
    eventLoops_ = loops;
}

void HttpConnector::setProcessorThreads(int processors) {
    VREL_ASSERT(processors > 0);
    processorThreads_ = processors;
}

void HttpConnector::setProcessorTimeout(int timeout) {
    VREL_ASSERT(timeout >= 0);
    processorTimeout_ = timeout;
}

void HttpConnector::setConnectionTimeout(int seconds) { connectionTimeout_ = seconds * 1000; }

void HttpConnector::setFirstByteTimeout(int seconds) {
    VREL_ASSERT(seconds >= 0);
    firstByteTimeout_ = seconds * 1000;
}

void HttpConnector::setMaxConnectionsPerAddress(int connections) {
    VREL_ASSERT(connections >= 0);
    maxConnectionsPerAddress_ = connections;
}

int HttpConnector::firstByteWait_() const noexcept {
    return firstByteTimeout_ > 0 && (connectionTimeout_ <= 0 || firstByteTimeout_ < connectionTimeout_) ? firstByteTimeout_
                                                                                                       : connectionTimeout_;
}

CountedLog *HttpConnector::refusalLog_(int status, bool inflated) noexcept {
    if (!((status >= 400 && status < 500) || status == 501 || status == 505))
        return nullptr;
    return inflated ? &inflated_[status - 400] : &refused_[status - 400];
}

void HttpConnector::setRedirectPort(int redirectPort) {
    VREL_ASSERT(redirectPort >= 0);
    redirectPort_ = redirectPort;
}

void HttpConnector::setProxyScheme(const char *scheme) { proxyScheme_ = scheme ? scheme : ""; }

void HttpConnector::setProxyName(const char *name) { proxyName_ = name ? name : ""; }

void HttpConnector::setProxyPort(int proxyPort) {
    VREL_ASSERT(proxyPort >= 0);
    proxyPort_ = proxyPort;
}

void HttpConnector::setContentLengthLimit(int64_t limit) {
    VREL_ASSERT(limit >= 0);
    contentLengthLimit_ = limit;
}

void HttpConnector::setContentLengthBufferLimit(int64_t limit) {
    VREL_ASSERT(limit >= 0);
    contentLengthBufferLimit_ = limit;
}

void HttpConnector::setContentLengthSpoolLimit(int64_t limit) {
    VREL_ASSERT(limit >= 0);
    contentLengthSpoolLimit_ = limit;
}

void HttpConnector::setCiphers(const char *ciphers) {
    VREL_ASSERT(ciphers);
    if (ciphers_ != ciphers)
        ciphers_ = ciphers;
}

void HttpConnector::setTLSVersion(const char *versions) {
    VREL_ASSERT(versions);
    TLSVersion::parse(versions, &minTLSVersion_, &maxTLSVersion_);
}

bool HttpConnector::findHost(const char *name, SSLServer::Host &host) const {
    vrel::Host *h = engine_ ? engine_->findHost(name) : nullptr;
    if (!h)
        return false;
    host.name = h->getName();
    host.ssl = h->getSSL();
    return true;
}

SSLServer::Host HttpConnector::getDefaultHost() const {
    SSLServer::Host host;
    if (vrel::Host *h = engine_ ? engine_->getDefaultHost() : nullptr) {
        host.name = h->getName();
        host.ssl = h->getSSL();
    }
    return host;
}

size_t HttpConnector::connectionCount() {
    size_t count = 0;
    for (auto &loop : loops_)
        count += loop->connectionCount();
    std::lock_guard lock(connectionsMutex_);
    return count + connections_.size();
}

HttpConnector::BodyTotals HttpConnector::bodyTotals() noexcept { return {HttpStore::waiting(), HttpStore::spooled()}; }

/* ------------------------------------------------------ start and stop */

void HttpConnector::start() {
    prepare();
    account({this});
    run();
}

void HttpConnector::prepare() {
    VREL_ASSERT(engine_);
    Error::debug("Starting IPv%d Connector with scheme '%s' at %s:%d with %d processor threads\n", ipVersion_,
                 getScheme(), getBindAddress() ? getBindAddress() : "*", port_, processorThreads_);
    dispatcher_ = std::make_unique<Dispatcher>(processorThreads_, processorTimeout_, [](void *item) {
        auto *inet = static_cast<InetAddress *>(item);
        inet->getConnector()->process_(inet);
    });
    int loops = eventLoops_ > 0 ? eventLoops_ : (int)std::max(1u, std::thread::hardware_concurrency());
    serverSocket_ = std::make_unique<ServerSocket>(port_, getBindAddress(), ipVersion_);
    serverSocket_->setConnectionTimeout(connectionTimeout_);
    serverSocket_->setSecure(secure_);
    if (port_ == 0)
        port_ = Net::getLocalPort(serverSocket_->getSocket());
    if (loops > 1)
        serverSocket_->share();
    struct rlimit limit;
    long soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < INT_MAX
                    ? (long)limit.rlim_cur
                    : INT_MAX;
    // The reserve lies below what the reactor can watch, too: a connection that takes a reserve descriptor
    // once another gave way for it must be one the loop can serve.
    if (ContainerGlobals::Concurrency > 0 && ContainerGlobals::Concurrency < soft)
        soft = ContainerGlobals::Concurrency;
    descriptorCeiling_ = (int)std::max(1L, soft - DescriptorReserve);
    reactor_ = Reactor::getInstance();
    open_();
    try {
        for (int i = 1; i < loops; i++) {
            std::unique_ptr<HttpConnector> loop = makeLoop_();
            loop->loopIndex_ = i;
            loop->open_();
            loops_.push_back(std::move(loop));
        }
    } catch (...) {
        stopAccepting();
        throw;
    }
}

// The descriptors open now (logs, the database, every connector's listeners, reactors and pipes) are not
// the connections': the lowest free one says how many there are. What is left is shared by every
// connector: waiting and idle connections of all of them take all but a WaitingShare part, and no more
// than the connections being served leave; requests waiting for a processor a QueueShare part.
void HttpConnector::account(const std::vector<HttpConnector *> &connectors) {
    VREL_ASSERT(!connectors.empty());
    std::vector<ConnectionTable::Bounds> bounds;
    std::vector<int> loopConnector;
    int ceiling = INT_MAX;
    bool capped = false; // some connector caps the connections of one address
    for (HttpConnector *c : connectors) {
        capped = capped || c->maxConnectionsPerAddress_ > 0;
        VREL_ASSERT(c && c->serverSocket_);
        ceiling = std::min(ceiling, c->descriptorCeiling_);
        int perAddress = c->maxConnectionsPerAddress_ > 0
                             ? std::min(c->maxConnectionsPerAddress_, std::max(1, c->descriptorCeiling_ / AddressShare))
                             : 0;
        bounds.push_back({perAddress, std::max(1, perAddress / 2)});
        c->loopIndex_ = (int)loopConnector.size();
        loopConnector.push_back((int)bounds.size() - 1);
        for (auto &loop : c->loops_) {
            loop->loopIndex_ = (int)loopConnector.size();
            loopConnector.push_back((int)bounds.size() - 1);
        }
    }
    int base = ::dup(connectors.front()->serverSocket_->getSocket());
    if (base >= 0)
        ::close(base);
    int room = std::max(1, ceiling - std::max(0, base));
    int queue = std::max(1, room / QueueShare);
    auto table = std::make_shared<ConnectionTable>(std::move(bounds), std::move(loopConnector),
                                                   std::max(1, room - room / WaitingShare), queue,
                                                   capped ? std::max(1, queue / QueueAddressShare) : 0, room);
    for (HttpConnector *c : connectors) {
        c->table_ = table;
        table->own(c->loopIndex_, c);
        for (auto &loop : c->loops_)
            table->own(loop->loopIndex_, loop.get());
    }
    makeBudget_(connectors);
}

void HttpConnector::run() {
    if (!table_)
        account({this});
    try {
        for (auto &loop : loops_) {
            HttpConnector *l = loop.get();
            if (l->thread_.joinable())
                continue;
            l->thread_ = std::thread([l] {
                try {
                    l->reactor_->start();
                } catch (...) {
                    Caught c = Caught::current();
                    ContainerGlobals::AbortHandler("%s: %s raised in a connector loop\n", c.name, c.message);
                }
            });
            // A stop from now on reaches the loop, even one that has not begun to wait yet.
            while (!l->reactor_->isRunning())
                std::this_thread::yield();
        }
    } catch (...) {
        stopAccepting();
        joinLoops_();
        throw;
    }
}

std::unique_ptr<HttpConnector> HttpConnector::makeLoop_() {
    auto loop = std::make_unique<HttpConnector>();
    loop->port_ = port_;
    loop->secure_ = secure_;
    loop->ipVersion_ = ipVersion_;
    loop->bindAddress_ = bindAddress_;
    loop->proxyPort_ = proxyPort_;
    loop->proxyName_ = proxyName_;
    loop->proxyScheme_ = proxyScheme_;
    loop->redirectPort_ = redirectPort_;
    loop->enableLookups_ = enableLookups_;
    loop->processorThreads_ = processorThreads_;
    loop->processorTimeout_ = processorTimeout_;
    loop->connectionTimeout_ = connectionTimeout_;
    loop->firstByteTimeout_ = firstByteTimeout_;
    loop->maxConnectionsPerAddress_ = maxConnectionsPerAddress_;
    loop->descriptorCeiling_ = descriptorCeiling_;
    loop->contentLengthLimit_ = contentLengthLimit_;
    loop->contentLengthBufferLimit_ = contentLengthBufferLimit_;
    loop->contentLengthSpoolLimit_ = contentLengthSpoolLimit_;
    loop->ciphers_ = ciphers_;
    loop->minTLSVersion_ = minTLSVersion_;
    loop->maxTLSVersion_ = maxTLSVersion_;
    loop->tlsResumption_ = tlsResumption_;
    loop->eventLoops_ = 1;
    loop->engine_ = engine_;
    loop->probe_ = probe_;
    loop->primary_ = this;
    loop->serverSocket_ = std::make_unique<ServerSocket>(port_, getBindAddress(), ipVersion_, true);
    loop->serverSocket_->setConnectionTimeout(connectionTimeout_);
    loop->serverSocket_->setSecure(secure_);
    loop->reactor_ = Reactor::create();
    return loop;
}

void HttpConnector::open_() {
    if (pipe2(pipe_, O_CLOEXEC) != 0)
        THROW(IOException, "Cannot create response pipeline -- %s\n", System::getLastError());
    // The reactor's end never waits; the processors' end may, so a full pipe delays a processor
    // instead of losing a connection.
    Net::setNonBlocking(pipe_[0]);
    responseHandler_ = reactor_->createHandler(pipe_[0]);
    VREL_ASSERT(responseHandler_);
    responseHandler_->setData(this);
    responseHandler_->setTimeout(0);
    responseHandler_->setPersistent(true);
    responseHandler_->setPriority(1);
    responseHandler_->setHandler(processResponse_);
    if (!reactor_->registerHandler(responseHandler_, EventHandler::Read))
        THROW_PLAIN(AssertException, "Could not register response handler");
    watchListener_();
}

void HttpConnector::stopAccepting() {
    stopping_.store(true);
    for (auto &loop : loops_) {
        // The loop runs its callbacks under its reactor's lock: holding it, nothing of that loop runs.
        std::lock_guard lock(*loop->reactor_);
        loop->stopAcceptingHere_();
    }
    stopAcceptingHere_();
}

void HttpConnector::stopAcceptingHere_() {
    Reactor *reactor = reactor_ ? reactor_ : Reactor::getInstance();
    if (acceptTimer_ >= 0) {
        reactor->cancelTimer(acceptTimer_);
        acceptTimer_ = -1;
    }
    if (acceptHandler_) {
        reactor->removeHandler(acceptHandler_);
        acceptHandler_ = nullptr;
    }
    if (serverSocket_)
        serverSocket_->close();
    if (parked_)
        InetAddress::abort(std::move(parked_));
}

void HttpConnector::joinLoops_() noexcept {
    for (auto &loop : loops_) {
        if (loop->reactor_)
            loop->reactor_->stop();
        if (loop->thread_.joinable())
            loop->thread_.join();
    }
}

void HttpConnector::stop() {
    Error::debug("Stopping IPv%d Connector with scheme '%s' at %s:%d\n", ipVersion_, getScheme(),
                 getBindAddress() ? getBindAddress() : "*", port_);
    stopAccepting();
    // The other loops end first: what they hold is then this thread's alone, as the main loop's is.
    joinLoops_();
    // Let every processor finish its request; each hands its connection back through its loop's pipe.
    // They read dispatcher_ to the end, so it is cleared only once the last one has ended.
    if (dispatcher_)
        dispatcher_->drain();
    dispatcher_.reset();
    for (auto &loop : loops_) {
        loop->finish_();
        Reactor::destroy(loop->reactor_);
        loop->reactor_ = nullptr;
    }
    loops_.clear();
    finish_();
    Error::debug("Connector stopped\n");
}

void HttpConnector::finish_() {
    // No loop names a connection of this one from now on: its pipe closes below.
    if (primary_->table_)
        primary_->table_->own(loopIndex_, nullptr);
    if (primary_->budget_)
        primary_->budget_->own(loopIndex_, nullptr);
    {
        std::lock_guard lock(finishedMutex_);
        marked_.clear();
        bodiesNamed_.clear();
    }
    Reactor *reactor = reactor_ ? reactor_ : Reactor::getInstance();
    if (responseHandler_) {
        reactor->removeHandler(responseHandler_);
        responseHandler_ = nullptr;
    }
    // Write what the processors finished, as far as the peers take it at once, and close those connections.
    // Only an answer a processor made is written: a request whose body has not all come, or whose head
    // the processor let pass with its body still unread, has had no run, and a success for it would tell
    // its client that what it sent was taken (an agent deletes a report answered 200).
    for (InetAddress *inet : takeFinished_()) {
        Next next = Next::Write;
        int status = 0;
        std::string message;
        {
            std::lock_guard lock(connectionsMutex_);
            auto found = connections_.find(inet);
            if (found == connections_.end())
                continue;
            next = found->second.next;
            status = found->second.status;
            message.swap(found->second.message);
        }
        reactor->createHandler(inet->getSocket());
        switch (next) {
        case Next::Write:
        case Next::Keep:
            inet->getOutputStream().flush();
            endRequest_(inet);
            close_(inet, false);
            break;
        case Next::Refuse:
            sendErrorPage_(inet, status, message.c_str(), true, false);
            break;
        case Next::Body:
        case Next::MoreBody:
        case Next::Check:
            Error::warn("[client %s] cancel the request -- the server is being stopped\n", inet->getRemoteHostAddress());
            sendErrorPage_(inet, 503, "The server is being stopped, try again later", false, false, StopRetryAfter);
            break;
        }
    }
    // Connections that wait for a head, a body or a write: nobody will serve them now.
    std::unordered_map<InetAddress *, Exchange> open;
    {
        std::lock_guard lock(connectionsMutex_);
        open.swap(connections_);
    }
    for (auto &[inet, exchange] : open) {
        primary_->table_->leave(exchange.slot);
        reactor->createHandler(inet->getSocket());
        if (exchange.store)
            exchange.store->destroy();
        Error::warn("[client %s] cancel the request -- the server is being stopped\n", inet->getRemoteHostAddress());
        if (HttpRequest *request = exchange.request)
            request->end();
        InetAddress::abort(std::move(exchange.connection));
    }
    if (pipe_[1] >= 0) {
        ::close(pipe_[1]);
        pipe_[1] = -1;
    }
    if (pipe_[0] >= 0) {
        ::close(pipe_[0]);
        pipe_[0] = -1;
    }
    serverSocket_.reset();
}

/* ---------------------------------------------------- open connections */

// The store's file is one of the connection's descriptors, counted in the table for as long as it is open.
void HttpConnector::setPendingStore_(InetAddress *inet, HttpStore *store) {
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(inet);
    if (found == connections_.end())
        return;
    found->second.store = store;
    found->second.bodyWaits = false;
    primary_->table_->hold(found->second.slot, store ? store->descriptors() : 0);
}

HttpRequest *HttpConnector::requestOf_(InetAddress *inet) {
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(inet);
    return found == connections_.end() ? nullptr : found->second.request;
}

HttpResponse *HttpConnector::responseOf_(InetAddress *inet) {
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(inet);
    return found == connections_.end() ? nullptr : found->second.response;
}

void HttpConnector::setExchange_(InetAddress *inet, HttpRequest *request, HttpResponse *response) {
    std::lock_guard lock(connectionsMutex_);
    Exchange &exchange = connections_[inet];
    exchange.request = request;
    exchange.response = response;
    exchange.taken = -1;
}

void HttpConnector::endRequest_(InetAddress *inet) noexcept {
    HttpRequest *request = nullptr;
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(inet);
        if (found == connections_.end())
            return;
        request = std::exchange(found->second.request, nullptr);
        found->second.response = nullptr;
    }
    if (request)
        request->end();
}

void HttpConnector::close_(InetAddress *inet, bool abort) {
    std::unique_ptr<InetAddress> owned;
    HttpStore *store = nullptr;
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(inet);
        if (found == connections_.end())
            return; // stop has closed it already
        primary_->table_->leave(found->second.slot);
        owned = std::move(found->second.connection);
        store = found->second.store;
        // The budget asks no more after the slot that judges the body: it goes with the exchange.
        if (store && primary_->budget_)
            primary_->budget_->detach(store->account());
        connections_.erase(found);
    }
    // A body still coming dies with its connection, on whatever path that closes: its file is deleted
    // and its bytes no longer count against the bounds of all bodies (the store lives in the connection's
    // arena, so before the connection goes).
    if (store)
        store->destroy();
    if (!owned)
        return;
    {
        // What still watches the descriptor goes before it closes: the kernel forgets a closed
        // descriptor, and a new one of the same number must be watched afresh. A processor that closes
        // a connection it could not hand back takes the loop's lock for this.
        std::lock_guard lock(*reactor_);
        reactor_->forget(owned->getSocket());
    }
    if (abort)
        InetAddress::abort(std::move(owned));
    else
        InetAddress::free(std::move(owned));
}

bool HttpConnector::watch_(EventHandler *handler, int events) {
    return reactor_->registerHandler(handler, events);
}

void HttpConnector::fail_(InetAddress *inet, const char *where) noexcept {
    Caught c = Caught::current();
    // What the connection's exchange refers to, read under the lock; the connection stays owned there.
    HttpRequest *request = nullptr;
    HttpStore *store = nullptr;
    bool open;
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(inet);
        open = found != connections_.end();
        if (open) {
            request = found->second.request;
            store = std::exchange(found->second.store, nullptr);
        }
    }
    if (!open) { // closed by the step before it raised
        Error::error("%s: %s raised in %s\n", c.name, c.message, where);
        return;
    }
    const char *peer = "?";
    try {
        peer = inet->getRemoteHostAddress();
    } catch (...) {
    }
    Error::error("[client %s] %s: %s raised in %s -- connection closed\n", peer, c.name, c.message, where);
    {
        // A processor that runs a step takes the loop's lock for this, as close_ does.
        Reactor *reactor = reactor_;
        std::lock_guard lock(*reactor);
        if (EventHandler *handler = reactor->createHandler(inet->getSocket())) // stops what still watches it
            reactor->removeHandler(handler);
    }
    if (store)
        store->destroy();
    if (request) {
        try {
            request->end();
        } catch (...) {
        }
    }
    try {
        close_(inet, true);
    } catch (...) {
    }
}

} // namespace vrel
