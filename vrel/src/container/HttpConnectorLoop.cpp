#include "container/HttpConnector.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "container/Container.hpp"
#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStore.hpp"
#include "io/Descriptor.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "io/Transport.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Logger.hpp"
#include "net/InetAddress.hpp"
#include "net/Net.hpp"
#include "base/Error.hpp"
#include "system/System.hpp"
#include "util/Fmt.hpp"
#include "util/Time.hpp"

// The loop's state machine of a connection: the TLS handshake, the head, the body, the writes of the
// answer, the early error page and the drain after it.

namespace vrel {

namespace {

constexpr int PostDataChunk = 8192;
constexpr const char *SpoolRefusal = "Too many request bodies in temporary files";

int64_t now() { return Time::monotonicMilli(); }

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

// Whether the client sent "Expect: 100-continue" and waits for the interim answer before its body.
bool expectsContinue(HttpRequest *request) {
    const char *expect = request->getHeader("Expect");
    return expect && strcasecmp(expect, "100-continue") == 0 && strcmp(request->getProtocol(), "HTTP/1.1") == 0;
}

// The interim answer, written at once past the response's buffer: nothing else is pending on the
// connection, so a fresh socket takes it whole.
bool sendContinue(InetAddress *inet) {
    static const char line[] = "HTTP/1.1 100 Continue\r\n\r\n";
    const size_t length = sizeof line - 1;
    Transport *transport = inet->getOutputStream().getTransport();
    ssize_t n = transport ? transport->write(line, length, 0) : Descriptor::write(inet->getSocket(), line, length, 0);
    return n == (ssize_t)length;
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

/* ------------------------------------------------------- TLS handshake */

void HttpConnector::handlePendingSSLAccept_(EventHandler *handler, int events) {
    auto *inet = static_cast<InetAddress *>(handler->getData());
    HttpConnector *C = inet->getConnector();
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

/* -------------------------------------------------------- request head */

// A new connection's first head must be complete connectionTimeout after the connection is ready.
void HttpConnector::beginHead_(EventHandler *handler, InetAddress *inet) {
    // Past its handshake, it waits for its head as a plain connection does.
    await_(inet, ConnectionTable::State::Head);
    inet->setDeadline(connectionTimeout_ > 0 ? now() + connectionTimeout_ : 0);
    handler->setHandler(readRequest_);
    handler->setTimeout(firstByteWait_());
}

void HttpConnector::readRequest_(EventHandler *handler, int events) {
    auto *inet = static_cast<InetAddress *>(handler->getData());
    HttpConnector *C = inet->getConnector();
    C->guard_(inet, "_readRequest", [&] { C->readHead_(handler, inet, events); });
}

// A head is measured by time, not by reads: however many pieces it comes in, it must be complete
// connectionTimeout after its start (a kept connection's next head starts with its first bytes).
void HttpConnector::readHead_(EventHandler *handler, InetAddress *inet, int events) {
    if (events & EventHandler::Read) {
        char *buffer = nullptr;
        int n = inet->getInputStream().hasRequest(&buffer);
        if (n != 0)
            await_(inet, ConnectionTable::State::Serving);
        if (n > 0) {
            parseRequest_(handler, inet, buffer, n);
            return;
        }
        if (n == 0) {
            if (inet->getDeadline() == 0 && connectionTimeout_ > 0)
                inet->setDeadline(now() + connectionTimeout_);
            // A kept connection's next head has begun: from now on it waits as a new connection does.
            if (inet->getKeepAlive() != InetAddress::KeepAlive && inet->getInputStream().buffered() > 0)
                await_(inet, ConnectionTable::State::Head);
            // Until its first byte a new connection waits the shorter first-byte time.
            bool silent = inet->getKeepAlive() == InetAddress::KeepAlive && inet->getInputStream().buffered() == 0;
            if (!armDeadline_(handler, inet, silent ? firstByteWait_() : connectionTimeout_)) {
                primary_->late_.error("[client %s] read request timed out -- partial or no request received\n",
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
        primary_->oversized_.error("[client %s] Request exceeded maximum size %d:\n---\n%s\n---\n",
                                   inet->getRemoteHostAddress(), HeadMax, line);
        sendError_(inet, 413, "Request too large");
        return;
    }
    if (events & EventHandler::Timeout) {
        if (inet->getKeepAlive() != InetAddress::KeepAlive) {
            close_(inet, true); // a kept connection, idle or with its next head unfinished
        } else if (inet->getInputStream().buffered() > 0) {
            // A head begun and not finished in time: counted, and reported once an interval for all.
            int64_t partial;
            if (primary_->partial_.add(partial))
                Error::error("%lld connection(s) at port %d sent an incomplete request head and were answered 408 "
                             "since the last report\n",
                             (long long)partial, port_);
            sendErrorPage_(inet, 408, "", false);
        } else {
            // Nothing sent at all: counted, and reported once an interval for every such connection.
            int64_t silent;
            if (primary_->silent_.add(silent))
                Error::error("%lld connection(s) at port %d sent no request and were answered 408 since the last "
                             "report\n",
                             (long long)silent, port_);
            sendErrorPage_(inet, 408, "", false);
        }
        return;
    }
    cancel_(handler, inet, "_readRequest", events);
}

void HttpConnector::parseRequest_(EventHandler *handler, InetAddress *inet, char *buffer, int end) {
    HttpLexerState state;
    if (!parseHead_(inet, buffer, end, state)) {
        refuse_(inet, state.status, state.message);
        return;
    }
    if (state.storeBody) {
        bool here = triesLoop_(inet);
        if (checksHead_(inet)) {
            if (here && checkHeadHere_(handler, inet, state) == Held::Gone)
                return;
            setNext_(inet, Next::Check, &state);
            dispatch_(inet);
        } else {
            // Read on the loop, and run there once read.
            requestOf_(inet)->setOnLoop(here);
            beginBody_(handler, inet, state.contentKind, state.chunked, state.contentLength);
        }
        return;
    }
    if (runsOnLoop_(inet))
        serveHere_(handler, inet);
    else
        dispatch_(inet);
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
    return !state.storeBody || !refusesBody_(inet, state);
}

HttpStore *HttpConnector::makeStore_(InetAddress *inet, int contentKind, bool chunked, int64_t contentLength) {
    HttpRequest *request = requestOf_(inet);
    HttpStore *store = HttpStore::alloc(inet, contentKind, chunked ? -1 : contentLength, contentLengthBufferLimit_,
                                        request->getContentEncoding(), contentLengthLimit_);
    if (!store)
        return nullptr;
    openAccount_(inet, store);
    if (!readsBody_(inet))
        store->discard();
    return store;
}

void HttpConnector::beginBody_(EventHandler *handler, InetAddress *inet, int contentKind, bool chunked,
                               int64_t contentLength) {
    HttpRequest *request = requestOf_(inet);
    HttpStore *store = makeStore_(inet, contentKind, chunked, contentLength);
    if (!store) {
        sendError_(inet, 500, "Cannot process POST data");
        return;
    }
    // A client that waits for leave to send its body gets it now, unless the body has begun already.
    const bool leave = expectsContinue(request) && inet->getInputStream().buffered() == 0;
    if (leave && !sendContinue(inet)) {
        store->destroy();
        primary_->unheard_.error("[client %s] could not send 100 Continue -- connection closed\n",
                                 inet->getRemoteHostAddress());
        request->end();
        close_(inet, true);
        return;
    }
    setPendingStore_(inet, store);
    // The body's own deadline, which every MinBodyRate bytes received move on by a second, up to
    // connectionTimeout ahead.
    inet->setDeadline(connectionTimeout_ > 0 ? now() + connectionTimeout_ : 0);
    // A plain client given leave just now has sent nothing of its body yet: the body is awaited, not
    // read. (TLS may hold a record the socket no longer announces: that is read at once.)
    readBodyWith_(handler, inet, store, !leave || inet->isSecure());
}

void HttpConnector::readBodyWith_(EventHandler *handler, InetAddress *inet, HttpStore *store, bool now) {
    auto *post = static_cast<PostData *>(inet->getArena()->allocate(sizeof(PostData), alignof(PostData)));
    *post = {inet, store};
    handler->setData(post);
    handler->setHandler(handlePostData_);
    handler->setTimeout(connectionTimeout_);
    if (now)
        readBody_(handler, post, EventHandler::Read);
    else
        watchBody_(handler, post);
}

// The rest of the body is awaited in the reactor, where the table judges it by what it received so far. A
// body the budget named while a processor read it gives way now, as it would have in the reactor.
void HttpConnector::watchBody_(EventHandler *handler, PostData *post) {
    if (bodyNamed_(post->store)) {
        dropBody_(post->inet);
        return;
    }
    await_(post->inet, ConnectionTable::State::Body);
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(post->inet);
        if (found != connections_.end())
            found->second.bodyWaits = true;
    }
    if (!watch_(handler, EventHandler::Read)) {
        setPendingStore_(post->inet, nullptr);
        post->store->destroy();
        handler->setData(post->inet);
        sendError_(post->inet, 500, "Could not register with Reactor");
    }
}

/* -------------------------------------------------------- request body */

void HttpConnector::handlePostData_(EventHandler *handler, int events) {
    auto *post = static_cast<PostData *>(handler->getData());
    HttpConnector *C = post->inet->getConnector();
    C->guard_(post->inet, "_handlePostData", [&] { C->readBody_(handler, post, events); });
}

// A body the server will not take gets its status (413 past the size limit, 400 when its framing or
// compression is invalid) and the connection closes, since what follows it on the wire cannot be found.
void HttpConnector::refuseBody_(EventHandler *handler, PostData *post, int status, const char *message) {
    InetAddress *inet = post->inet;
    setPendingStore_(inet, nullptr);
    post->store->destroy();
    handler->setData(inet);
    refuse_(inet, status, message);
}

void HttpConnector::refuse_(InetAddress *inet, int status, const char *message) {
    if (status != 503 || strcmp(message, SpoolRefusal) != 0) {
        sendError_(inet, status, "%s", message);
        return;
    }
    countUnspooled_();
    sendErrorPage_(inet, status, message, false);
}

void HttpConnector::countUnspooled_() {
    int64_t refused;
    if (primary_->unspooled_.add(refused))
        Error::error("%lld request body(ies) at port %d answered 503 since the last report -- no room for them in "
                     "the temporary files of request bodies, nor for their address's share of them\n",
                     (long long)refused, port_);
}

// What a store that failed says: the status of its refusal, or the text of the report.
HttpConnector::BodyRead HttpConnector::bodyRefusal_(HttpStore *store, int &status, const char *&message) {
    status = store->exceeded() ? 413 : store->invalid() ? 400 : store->spoolFull() ? 503 : 0;
    message = status == 413   ? "Request entity too large"
              : status == 400 ? "Invalid compressed body"
              : status == 503 ? SpoolRefusal
                              : "could not process request body -- store write error";
    return status ? BodyRead::Refused : BodyRead::Failed;
}

// Reads what the stream holds and the socket gives without waiting. Refused carries the status and
// message of the answer, Failed the text of the report; the store is left to the caller either way.
HttpConnector::BodyRead HttpConnector::pumpBody_(InetAddress *inet, HttpStore *store, int &status,
                                                 const char *&message) {
    InputStream &in = inet->getInputStream();
    char data[PostDataChunk];
    const int files = store->descriptors();
    const int64_t before = store->getUploadedDataSize();
    for (;;) {
        bool chunked = in.isChunked();
        int64_t want = PostDataChunk;
        if (store->remaining() >= 0 && store->remaining() < want)
            want = store->remaining();
        int n = want > 0 ? in.readBytes(data, (int)want) : 0;
        if (n < 0) {
            if (in.isMalformed() && !in.peerClosed()) {
                status = 400;
                message = "Invalid chunked body";
                return BodyRead::Refused;
            }
            message = "could not read request body -- network error";
            return BodyRead::Broken;
        }
        if (n > 0 && !store->write(data, n))
            return bodyRefusal_(store, status, message);
        // Credit for bytes sent early lasts one window: a body that sent fast and then trickles is judged
        // by what it sends now.
        if (n > 0 && inet->getDeadline() != 0)
            inet->setDeadline(std::min(inet->getDeadline() + (int64_t)n * 1000 / MinBodyRate, now() + connectionTimeout_));
        // A chunked body ends when the stream has read its last chunk; another when all its bytes are in.
        bool complete = chunked ? !in.isChunked() : store->remaining() <= 0;
        if (complete)
            return store->close() ? BodyRead::Complete : bodyRefusal_(store, status, message);
        if (n == 0 && in.peerClosed()) {
            message = "could not read request body -- peer closed connection";
            return BodyRead::Broken;
        }
        if (n == 0 || in.buffered() == 0) {
            // The body went on into its file: the connection holds one more descriptor. (Every other
            // end takes the store from the connection, and its file with it.)
            if (store->descriptors() != files)
                setPendingStore_(inet, store);
            // What came is the body's progress, wherever it was read: with its head, on the loop or on a
            // processor. (A body that ends here is served, whatever its rate.)
            progress_(inet, store->getUploadedDataSize() - before);
            return BodyRead::Waiting;
        }
    }
}

void HttpConnector::readBody_(EventHandler *handler, PostData *post, int events) {
    InetAddress *inet = post->inet;
    HttpStore *store = post->store;
    const char *failure = nullptr;
    bool broken = false;
    if (events & EventHandler::Read) {
        int status = 0;
        const char *message = nullptr;
        switch (pumpBody_(inet, store, status, message)) {
        case BodyRead::Complete:
            await_(inet, ConnectionTable::State::Serving);
            requestOf_(inet)->setStore(store);
            setPendingStore_(inet, nullptr);
            handler->setData(inet);
            inet->setDeadline(0);
            // A request whose head the loop let pass runs here too, unless its servlet moves it off, or
            // its body is still to be inflated: what a few KB inflate to is no work for the loop.
            if (requestOf_(inet)->isOnLoop() && !store->isCompressed()) {
                serveHere_(handler, inet);
            } else {
                requestOf_(inet)->setOnLoop(false);
                dispatch_(inet);
            }
            return;
        case BodyRead::Refused:
            refuseBody_(handler, post, status, message);
            return;
        case BodyRead::Failed:
            failure = message;
            break;
        case BodyRead::Broken:
            broken = true;
            break;
        case BodyRead::Waiting:
            if (!armDeadline_(handler, inet, connectionTimeout_)) {
                broken = true;
                break;
            }
            watchBody_(handler, post);
            return;
        }
    } else if (events & EventHandler::Timeout) {
        broken = true;
    }
    if (broken) {
        breakOff_(inet);
    } else if (failure) {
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

// A client that breaks off its body (closes, stalls past its deadline or fails) costs a log line a minute
// for all of them, not one each: a few addresses could otherwise write gigabytes of it a day.
void HttpConnector::breakOff_(InetAddress *) {
    int64_t broken;
    if (primary_->broken_.add(broken))
        Error::error("%lld connection(s) at port %d were closed with their request body incomplete (peer closed "
                     "connection, read timed out or network error) since the last report\n",
                     (long long)broken, port_);
}

/* ------------------------------------------------------------ response */

void HttpConnector::sendResponse_(EventHandler *handler, int events) {
    auto *inet = static_cast<InetAddress *>(handler->getData());
    HttpConnector *C = inet->getConnector();
    C->guard_(inet, "_sendResponse", [&] { C->writeResponse_(handler, inet, events); });
}

void HttpConnector::writeResponse_(EventHandler *handler, InetAddress *inet, int events) {
    HttpRequest *request = requestOf_(inet);
    if (events & EventHandler::Write) {
        OutputStream &out = inet->getOutputStream();
        if (out.flush() >= 0) {
            if (out.buffered() == 0) {
                endResponse_(handler, inet);
                return;
            }
            awaitReader_(handler, inet);
            return;
        }
        int64_t cut;
        if (primary_->cutOff_.add(cut)) {
            char spent[32];
            Error::error("[client %s] could not send full response -- connection was closed (\"%s %s %s\" request "
                         "handled in %s); %lld answer(s) at port %d cut off since the last report\n",
                         inet->getRemoteHostAddress(), request->getMethod(), request->getRequestURI(),
                         request->getProtocol(), elapsed(request, spent), (long long)cut, port_);
        }
    } else if ((events & EventHandler::Timeout) && inet->getDeadline() > now()) {
        awaitReader_(handler, inet); // a look at what the client took meanwhile
        return;
    } else if (events & EventHandler::Timeout) {
        int64_t cut;
        if (primary_->cutOff_.add(cut))
            Error::error("[client %s] could not send a full response -- write timed out; %lld answer(s) at port %d cut "
                         "off since the last report\n",
                         inet->getRemoteHostAddress(), (long long)cut, port_);
    } else if (events & EventHandler::Stop) {
        Error::warn("[client %s] cancel the request -- the server is being stopped\n", inet->getRemoteHostAddress());
    } else {
        Error::error("Unexpected event [%d] received in _sendResponse\n", events);
    }
    request->end();
    close_(inet, true);
}

// The client's progress is what left the socket: the bytes written less those it has not acknowledged.
// The first look only notes it, since the first write goes into an empty socket buffer whoever reads.
void HttpConnector::awaitReader_(EventHandler *handler, InetAddress *inet) {
    long unacknowledged = Net::unacknowledged(inet->getSocket());
    int64_t taken = unacknowledged < 0 ? 0 : inet->getOutputStream().getBytesWritten() - unacknowledged;
    int64_t moved = 0;
    bool first = false;
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(inet);
        if (found == connections_.end())
            return;
        int64_t &last = found->second.taken;
        first = last < 0;
        if (!first && taken > last)
            moved = taken - last;
        last = std::max(last, std::max<int64_t>(taken, 0));
    }
    if (first || moved > 0)
        inet->setDeadline(now() + WriteTimeout);
    await_(inet, ConnectionTable::State::Unread, moved);
    handler->setTimeout(std::max<int64_t>(1, std::min<int64_t>(ReadTick, inet->getDeadline() - now())));
    if (!watch_(handler, EventHandler::Write))
        sendError_(inet, 500, "Could not register with Reactor");
}

void HttpConnector::endResponse_(EventHandler *handler, InetAddress *inet) {
    HttpResponse *response = responseOf_(inet);
    bool aborted = response && response->isAborted();
    if (endExchange_(inet))
        keep_(handler, inet);
    else if (aborted)
        close_(inet, true); // a reset: even a body without length or chunks cannot pass for whole
    else if (takeBodyUnread_(inet))
        linger_(inet); // the refused body may still come: dropped, not answered with a reset
    else
        close_(inet, false);
}

bool HttpConnector::endExchange_(InetAddress *inet) {
    HttpRequest *request = requestOf_(inet);
    HttpResponse *response = responseOf_(inet);
    Context *context = response->getContext();
    if (response->isAborted()) {
        char spent[32];
        Error::error("[client %s] response cut off after %lld bytes -- the request failed after part of its "
                     "body was sent (\"%s %s %s\" request handled in %s)\n",
                     inet->getRemoteHostAddress(), (long long)response->getBytesWritten(), request->getMethod(),
                     request->getRequestURI(), request->getProtocol(), elapsed(request, spent));
        endRequest_(inet);
        return false;
    }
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
    const bool keep = response->getKeepAlive();
    endRequest_(inet);
    if (!keep)
        return false;
    inet->release();
    // Idle until the next head starts, which then has its own deadline.
    inet->setDeadline(0);
    return true;
}

void HttpConnector::keep_(EventHandler *handler, InetAddress *inet) {
    await_(inet, ConnectionTable::State::Idle);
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

/* ------------------------------------- deadlines, errors and the drain */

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

void HttpConnector::sendError_(InetAddress *inet, int status, const char *format, ...) {
    char message[1024] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(message, sizeof message, format, ap);
        va_end(ap);
    }
    sendErrorPage_(inet, status, message, true);
}

void HttpConnector::sendErrorPage_(InetAddress *inet, int status, const char *message, bool report, bool linger,
                                   int retryAfter) {
    const char *reason = HttpResponse::status(status);
    char date[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    OutputStream &out = inet->getOutputStream();
    out.setResponse(nullptr); // the page is written as it is: nothing to commit
    out.clear();
    char retry[32] = "";
    if (retryAfter > 0)
        snprintf(retry, sizeof retry, "Retry-After: %d\r\n", retryAfter);
    out.print("HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\nServer: Vrel/%s\r\n%sContent-Type: text/html\r\n\r\n"
              "<html>\r\n<head><title>%d %s</title></head>\r\n<body bgcolor=\"white\">\r\n<h2>%s</h2>%s\r\n"
              "<hr>Vrel/%s\r\n</body>\r\n</html>\r\n",
              status, reason, date, Container::Version, retry, status, reason, reason, message, Container::Version);
    bool sent = out.flush() >= 0 && out.buffered() == 0;
    HttpRequest *request = requestOf_(inet);
    // A head or body refused is the client's doing, counted in a line a minute; a fault of the server's
    // own is written each time.
    CountedLog *kind = report ? primary_->refusalLog_(status) : nullptr;
    if (request) {
        if (report) {
            char spent[32];
            CountedLog::log(kind, "[client %s] HTTP %d %s %s -- \"%s %s %s\" request handled in %s\n",
                            inet->getRemoteHostAddress(), status, reason, message, request->getMethod(),
                            request->getRequestURI(), request->getProtocol(), elapsed(request, spent));
        }
        endRequest_(inet);
    } else if (report) {
        CountedLog::log(kind, "[client %s] HTTP %d %s %s\n", inet->getRemoteHostAddress(), status, reason, message);
    }
    if (sent && linger)
        linger_(inet);
    else
        close_(inet, false);
}

// The client may still be sending what the refused request carried. Closing with unread bytes would
// reset the connection, and a reset can destroy the answer before the client has read it; so the
// sending side is shut and whatever arrives is dropped until the client closes, LingerTimeout at most.
void HttpConnector::linger_(InetAddress *inet) {
    Reactor *reactor = reactor_;
    endRequest_(inet); // the arena goes with the output side: nothing may refer to its request after
    inet->shutdownOutput();
    EventHandler *handler = reactor->createHandler(inet->getSocket());
    if (!handler) {
        close_(inet, false);
        return;
    }
    await_(inet, ConnectionTable::State::Linger);
    inet->setDeadline(now() + LingerTimeout);
    handler->setData(inet);
    handler->setHandler(drain_);
    handler->setTimeout(LingerTimeout);
    if (!watch_(handler, EventHandler::Read))
        close_(inet, false);
}

void HttpConnector::drain_(EventHandler *handler, int events) {
    auto *inet = static_cast<InetAddress *>(handler->getData());
    HttpConnector *C = inet->getConnector();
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

} // namespace vrel
