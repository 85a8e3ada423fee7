#include "container/HttpConnector.hpp"


#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "container/Container.hpp"
#include "event/Reactor.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStore.hpp"
#include "io/Descriptor.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Filter.hpp"
#include "kernel/Host.hpp"
#include "kernel/Logger.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/Wrapper.hpp"
#include "net/InetAddress.hpp"
#include "net/Net.hpp"
#include "net/ServerSocket.hpp"
#include "ssl/TLSVersion.hpp"
#include "base/ContainerGlobals.hpp"
#include "base/Error.hpp"
#include "system/System.hpp"
#include "thread/Dispatcher.hpp"
#include "thread/Thread.hpp"
#include "util/Arena.hpp"
#include "util/Fmt.hpp"
#include "util/Time.hpp"

namespace vrel {

namespace {

constexpr int PostDataChunk = 8192;
// Wake-up bytes taken from the response pipe per read.
constexpr int PipeBatch = 64;

HttpConnector *connectorOf(InetAddress *inet) noexcept { return inet->getConnector(); }

int64_t now() { return Time::monotonicMilli(); }

// Requests a loop thread is running now, one inside the other: a request run on the loop starts the
// next one its client pipelined, and past MaxLoopDepth that one goes to a processor instead.
thread_local int LoopDepth = 0;
constexpr int MaxLoopDepth = 8;

// Waits for the events on the descriptor until the monotonic microsecond until; false when that passed.
bool waitFor(int descriptor, short events, int64_t until) {
    int64_t left = until - Time::monotonicMicro();
    if (left <= 0)
        return false;
    struct pollfd waiting = {descriptor, events, 0};
    struct timespec wait = {(time_t)(left / 1000000), (long)(left % 1000000) * 1000};
    return ppoll(&waiting, 1, &wait, nullptr) > 0;
}


// The request line of a head, for reports: up to the first line end, never the header lines after it
// (they carry Authorization and Cookie values), and its target without path parameters, query or
// fragment (they carry ";vsessionid=" and whatever secrets a client put in a URL).
void requestLine(const char *head, char *line, size_t size) {
    while (*head == ' ' || *head == '\t' || *head == '\r' || *head == '\n')
        head++;
    size_t n = strcspn(head, "\r\n");
    size_t method = strcspn(head, " \r\n");
    size_t cut = n, resume = n;
    if (method < n) {
        const char *target = head + method + 1;
        size_t path = strcspn(target, ";?# \r\n");
        if (target[path] == ';' || target[path] == '?' || target[path] == '#') {
            cut = method + 1 + path;
            resume = method + 1 + strcspn(target, " \r\n");
        }
    }
    size_t k = 0;
    for (size_t i = 0; i < n && k + 1 < size; i++)
        if (i < cut || i >= resume)
            line[k++] = head[i];
    line[k] = 0;
}

// "elapsed" as the reports print it.
const char *elapsed(HttpRequest *request, char *buffer) {
    return Fmt::time2str(buffer, (double)(Time::milli() - request->getTimestamp()));
}

} // namespace

// What the body reader works on; made in the connection's arena, so it goes with the request.
struct HttpConnector::PostData {
    InetAddress *inet;
    HttpStore *store;
};

HttpConnector::HttpConnector() = default;

HttpConnector::~HttpConnector() {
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

/* ------------------------------------------------------------ accessors */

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

/* ------------------------------------------------------ start and stop */

void HttpConnector::start() {
    prepare();
    run();
}

void HttpConnector::prepare() {
    VREL_ASSERT(engine_);
    Error::debug("Starting IPv%d Connector with scheme '%s' at %s:%d with %d processor threads\n", ipVersion_,
                 getScheme(), getBindAddress() ? getBindAddress() : "*", port_, processorThreads_);
    dispatcher_ = std::make_unique<Dispatcher>(processorThreads_, processorTimeout_, [](void *item) {
        auto *inet = static_cast<InetAddress *>(item);
        connectorOf(inet)->process_(inet);
    });
    int loops = eventLoops_ > 0 ? eventLoops_ : (int)std::max(1u, std::thread::hardware_concurrency());
    serverSocket_ = std::make_unique<ServerSocket>(port_, getBindAddress(), ipVersion_);
    serverSocket_->setConnectionTimeout(connectionTimeout_);
    serverSocket_->setSecure(secure_);
    if (port_ == 0)
        port_ = Net::getLocalPort(serverSocket_->getSocket());
    if (loops > 1)
        serverSocket_->share();
    reactor_ = Reactor::getInstance();
    open_();
    try {
        for (int i = 1; i < loops; i++) {
            std::unique_ptr<HttpConnector> loop = makeLoop_();
            loop->open_();
            loops_.push_back(std::move(loop));
        }
    } catch (...) {
        stopAccepting();
        throw;
    }
}

void HttpConnector::run() {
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
    loop->contentLengthLimit_ = contentLengthLimit_;
    loop->contentLengthBufferLimit_ = contentLengthBufferLimit_;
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

void HttpConnector::watchListener_() {
    acceptHandler_ = reactor_->createHandler(serverSocket_->getSocket());
    VREL_ASSERT(acceptHandler_);
    acceptHandler_->setData(this);
    acceptHandler_->setTimeout(0);
    acceptHandler_->setPersistent(true);
    acceptHandler_->setPriority(1);
    acceptHandler_->setHandler(doAccept_);
    if (!reactor_->registerHandler(acceptHandler_, EventHandler::Read))
        THROW_PLAIN(AssertException, "Could not register accept handler");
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
    Reactor *reactor = reactor_ ? reactor_ : Reactor::getInstance();
    if (responseHandler_) {
        reactor->removeHandler(responseHandler_);
        responseHandler_ = nullptr;
    }
    // Write what the processors finished, as far as the peers take it at once, and close those connections.
    for (InetAddress *inet : takeFinished_()) {
        reactor->createHandler(inet->getSocket());
        inet->getOutputStream().flush();
        if (HttpRequest *request = requestOf_(inet))
            request->end();
        close_(inet, false);
    }
    // Connections that wait for a head, a body or a write: nobody will serve them now.
    std::unordered_map<InetAddress *, Exchange> open;
    {
        std::lock_guard lock(connectionsMutex_);
        open.swap(connections_);
    }
    for (auto &[inet, exchange] : open) {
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

/* ----------------------------------------------------- connection ends */

void HttpConnector::setPendingStore_(InetAddress *inet, HttpStore *store) {
    std::lock_guard lock(connectionsMutex_);
    connections_[inet].store = store;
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
}

void HttpConnector::close_(InetAddress *inet, bool abort) {
    std::unique_ptr<InetAddress> owned;
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(inet);
        if (found == connections_.end())
            return; // stop has closed it already
        owned = std::move(found->second.connection);
        connections_.erase(found);
    }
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

bool HttpConnector::armDeadline_(EventHandler *handler, InetAddress *inet, long limit) {
    if (inet->getDeadline() == 0) {
        handler->setTimeout(limit);
        return true;
    }
    int64_t left = inet->getDeadline() - now();
    if (left <= 0)
        return false;
    handler->setTimeout(limit > 0 && limit < left ? limit : (long)left);
    return true;
}

// A stop or an unexpected event: the connection is dropped with a reset.
void HttpConnector::cancel_(EventHandler *, InetAddress *inet, const char *where, int events) {
    if (events & EventHandler::Stop)
        Error::warn("[client %s] cancel the request -- the server is being stopped\n", inet->getRemoteHostAddress());
    else
        Error::error("Unexpected event [%d] received in %s\n", events, where);
    close_(inet, true);
}

// Every step that the reactor runs for a connection runs here: a fault of one connection (a raise from
// the code of any layer below) closes that connection and is logged; it never reaches the loop, which
// goes on serving the others. A processor runs the steps it takes over from the loop here too. No step
// raises once it has handed its connection to a processor or closed it.
template <class Step>
bool HttpConnector::guard_(InetAddress *inet, const char *where, Step &&step) noexcept {
    try {
        if (probe_)
            probe_(where, inet);
        step();
        return true;
    } catch (...) {
        fail_(inet, where);
        return false;
    }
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
            store = found->second.store;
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

void HttpConnector::sendError_(InetAddress *inet, int status, const char *format, ...) {
    char message[1024] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(message, sizeof message, format, ap);
        va_end(ap);
    }
    const char *reason = HttpResponse::status(status);
    char date[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    OutputStream &out = inet->getOutputStream();
    out.setResponse(nullptr); // the page is written as it is: nothing to commit
    out.clear();
    out.print("HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\nServer: Vrel/%s\r\nContent-Type: text/html\r\n\r\n"
              "<html>\r\n<head><title>%d %s</title></head>\r\n<body bgcolor=\"white\">\r\n<h2>%s</h2>%s\r\n"
              "<hr>Vrel/%s\r\n</body>\r\n</html>\r\n",
              status, reason, date, Container::Version, status, reason, reason, message, Container::Version);
    bool sent = out.flush() >= 0 && out.buffered() == 0;
    HttpRequest *request = requestOf_(inet);
    if (request) {
        char spent[32];
        Error::error("[client %s] HTTP %d %s %s -- \"%s %s %s\" request handled in %s\n", inet->getRemoteHostAddress(),
                     status, reason, message, request->getMethod(), request->getRequestURI(), request->getProtocol(),
                     elapsed(request, spent));
        request->end();
        setExchange_(inet, nullptr, nullptr);
    } else {
        Error::error("[client %s] HTTP %d %s %s\n", inet->getRemoteHostAddress(), status, reason, message);
    }
    if (sent)
        linger_(inet);
    else
        close_(inet, false);
}

// The client may still be sending what the refused request carried. Closing with unread bytes would
// reset the connection, and a reset can destroy the answer before the client has read it; so the
// sending side is shut and whatever arrives is dropped until the client closes, LingerTimeout at most.
void HttpConnector::linger_(InetAddress *inet) {
    Reactor *reactor = reactor_;
    inet->shutdownOutput();
    EventHandler *handler = reactor->createHandler(inet->getSocket());
    if (!handler) {
        close_(inet, false);
        return;
    }
    inet->setDeadline(now() + LingerTimeout);
    handler->setData(inet);
    handler->setHandler(drain_);
    handler->setTimeout(LingerTimeout);
    if (!watch_(handler, EventHandler::Read))
        close_(inet, false);
}

void HttpConnector::drain_(EventHandler *handler, int events) {
    auto *inet = static_cast<InetAddress *>(handler->getData());
    HttpConnector *C = connectorOf(inet);
    C->guard_(inet, "_drain", [&] { C->drainInput_(handler, inet, events); });
}

void HttpConnector::drainInput_(EventHandler *handler, InetAddress *inet, int events) {
    if (!(events & EventHandler::Read)) {
        close_(inet, true); // time-out or stop: what is left to drop is dropped with a reset
        return;
    }
    char bytes[16384];
    // A few reads per event, so that one fast sender does not hold the loop; the next event goes on.
    for (int i = 0; i < 4; i++) {
        errno = 0;
        ssize_t n = Descriptor::read(inet->getSocket(), bytes, sizeof bytes, 0);
        if (n < 0 || (n == 0 && errno != EAGAIN)) {
            close_(inet, n < 0); // the client closed: the answer is through
            return;
        }
        if (n == 0)
            break;
    }
    if (!armDeadline_(handler, inet, LingerTimeout) || !watch_(handler, EventHandler::Read))
        close_(inet, true);
}

/* -------------------------------------------------------------- accept */

void HttpConnector::doAccept_(EventHandler *handler, int) { static_cast<HttpConnector *>(handler->getData())->acceptAll_(); }

void HttpConnector::acceptAll_() {
    for (;;) {
        if (!serverSocket_)
            return;
        std::unique_ptr<InetAddress> accepted;
        errno = 0;
        try {
            accepted = serverSocket_->accept();
        } catch (...) {
            Caught c = Caught::current();
            Error::error("%s: %s raised in _doAccept\n", c.name, c.message);
            return;
        }
        if (!accepted) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pauseAccepting_(errno);
            return;
        }
        // The loop that reported the failure has accepted again: a new failure is reported again.
        if (primary_->acceptFailing_.load(std::memory_order_relaxed) == this)
            primary_->acceptFailing_.store(nullptr, std::memory_order_relaxed);
        InetAddress *inet = accepted.get();
        {
            std::lock_guard lock(connectionsMutex_);
            connections_[inet].connection = std::move(accepted);
        }
        bool admitted = false;
        guard_(inet, "_doAccept", [&] { admitted = admit_(inet); });
        if (!admitted)
            return; // accept again when the listening socket is next ready
    }
}

bool HttpConnector::admit_(InetAddress *inet) {
    inet->setNonBlocking();
    inet->setConnector(this);
    inet->setEnableLookups(enableLookups_);
    EventHandler::Handler next = readRequest_;
    int timeout = connectionTimeout_;
    int events = EventHandler::Read;
    inet->setDeadline(secure_ ? now() + HandshakeTimeout : connectionTimeout_ > 0 ? now() + connectionTimeout_ : 0);
    if (secure_) {
        int rc;
        try {
            rc = inet->acceptSSL(*primary_); // one ticket key and session cache for every loop
        } catch (const Exception &e) {
            Error::error("[client %s] TLS accept failed -- %s\n", inet->getRemoteHostAddress(), e.message());
            rc = SSLConnection::Failed;
        }
        if (rc == SSLConnection::Failed) {
            close_(inet, true);
            return true;
        }
        if (rc != SSLConnection::Done) {
            next = handlePendingSSLAccept_;
            timeout = HandshakeTimeout;
            events = rc == SSLConnection::WantWrite ? EventHandler::Write : EventHandler::Read;
        } else {
            inet->setDeadline(connectionTimeout_ > 0 ? now() + connectionTimeout_ : 0);
        }
    }
    EventHandler *h = reactor_->createHandler(inet->getSocket());
    bool registered = false;
    if (h) {
        h->setData(inet);
        h->setHandler(next);
        h->setTimeout(timeout);
        registered = watch_(h, events);
    }
    if (!registered) {
        Error::error("Could not register a new connection with the Reactor -- %s\n", System::getLastError());
        close_(inet, true);
        return false;
    }
    return true;
}

// Out of descriptors, accept fails at once for as long as the listener is readable: watching it would
// spin. It is left alone for AcceptPause ms, and the failure reported once until an accept succeeds, at
// most once every AcceptReportInterval ms.
void HttpConnector::pauseAccepting_(int error) {
    HttpConnector *none = nullptr;
    int64_t now = Time::monotonicMilli();
    int64_t last = primary_->acceptReported_.load();
    // once for all the loops, and not again within the interval
    if (primary_->acceptFailing_.compare_exchange_strong(none, this) &&
        (last == 0 || now - last >= AcceptReportInterval) && primary_->acceptReported_.compare_exchange_strong(last, now)) {
        Error::error("Cannot accept connections at port %d -- %s; not accepting for %d ms\n", port_, strerror(error),
                     AcceptPause);
    }
    Reactor *reactor = reactor_;
    if (acceptHandler_) {
        reactor->removeHandler(acceptHandler_);
        acceptHandler_ = nullptr;
    }
    if (acceptTimer_ < 0) {
        Timer *timer = reactor->createTimer();
        timer->setData(this);
        timer->setHandler(resumeAccepting_);
        acceptTimer_ = reactor->scheduleTimer(timer, AcceptPause, 0);
    }
}

void HttpConnector::resumeAccepting_(Timer *timer) {
    auto *C = static_cast<HttpConnector *>(timer->getData());
    C->acceptTimer_ = -1;
    if (!C->serverSocket_ || C->acceptHandler_)
        return;
    try {
        C->watchListener_();
        C->acceptAll_();
    } catch (...) {
        Caught c = Caught::current();
        Error::error("%s: %s raised when watching the listener again\n", c.name, c.message);
    }
}

/* ------------------------------------------------------- TLS handshake */

void HttpConnector::handlePendingSSLAccept_(EventHandler *handler, int events) {
    auto *inet = static_cast<InetAddress *>(handler->getData());
    HttpConnector *C = connectorOf(inet);
    C->guard_(inet, "_handlePendingSSLAccept", [&] { C->handshake_(handler, inet, events); });
}

// The handshake has HandshakeTimeout ms in all from the accept, whatever its pieces: a client that
// trickles its hello is dropped then.
void HttpConnector::handshake_(EventHandler *handler, InetAddress *inet, int events) {
    if (events & (EventHandler::Read | EventHandler::Write)) {
        int rc;
        try {
            rc = inet->getSSL()->acceptRetry();
        } catch (const Exception &e) {
            Error::error("[client %s] TLS accept failed -- %s\n", inet->getRemoteHostAddress(), e.message());
            rc = SSLConnection::Failed;
        }
        switch (rc) {
        case SSLConnection::Done:
            beginHead_(handler, inet);
            readHead_(handler, inet, EventHandler::Read);
            return;
        case SSLConnection::WantRead:
        case SSLConnection::WantWrite:
            if (!armDeadline_(handler, inet, HandshakeTimeout)) {
                Error::debug("[client %s] -- SSL accept timed out\n", inet->getRemoteHostAddress());
                close_(inet, true);
            } else if (!watch_(handler, rc == SSLConnection::WantRead ? EventHandler::Read : EventHandler::Write)) {
                sendError_(inet, 500, "Could not register with Reactor");
            }
            return;
        default:
            close_(inet, true);
            return;
        }
    }
    if (events & EventHandler::Timeout) {
        Error::debug("[client %s] -- SSL accept timed out\n", inet->getRemoteHostAddress());
        close_(inet, true);
        return;
    }
    cancel_(handler, inet, "_handlePendingSSLAccept", events);
}

/* ---------------------------------------------------- request head */

// A new connection's first head must be complete connectionTimeout after the connection is ready.
void HttpConnector::beginHead_(EventHandler *handler, InetAddress *inet) {
    inet->setDeadline(connectionTimeout_ > 0 ? now() + connectionTimeout_ : 0);
    handler->setHandler(readRequest_);
    handler->setTimeout(connectionTimeout_);
}

void HttpConnector::readRequest_(EventHandler *handler, int events) {
    auto *inet = static_cast<InetAddress *>(handler->getData());
    HttpConnector *C = connectorOf(inet);
    C->guard_(inet, "_readRequest", [&] { C->readHead_(handler, inet, events); });
}

// A head is measured by time, not by reads: however many pieces it comes in, it must be complete
// connectionTimeout after its start (a kept connection's next head starts with its first bytes).
void HttpConnector::readHead_(EventHandler *handler, InetAddress *inet, int events) {
    if (events & EventHandler::Read) {
        char *buffer = nullptr;
        int n = inet->getInputStream().hasRequest(&buffer);
        if (n > 0) {
            parseRequest_(handler, inet, buffer, n);
            return;
        }
        if (n == 0) {
            if (inet->getDeadline() == 0 && connectionTimeout_ > 0)
                inet->setDeadline(now() + connectionTimeout_);
            if (!armDeadline_(handler, inet, connectionTimeout_)) {
                Error::error("[client %s] read request timed out -- partial or no request received\n",
                             inet->getRemoteHostAddress());
                close_(inet, true);
            } else if (!watch_(handler, EventHandler::Read)) {
                sendError_(inet, 500, "Could not register with Reactor");
            }
            return;
        }
        if (n == -1) {
            close_(inet, false);
            return;
        }
        // The buffered head holds Authorization and Cookie values: only its request line is reported.
        char line[1024];
        requestLine(buffer, line, sizeof line);
        Error::error("[client %s] Request exceeded maximum size %d:\n---\n%s\n---\n", inet->getRemoteHostAddress(),
                     HeadMax, line);
        sendError_(inet, 413, "Request too large");
        return;
    }
    if (events & EventHandler::Timeout) {
        if (inet->getKeepAlive() == InetAddress::KeepAlive)
            sendError_(inet, 408, nullptr);
        else
            close_(inet, true); // an idle kept connection
        return;
    }
    cancel_(handler, inet, "_readRequest", events);
}

bool HttpConnector::parseRequest_(EventHandler *handler, InetAddress *inet, char *buffer, int end) {
    HttpLexerState state;
    if (!parseHead_(inet, buffer, end, state)) {
        sendError_(inet, state.status, "%s", state.message);
        return false;
    }
    if (state.storeBody) {
        beginBody_(handler, inet, state.contentKind, state.chunked, state.contentLength);
        return true;
    }
    if (runsOnLoop_(inet))
        serveHere_(handler, inet);
    else
        dispatch_(inet);
    return true;
}

// Only what cannot wait on the database or another thread: no login to check, no CSRF token, no
// session to find (one may have to be read back from the database), no filter a program added.
bool HttpConnector::runsOnLoop_(InetAddress *inet) {
    if (LoopDepth >= MaxLoopDepth)
        return false;
    HttpRequest *request = requestOf_(inet);
    Context *context = request->getContext();
    if (context->getSessionManager() || context->getSecurityConstraints().length() > 0 ||
        context->containsCSRFProtection())
        return false;
    for (const auto &filter : context->getFilters())
        if (strcmp(filter->getName(), "Auth") != 0)
            return false;
    Wrapper *servlet = context->peek(request);
    return servlet && servlet->runsOnLoop();
}

void HttpConnector::serveHere_(EventHandler *handler, InetAddress *inet) {
    LoopDepth++;
    struct Leave {
        ~Leave() { LoopDepth--; }
    } leave;
    run_(inet, true);
    handler->setHandler(sendResponse_);
    handler->setTimeout(WriteTimeout);
    writeResponse_(handler, inet, EventHandler::Write);
}

bool HttpConnector::parseHead_(InetAddress *inet, char *buffer, int end, HttpLexerState &state) {
    int start = 0;
    while (start < end && isspace((unsigned char)buffer[start]))
        start++;
    HttpRequest *request = HttpRequest::alloc(inet->getArena());
    request->setTimestamp(Time::milli());
    state.status = 200;
    state.request = request;
    state.inet = inet;
    state.connector = this;
    state.contentLengthLimit = contentLengthLimit_;
    // Forwarded headers are believed only where a proxy is configured; its own settings still win.
    state.trustForwarded = !proxyScheme_.empty() || !proxyName_.empty() || proxyPort_ > 0;
    state.cursor = buffer + start;
    state.limit = buffer + end;
    if (HttpLexer::parse(state) != 200)
        return false;
    setExchange_(inet, request, state.response);
    Context *context = engine_->map(request);
    if (!context) {
        state.status = 404;
        snprintf(state.message, sizeof state.message, "%s", "No Context found");
        return false;
    }
    if (!proxyScheme_.empty())
        request->setScheme(proxyScheme_.c_str());
    if (!proxyName_.empty())
        request->setServerName(proxyName_.c_str());
    if (proxyPort_ > 0)
        request->setServerPort(proxyPort_);
    request->setContext(context);
    state.response->setContext(context);
    return true;
}

void HttpConnector::beginBody_(EventHandler *handler, InetAddress *inet, int contentKind, bool chunked,
                               int64_t contentLength) {
    HttpRequest *request = requestOf_(inet);
    HttpStore *store = HttpStore::alloc(inet, contentKind, chunked ? -1 : contentLength,
                                        contentLengthBufferLimit_, request->getContentEncoding(), contentLengthLimit_);
    if (!store) {
        sendError_(inet, 500, "Cannot process POST data");
        return;
    }
    auto *post = static_cast<PostData *>(inet->getArena()->allocate(sizeof(PostData), alignof(PostData)));
    *post = {inet, store};
    setPendingStore_(inet, store);
    // The body's own deadline, which every MinBodyRate bytes received move on by a second.
    inet->setDeadline(connectionTimeout_ > 0 ? now() + connectionTimeout_ : 0);
    handler->setData(post);
    handler->setHandler(handlePostData_);
    handler->setTimeout(connectionTimeout_);
    readBody_(handler, post, EventHandler::Read);
}

void HttpConnector::dispatch_(InetAddress *inet) {
    bool added = false;
    try {
        Dispatcher *pool = primary_->dispatcher_.get();
        added = pool && pool->add(inet);
    } catch (const Exception &) {
        added = false;
    }
    if (!added)
        sendError_(inet, 500, "Could not add request to Dispatcher");
}

/* ---------------------------------------------------- request body */

void HttpConnector::handlePostData_(EventHandler *handler, int events) {
    auto *post = static_cast<PostData *>(handler->getData());
    HttpConnector *C = connectorOf(post->inet);
    C->guard_(post->inet, "_handlePostData", [&] { C->readBody_(handler, post, events); });
}

// A body the server will not take gets its status (413 past the size limit, 400 when its framing or
// compression is invalid) and the connection closes, since what follows it on the wire cannot be found.
void HttpConnector::refuseBody_(EventHandler *handler, PostData *post, int status, const char *message) {
    InetAddress *inet = post->inet;
    setPendingStore_(inet, nullptr);
    post->store->destroy();
    handler->setData(inet);
    sendError_(inet, status, "%s", message);
}

void HttpConnector::readBody_(EventHandler *handler, PostData *post, int events) {
    InetAddress *inet = post->inet;
    HttpStore *store = post->store;
    const char *failure = nullptr;
    if (events & EventHandler::Read) {
        InputStream &in = inet->getInputStream();
        HttpRequest *request = requestOf_(inet);
        char data[PostDataChunk];
        for (;;) {
            bool chunked = in.isChunked();
            int64_t want = PostDataChunk;
            if (store->remaining() >= 0 && store->remaining() < want)
                want = store->remaining();
            int n = want > 0 ? in.readBytes(data, (int)want) : 0;
            if (n < 0) {
                if (in.isMalformed() && !in.peerClosed()) {
                    refuseBody_(handler, post, 400, "Invalid chunked body");
                    return;
                }
                failure = "could not read request body -- network error";
                break;
            }
            if (n > 0 && !store->write(data, n)) {
                if (store->exceeded()) {
                    refuseBody_(handler, post, 413, "Request entity too large");
                    return;
                }
                if (store->invalid()) {
                    refuseBody_(handler, post, 400, "Invalid compressed body");
                    return;
                }
                failure = "could not process request body -- store write error";
                break;
            }
            if (n > 0 && inet->getDeadline() != 0)
                inet->setDeadline(inet->getDeadline() + (int64_t)n * 1000 / MinBodyRate);
            // A chunked body ends when the stream has read its last chunk; another when all its bytes are in.
            bool complete = chunked ? !in.isChunked() : store->remaining() <= 0;
            if (complete) {
                if (!store->close()) {
                    failure = "could not process request body -- store write error";
                    break;
                }
                request->setStore(store);
                setPendingStore_(inet, nullptr);
                handler->setData(inet);
                inet->setDeadline(0);
                dispatch_(inet);
                return;
            }
            if (n == 0 && in.peerClosed()) {
                failure = "could not read request body -- peer closed connection";
                break;
            }
            if (n == 0 || in.buffered() == 0) {
                if (!armDeadline_(handler, inet, connectionTimeout_)) {
                    failure = "could not read request body -- read timed out";
                    break;
                }
                if (!watch_(handler, EventHandler::Read)) {
                    setPendingStore_(inet, nullptr);
                    store->destroy();
                    handler->setData(inet);
                    sendError_(inet, 500, "Could not register with Reactor");
                }
                return;
            }
        }
    } else if (events & EventHandler::Timeout) {
        failure = "could not read request body -- read timed out";
    }
    if (failure) {
        Error::error("[client %s] %s\n", inet->getRemoteHostAddress(), failure);
    } else if (events & EventHandler::Stop) {
        Error::warn("[client %s] cancel the request -- the server is being stopped\n", inet->getRemoteHostAddress());
    } else {
        Error::error("Unexpected event [%d] received in _handlePostData\n", events);
    }
    setPendingStore_(inet, nullptr);
    store->destroy();
    if (HttpRequest *request = requestOf_(inet))
        request->end();
    close_(inet, true);
}

/* ------------------------------------------------------------- process */

void HttpConnector::process_(InetAddress *inet) {
    do
        run_(inet, false);
    while (continueHere_(inet));
}

void HttpConnector::run_(InetAddress *inet, bool onLoop) {
    HttpRequest *request = requestOf_(inet);
    HttpResponse *response = responseOf_(inet);
    Context *context = request->getContext();
    vrel::Host *host = context->getHost();
    try {
        Arena::setRequestArena(request->getArena());
        Thread::SSLClient_Config = host ? host->getSSLClientConfig() : nullptr;
        if (request->parseStore()) {
            // On the loop every write moves what it can and the rest waits for the loop.
            if (!onLoop) {
                inet->setBlocking();
                // A client that does not read its answer holds this thread connectionTimeout at most.
                inet->getOutputStream().setWaitLimit(connectionTimeout_);
            }
            context->invoke(request, response);
        } else {
            response->sendError(413, "Too many request parameters");
        }
    } catch (const Exception &e) {
        Error::error("%s: %s raised in %s at %s:%d when processing URL %s\n", e.name(), e.message(),
                     e.func() ? e.func() : "?", e.file() ? e.file() : "?", e.line(), request->getRequestURI());
        try {
            response->sendError(500, "%s: %s", e.name(), e.message());
        } catch (...) {
        }
    } catch (...) {
        Caught c = Caught::current();
        Error::error("%s: %s raised when processing URL %s\n", c.name, c.message, request->getRequestURI());
        try {
            response->sendError(500, "%s: %s", c.name, c.message);
        } catch (...) {
        }
    }
    try {
        response->finalize();
    } catch (...) {
        Caught c = Caught::current();
        Error::error("%s: %s raised when finishing the response to URL %s\n", c.name, c.message, request->getRequestURI());
    }
    inet->setNonBlocking();
    Arena::setRequestArena(nullptr);
    Thread::SSLClient_Config = nullptr;
}

// The loop's steps for a kept connection, run on the processor while that spares a hand-off: the write
// ("_processResponse") and the next head ("_readRequest"). A write that would wait, a connection that
// closes after its answer, a head with a body or an error page go back to the loop as before.
bool HttpConnector::continueHere_(InetAddress *inet) {
    HttpResponse *response = responseOf_(inet);
    if (!response || !response->getKeepAlive() || primary_->stopping_.load(std::memory_order_relaxed)) {
        handBack_(inet);
        return false;
    }
    bool kept = false;
    bool written = false;
    // A large answer may fill the socket's buffer: it waits here a little for room, as the loop would.
    const int64_t writable = Time::monotonicMicro() + KeepWait;
    if (!guard_(inet, "_processResponse", [&] {
            OutputStream &out = inet->getOutputStream();
            while (out.flush() >= 0) {
                if (out.buffered() == 0) {
                    written = true;
                    kept = endExchange_(inet);
                    return;
                }
                if (!waitFor(inet->getSocket(), POLLOUT, writable))
                    return;
            }
        }))
        return false; // closed
    if (!written) {
        handBack_(inet); // the loop writes the rest, or reports the failure
        return false;
    }
    if (!kept) {
        close_(inet, false);
        return false;
    }
    // The next head, while no other request waits for a processor.
    const int64_t until = Time::monotonicMicro() + KeepWait;
    Dispatcher *pool = primary_->dispatcher_.get();
    // On a plain connection with nothing held back a read now would most often find nothing: the wait
    // comes first.
    bool look = inet->isSecure() || inet->getInputStream().buffered() > 0 ||
                waitFor(inet->getSocket(), POLLIN, std::min(until, Time::monotonicMicro() + KeepWaitSlice));
    for (;; look = true) {
        char *buffer = nullptr;
        int n = 0;
        bool ready = false;
        HttpLexerState state;
        if (look && !guard_(inet, "_readRequest", [&] {
                n = inet->getInputStream().hasRequest(&buffer);
                if (n > 0 && parseHead_(inet, buffer, n, state))
                    ready = !state.storeBody;
            }))
            return false;
        if (ready)
            return true;
        if (n > 0) {
            setNext_(inet, state.status == 200 ? Next::Body : Next::Refuse, &state);
            handBack_(inet);
            return false;
        }
        // In slices: a request queued meanwhile for a processor is not kept waiting long.
        if (n < 0 || (pool && pool->pending() > 0) || primary_->stopping_.load(std::memory_order_relaxed) ||
            Time::monotonicMicro() >= until)
            break;
        waitFor(inet->getSocket(), POLLIN, std::min(until, Time::monotonicMicro() + KeepWaitSlice));
    }
    setNext_(inet, Next::Keep);
    handBack_(inet);
    return false;
}

// The loop takes every finished connection at each wake-up, so only the processor that finds the list
// empty writes to the pipe: under load most hand-backs cost no system call.
void HttpConnector::handBack_(InetAddress *inet) {
    bool wake;
    {
        std::lock_guard lock(finishedMutex_);
        wake = finished_.empty();
        finished_.push_back(inet);
    }
    if (!wake)
        return;
    const char byte = 1;
    ssize_t n;
    do
        n = PipeWrite(pipe_[1], &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1)
        return;
    // Nobody would finish these connections (the one here and any handed back after it, which counted on
    // this wake-up): they are closed here, not left open until the server stops.
    for (InetAddress *lost : takeFinished_()) {
        Error::error("Failed writing to Response Pipe\n");
        if (HttpRequest *request = requestOf_(lost))
            request->end();
        close_(lost, true);
    }
}

std::vector<InetAddress *> HttpConnector::takeFinished_() {
    std::vector<InetAddress *> taken;
    std::lock_guard lock(finishedMutex_);
    taken.swap(finished_);
    return taken;
}

/* ------------------------------------------------------------ response */

void HttpConnector::processResponse_(EventHandler *handler, int) {
    auto *C = static_cast<HttpConnector *>(handler->getData());
    Reactor *reactor = C->reactor_;
    // The wake-up bytes first, then the list: a hand-back after the read writes a new byte.
    char bytes[PipeBatch];
    ssize_t n;
    while ((n = ::read(C->pipe_[0], bytes, sizeof bytes)) == (ssize_t)sizeof bytes) {
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        Error::error("Failed reading from Response Pipe\n");
    for (InetAddress *inet : C->takeFinished_()) {
        C->guard_(inet, "_processResponse", [&] {
            // The same descriptor as before the request: its read watch may stay with the kernel.
            EventHandler *h = reactor->reuseHandler(inet->getSocket());
            if (!h) {
                C->sendError_(inet, 500, "Could not create a new write handler");
                return;
            }
            h->setData(inet);
            C->resume_(h, inet);
        });
    }
}

void HttpConnector::setNext_(InetAddress *inet, Next next, const HttpLexerState *state) {
    std::lock_guard lock(connectionsMutex_);
    Exchange &exchange = connections_[inet];
    exchange.next = next;
    if (state) {
        exchange.status = state->status;
        exchange.message = state->message;
        exchange.contentKind = state->contentKind;
        exchange.chunked = state->chunked;
        exchange.contentLength = state->contentLength;
    }
}

void HttpConnector::resume_(EventHandler *handler, InetAddress *inet) {
    Exchange taken;
    {
        std::lock_guard lock(connectionsMutex_);
        Exchange &exchange = connections_[inet];
        taken.next = exchange.next;
        taken.status = exchange.status;
        taken.message.swap(exchange.message);
        taken.contentKind = exchange.contentKind;
        taken.chunked = exchange.chunked;
        taken.contentLength = exchange.contentLength;
        exchange.next = Next::Write;
    }
    switch (taken.next) {
    case Next::Write:
        handler->setHandler(sendResponse_);
        handler->setTimeout(WriteTimeout);
        // The socket is almost always writable now: write at once, and wait only for what remains.
        writeResponse_(handler, inet, EventHandler::Write);
        return;
    case Next::Keep:
        keep_(handler, inet);
        return;
    case Next::Refuse:
        sendError_(inet, taken.status, "%s", taken.message.c_str());
        return;
    case Next::Body:
        beginBody_(handler, inet, taken.contentKind, taken.chunked, taken.contentLength);
        return;
    }
}

void HttpConnector::sendResponse_(EventHandler *handler, int events) {
    auto *inet = static_cast<InetAddress *>(handler->getData());
    HttpConnector *C = connectorOf(inet);
    C->guard_(inet, "_sendResponse", [&] { C->writeResponse_(handler, inet, events); });
}

void HttpConnector::writeResponse_(EventHandler *handler, InetAddress *inet, int events) {
    HttpRequest *request = requestOf_(inet);
    if (events & EventHandler::Write) {
        OutputStream &out = inet->getOutputStream();
        if (out.flush() >= 0) {
            if (out.buffered() == 0) {
                endResponse_(handler, inet);
            } else if (!watch_(handler, EventHandler::Write)) {
                sendError_(inet, 500, "Could not register with Reactor");
            }
            return;
        }
        char spent[32];
        Error::error("[client %s] could not send full response -- connection was closed (\"%s %s %s\" request handled in "
                     "%s)\n",
                     inet->getRemoteHostAddress(), request->getMethod(), request->getRequestURI(), request->getProtocol(),
                     elapsed(request, spent));
    } else if (events & EventHandler::Timeout) {
        Error::error("[client %s] could not send a full response -- write timed out\n", inet->getRemoteHostAddress());
    } else if (events & EventHandler::Stop) {
        Error::warn("[client %s] cancel the request -- the server is being stopped\n", inet->getRemoteHostAddress());
    } else {
        Error::error("Unexpected event [%d] received in _sendResponse\n", events);
    }
    request->end();
    close_(inet, true);
}

void HttpConnector::endResponse_(EventHandler *handler, InetAddress *inet) {
    if (endExchange_(inet))
        keep_(handler, inet);
    else
        close_(inet, false);
}

bool HttpConnector::endExchange_(InetAddress *inet) {
    HttpRequest *request = requestOf_(inet);
    HttpResponse *response = responseOf_(inet);
    Context *context = response->getContext();
    if (Logger *log = vrel::Host::getAccessLogger(context ? context->getHost() : nullptr)) {
        // Per loop thread: the local time is formatted once a second, not once a line.
        thread_local time_t second = -1;
        thread_local char stamp[64];
        time_t now = time(nullptr);
        if (now != second) {
            struct tm tm;
            if (!localtime_r(&now, &tm))
                THROW(AssertException, "%s", System::getLastError());
            strftime(stamp, sizeof stamp, "[%d/%b/%Y:%H:%M:%S %z]", &tm);
            second = now;
        }
        const char *user = request->getRemoteUser();
        const char *referer = request->getHeader("Referer");
        const char *agent = request->getHeader("User-Agent");
        // Several loops write this log: its lock, not the unlocked reactor-thread write.
        log->log("%s - %s %s \"%s %s %s\" %d %lld \"%s\" \"%s\" %lld\n", inet->getRemoteHostName(), user ? user : "-",
                  stamp, request->getMethod(), request->getRequestURI(), request->getProtocol(), response->getStatus(),
                  (long long)response->getBytesWritten(), referer ? referer : "-", agent ? agent : "-",
                  (long long)(Time::milli() - request->getTimestamp()));
    }
    request->end();
    if (!response->getKeepAlive())
        return false;
    setExchange_(inet, nullptr, nullptr); // both go with the arena
    inet->release();
    // Idle until the next head starts, which then has its own deadline.
    inet->setDeadline(0);
    return true;
}

void HttpConnector::keep_(EventHandler *handler, InetAddress *inet) {
    handler->setData(inet);
    handler->setTimeout(KeepAliveTimeout);
    handler->setHandler(readRequest_);
    // The client may have sent the next request already: read with this one, or held decrypted by
    // TLS. No readiness would announce it, so it is looked at now.
    if (inet->getInputStream().buffered() > 0) {
        readHead_(handler, inet, EventHandler::Read);
        return;
    }
    if (!watch_(handler, EventHandler::Read)) {
        Error::error("Could not register keep-alive connection from [%s] with Reactor\n", inet->getRemoteHostAddress());
        close_(inet, true);
    }
}

} // namespace vrel
