#include "container/HttpConnector.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "event/Reactor.hpp"
#include "authenticate/Authenticator.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStore.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Filter.hpp"
#include "kernel/Host.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/Wrapper.hpp"
#include "net/InetAddress.hpp"
#include "base/Error.hpp"
#include "thread/Dispatcher.hpp"
#include "thread/Thread.hpp"
#include "util/Arena.hpp"
#include "util/Time.hpp"

// The hand-off between a loop and the processors: where a request runs (a processor, or the loop
// itself), the run, what a processor goes on doing with a kept connection, and the hand back through
// the response pipe.

namespace vrel {

namespace {

// Wake-up bytes taken from the response pipe per read.
constexpr int PipeBatch = 64;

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

// What a servlet raised becomes its 500, unless part of the body is out already: then a 200 with a cut
// body and an error page behind it would pass for an answer, so the response is given up instead.
void fail(HttpResponse *response, const char *kind, const char *message) noexcept {
    if (response->isCommited()) {
        response->abort();
        return;
    }
    try {
        response->sendError(500, "%s: %s", kind, message);
    } catch (...) {
    }
}

} // namespace

// A request that finds every processor busy waits for one within the bounds of those waiting; past them
// it is answered at once and its connection closes: a crowd of complete requests holds neither a
// processor nor, for long, a descriptor.
void HttpConnector::dispatch_(InetAddress *inet) {
    Dispatcher *processors = primary_->dispatcher_.get();
    if (!(processors && processors->vacant()) && !queue_(inet)) {
        int64_t refused;
        if (primary_->unqueued_.add(refused))
            Error::error("%lld request(s) at port %d were answered 503 since the last report -- too many requests "
                         "waiting for a processor\n",
                         (long long)refused, port_);
        sendErrorPage_(inet, 503, "Too many requests waiting for a processor, try again later", false, false, 1);
        return;
    }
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

namespace {

// Nothing in the chain before the servlet that may wait but a login: no CSRF token, no session to find
// (one may have to be read back from the database), no filter a program added.
bool waitsOnlyForLogin(Context *context) {
    if (context->getSessionManager() || context->containsCSRFProtection())
        return false;
    for (const auto &filter : context->getFilters())
        if (strcmp(filter->getName(), "Auth") != 0)
            return false;
    return true;
}

} // namespace

bool HttpConnector::readsBody_(InetAddress *inet) {
    HttpRequest *request = requestOf_(inet);
    Context *context = request->getContext();
    if (context->getSecurityConstraints().length() > 0 || !waitsOnlyForLogin(context))
        return true;
    Wrapper *servlet = context->peek(request);
    return !servlet || servlet->readsBody();
}

bool HttpConnector::refusesBody_(InetAddress *inet, HttpLexerState &state) {
    HttpRequest *request = requestOf_(inet);
    Wrapper *servlet = request->getContext()->peek(request);
    if (!servlet || servlet->takesBody(state.contentKind))
        return false;
    state.status = 415;
    snprintf(state.message, sizeof state.message, "%s", "This URL takes no body of that Content-Type");
    return true;
}

// Only what cannot wait on the database or another thread: no login to check either.
bool HttpConnector::runsOnLoop_(InetAddress *inet) {
    if (LoopDepth >= MaxLoopDepth)
        return false;
    HttpRequest *request = requestOf_(inet);
    Context *context = request->getContext();
    if (context->getSecurityConstraints().length() > 0 || !waitsOnlyForLogin(context))
        return false;
    Wrapper *servlet = context->peek(request);
    return servlet && servlet->runsOnLoop();
}

bool HttpConnector::triesLoop_(InetAddress *inet) {
    if (LoopDepth >= MaxLoopDepth)
        return false;
    HttpRequest *request = requestOf_(inet);
    Context *context = request->getContext();
    if (!waitsOnlyForLogin(context))
        return false;
    Wrapper *servlet = context->peek(request);
    return servlet && servlet->triesLoop();
}

HttpConnector::Held HttpConnector::checkHeadHere_(EventHandler *handler, InetAddress *inet, const HttpLexerState &state) {
    HttpRequest *request = requestOf_(inet);
    request->setOnLoop(true);
    bool answered = run_(inet, true, true);
    if (request->movedOffLoop()) {
        request->setOnLoop(false);
        return Held::Kept;
    }
    if (answered) {
        {
            std::lock_guard lock(connectionsMutex_);
            connections_[inet].bodyUnread = true;
        }
        handler->setHandler(sendResponse_);
        handler->setTimeout(WriteTimeout);
        writeResponse_(handler, inet, EventHandler::Write);
        return Held::Gone;
    }
    beginBody_(handler, inet, state.contentKind, state.chunked, state.contentLength);
    return Held::Gone;
}

void HttpConnector::serveHere_(EventHandler *handler, InetAddress *inet) {
    LoopDepth++;
    struct Leave {
        ~Leave() { LoopDepth--; }
    } leave;
    HttpRequest *request = requestOf_(inet);
    request->setOnLoop(true);
    run_(inet, true);
    if (request->movedOffLoop()) {
        // The servlet would have waited: it answered nothing, and a processor runs the request afresh
        // (its login stays with it).
        request->setOnLoop(false);
        dispatch_(inet);
        return;
    }
    handler->setHandler(sendResponse_);
    handler->setTimeout(WriteTimeout);
    writeResponse_(handler, inet, EventHandler::Write);
}

void HttpConnector::process_(InetAddress *inet) {
    await_(inet, ConnectionTable::State::Serving); // no longer waiting for a processor
    do {
        if (checkHead_(inet) == Held::Gone)
            return;
        run_(inet, false);
    } while (continueHere_(inet) == Held::Kept);
}

bool HttpConnector::run_(InetAddress *inet, bool onLoop, bool head) {
    HttpRequest *request = requestOf_(inet);
    HttpResponse *response = responseOf_(inet);
    Context *context = request->getContext();
    vrel::Host *host = context->getHost();
    bool answered = true;
    try {
        Arena::setRequestArena(request->getArena());
        Thread::SSLClient_Config = host ? host->getSSLClientConfig() : nullptr;
        if (head || request->parseStore()) {
            // On the loop every write moves what it can and the rest waits for the loop.
            if (!onLoop) {
                inet->setBlocking();
                // A client that does not read its answer holds this thread connectionTimeout at most.
                inet->getOutputStream().setWaitLimit(connectionTimeout_);
            }
            if (head) {
                // An answer to the head ends the connection, whenever it is committed. A head that passes
                // keeps what its request asked for: a close, or the connection's last request.
                const bool keep = response->getKeepAlive();
                response->setKeepAlive(false);
                // The login page a refusal forwards to lies in this context, as for a request that runs.
                request->setContextPath(context->getContextPath());
                answered = Authenticator::invokeOnHead(request, response);
                if ((!answered || request->movedOffLoop()) && keep) {
                    response->setKeepAlive(true);
                    response->removeHeader("Connection");
                }
            } else
                context->invoke(request, response);
        } else {
            response->sendError(413, "Too many request parameters");
        }
    } catch (const Exception &e) {
        if (!refusedBody_(request, response)) {
            Error::error("%s: %s raised in %s at %s:%d when processing URL %s\n", e.name(), e.message(),
                         e.func() ? e.func() : "?", e.file() ? e.file() : "?", e.line(), request->getRequestURI());
            fail(response, e.name(), e.message());
        }
    } catch (...) {
        Caught c = Caught::current();
        Error::error("%s: %s raised when processing URL %s\n", c.name, c.message, request->getRequestURI());
        fail(response, c.name, c.message);
    }
    try {
        // A request moved off its loop has no answer yet: the processor makes it.
        if (answered && !request->movedOffLoop())
            response->finalize();
    } catch (...) {
        Caught c = Caught::current();
        Error::error("%s: %s raised when finishing the response to URL %s\n", c.name, c.message, request->getRequestURI());
    }
    inet->setNonBlocking();
    Arena::setRequestArena(nullptr);
    Thread::SSLClient_Config = nullptr;
    return answered;
}

// A gzip body is inflated where it is first read, on this thread: one that its store refused then (past
// its limit, invalid, or no room for its file) is answered as the loop answers a body refused while it
// came, and the connection closes. The store has reported why.
bool HttpConnector::refusedBody_(HttpRequest *request, HttpResponse *response) {
    HttpStore *store = request->getStore();
    if (!store || !store->refused())
        return false;
    int status = 0;
    const char *message = nullptr;
    bodyRefusal_(store, status, message);
    if (!status) {
        status = 500;
        message = "Could not process the request body";
    }
    // Reported as the loop reports a body it refused while it came, in a line a minute of its status (for
    // want of room in the files, in that one's).
    if (status != 503)
        CountedLog::log(primary_->refusalLog_(status, true), "[client %s] HTTP %d %s %s -- \"%s %s %s\"\n",
                        request->getRemoteAddr(), status, HttpResponse::status(status), message, request->getMethod(),
                        request->getRequestURI(), request->getProtocol());
    else
        countUnspooled_();
    if (response->isCommited()) {
        response->abort();
        return true;
    }
    response->setKeepAlive(false);
    response->sendError(status, "%s", message);
    return true;
}

// Only where the Auth filter guards the context: a context without it enforces no constraint either.
bool HttpConnector::checksHead_(InetAddress *inet) {
    HttpRequest *request = requestOf_(inet);
    Context *context = request->getContext();
    if (!context || !context->getSecurityConstraints().length())
        return false;
    for (const auto &filter : context->getFilters())
        if (strcmp(filter->getName(), "Auth") == 0)
            return Authenticator::guardsHead(request);
    return false;
}

// A refused head is answered before its body is read, inflated or stored; the body of one that passes
// is read here when it comes soon, else on the loop, which then hands the request to a processor again
// (the login is then known).
HttpConnector::Held HttpConnector::checkHead_(InetAddress *inet) {
    int contentKind = 0;
    bool chunked = false;
    int64_t contentLength = 0;
    if (!takeCheck_(inet, contentKind, chunked, contentLength))
        return Held::Kept; // nothing to check: the request is whole
    if (run_(inet, false, true)) {
        std::lock_guard lock(connectionsMutex_);
        Exchange &exchange = connections_[inet];
        exchange.next = Next::Write;
        exchange.bodyUnread = true;
    } else {
        Held body = bodyHere_(inet, contentKind, chunked, contentLength);
        if (body != Held::Back)
            return body; // ready to run, or closed: a closed connection is freed, and its address may be another's
    }
    handBack_(inet);
    return Held::Gone;
}

bool HttpConnector::takeCheck_(InetAddress *inet, int &contentKind, bool &chunked, int64_t &contentLength) {
    std::lock_guard lock(connectionsMutex_);
    Exchange &exchange = connections_[inet];
    if (exchange.next != Next::Check)
        return false;
    exchange.next = Next::Body;
    contentKind = exchange.contentKind;
    chunked = exchange.chunked;
    contentLength = exchange.contentLength;
    return true;
}

// What the loop's body reader does, while the body comes without a pause: a busy agent's report then
// costs no hand-off to the loop and back. A client that waits for leave to send (Expect), a body that
// stalls or a server that stops go to the loop with what is read so far; a refusal goes there to be
// written.
HttpConnector::Held HttpConnector::bodyHere_(InetAddress *inet, int contentKind, bool chunked, int64_t contentLength) {
    HttpRequest *request = requestOf_(inet);
    InputStream &in = inet->getInputStream();
    if (!request || (request->getHeader("Expect") && in.buffered() == 0))
        return Held::Back; // Next::Body: the loop begins the body
    HttpStore *store = makeStore_(inet, contentKind, chunked, contentLength);
    if (!store)
        return Held::Back; // the loop tries once more, and answers 500 when that fails too
    setPendingStore_(inet, store);
    inet->setDeadline(connectionTimeout_ > 0 ? Time::monotonicMilli() + connectionTimeout_ : 0);
    const int64_t until = Time::monotonicMicro() + KeepWait;
    Dispatcher *pool = primary_->dispatcher_.get();
    for (;;) {
        int status = 0;
        const char *message = nullptr;
        BodyRead read = BodyRead::Waiting;
        if (guard_(inet, "_handlePostData", [&] { read = pumpBody_(inet, store, status, message); }) == Ran::Closed)
            return Held::Gone; // the store with it
        switch (read) {
        case BodyRead::Complete:
            request->setStore(store);
            setPendingStore_(inet, nullptr);
            inet->setDeadline(0);
            // Whatever the run leaves to the loop is the answer's write, not the body that takeCheck_ named.
            setNext_(inet, Next::Write);
            return Held::Kept;
        case BodyRead::Refused: {
            setPendingStore_(inet, nullptr);
            store->destroy();
            std::lock_guard lock(connectionsMutex_);
            Exchange &exchange = connections_[inet];
            exchange.next = Next::Refuse;
            exchange.status = status;
            exchange.message = message;
            return Held::Back;
        }
        case BodyRead::Failed:
        case BodyRead::Broken:
            if (read == BodyRead::Broken)
                breakOff_(inet);
            else
                Error::error("[client %s] %s\n", inet->getRemoteHostAddress(), message);
            setPendingStore_(inet, nullptr);
            store->destroy();
            request->end();
            close_(inet, true);
            return Held::Gone;
        case BodyRead::Waiting:
            break;
        }
        // In slices, as for the next head: a request queued meanwhile for a processor is not kept waiting.
        if ((pool && pool->pending() > 0) || primary_->stopping_.load(std::memory_order_relaxed) ||
            Time::monotonicMicro() >= until) {
            setNext_(inet, Next::MoreBody);
            return Held::Back;
        }
        waitFor(inet->getSocket(), POLLIN, std::min(until, Time::monotonicMicro() + KeepWaitSlice));
    }
}

bool HttpConnector::takeBodyUnread_(InetAddress *inet) {
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(inet);
    return found != connections_.end() && std::exchange(found->second.bodyUnread, false);
}

// The loop's steps for a kept connection, run on the processor while that spares a hand-off: the write
// ("_processResponse") and the next head ("_readRequest"). A write that would wait, a connection that
// closes after its answer, a head with a body or an error page go back to the loop as before.
HttpConnector::Held HttpConnector::continueHere_(InetAddress *inet) {
    HttpResponse *response = responseOf_(inet);
    if (!response || !response->getKeepAlive() || primary_->stopping_.load(std::memory_order_relaxed)) {
        handBack_(inet);
        return Held::Gone;
    }
    bool kept = false;
    bool written = false;
    // A large answer may fill the socket's buffer: it waits here a little for room, as the loop would.
    const int64_t writable = Time::monotonicMicro() + KeepWait;
    if (guard_(inet, "_processResponse", [&] {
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
        }) == Ran::Closed)
        return Held::Gone;
    if (!written) {
        handBack_(inet); // the loop writes the rest, or reports the failure
        return Held::Gone;
    }
    if (!kept) {
        close_(inet, false);
        return Held::Gone;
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
        if (look && guard_(inet, "_readRequest", [&] {
                n = inet->getInputStream().hasRequest(&buffer);
                if (n > 0 && parseHead_(inet, buffer, n, state))
                    ready = !state.storeBody;
            }) == Ran::Closed)
            return Held::Gone;
        if (ready)
            return Held::Kept;
        if (n > 0) {
            // A head to authenticate before its body is checked here, by process_.
            bool check = state.status == 200 && checksHead_(inet);
            setNext_(inet, check ? Next::Check : state.status == 200 ? Next::Body : Next::Refuse, &state);
            if (check)
                return Held::Kept;
            handBack_(inet);
            return Held::Gone;
        }
        // In slices: a request queued meanwhile for a processor is not kept waiting long.
        if (n < 0 || (pool && pool->pending() > 0) || primary_->stopping_.load(std::memory_order_relaxed) ||
            Time::monotonicMicro() >= until)
            break;
        waitFor(inet->getSocket(), POLLIN, std::min(until, Time::monotonicMicro() + KeepWaitSlice));
    }
    setNext_(inet, Next::Keep);
    handBack_(inet);
    return Held::Gone;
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

/* ----------------------------------------------------------- hand-back */

void HttpConnector::processResponse_(EventHandler *handler, int events) {
    // The reactor's own end: the connector may be gone already, and its stop writes what was finished.
    if (events & EventHandler::Stop)
        return;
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
    C->yieldMarked_();
    C->dropBodies_();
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
        refuse_(inet, taken.status, taken.message.c_str());
        return;
    case Next::Body:
        beginBody_(handler, inet, taken.contentKind, taken.chunked, taken.contentLength);
        return;
    case Next::MoreBody: {
        // A processor began the body; the loop reads the rest into the same store.
        HttpStore *store = nullptr;
        {
            std::lock_guard lock(connectionsMutex_);
            store = connections_[inet].store;
        }
        if (!store) {
            close_(inet, true);
            return;
        }
        handler->setTimeout(connectionTimeout_);
        readBodyWith_(handler, inet, store);
        return;
    }
    case Next::Check: // a processor's, never handed back
        close_(inet, true);
        return;
    }
}

} // namespace vrel
