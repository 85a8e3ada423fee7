#pragma once
// One HTTP or HTTPS listener: the road of every request. On a reactor thread it accepts connections,
// completes TLS handshakes, reads request heads and bodies, maps each request to a context and hands it
// to a processor thread; the processor runs the context's filters and servlet and gives the connection
// back through the response pipe; the reactor writes the response, logs the access line and keeps the
// connection for the next request or closes it. Errors before a servlet runs get a fixed error page.
// The service starts and stops the connectors of a server.
//
// So that more than one core reads and writes, a connector runs eventLoops loops: its own on the main
// reactor, and each other one a connector object of its own (same settings, same processor pool, the same
// TLS ticket keys and session cache) with its own listener on the same port, its own reactor on its own
// thread, its own response pipe and its own connections. The kernel spreads new connections over the
// listeners; a connection stays on the loop that accepted it.
//
// A servlet that waits on nothing but memory and local files (Wrapper::runsOnLoop, the default servlet's
// static files and server pages among them) runs on the loop that read its request, when nothing before it can wait
// either: no login, no session, no filter of a program's own. One that waits only now and then
// (Wrapper::triesLoop, the agents' report collector) runs there behind a Basic login too: the login of
// its head is taken on the loop when the realm verified it a short while ago, the body is read there,
// and the servlet moves the request to a processor itself (HttpRequest::moveOffLoop) before it would
// wait; any other login is checked on a processor as always.
//
// A processor that has made a keep-alive answer writes it itself and, while no other request waits for a
// processor, reads and runs the connection's next request too when it comes within KeepWait: a busy kept
// connection then costs no hand-off between threads per request. The processor that lets a checked head
// pass reads its body too while it comes without a pause. Only what needs the loop (a write that must
// wait, a body that stalls or was not checked, an error page, an idle connection) goes back through the
// response pipe.
//
// One class in five files: HttpConnector.cpp (settings, loops, listeners, the table of open connections),
// HttpConnectorAccept.cpp (accepting connections), HttpConnectorLoop.cpp (the loop's state machine of a
// connection: handshake, head, body, writes, drain), HttpConnectorProcessors.cpp (run on a processor or
// the loop, continue on the processor, hand back) and HttpConnectorGiveWay.cpp (the connections' places in
// the table and the bodies' in the budget, and who gives way).
#include <atomic>
#include <functional>
#include <memory>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "container/BodyBudget.hpp"
#include "container/ConnectionTable.hpp"
#include "http/CountedLog.hpp"
#include "http/RequestContext.hpp"
#include "ssl/SSLConnection.hpp"

namespace vrel {

class Dispatcher;
class Engine;
class EventHandler;
class HttpRequest;
class HttpResponse;
class HttpStore;
struct HttpLexerState;
class InetAddress;
class Reactor;
class ServerSocket;
class Timer;

class HttpConnector final : public SSLServer,
                            public RequestConnector,
                            private ConnectionTable::Owner,
                            private BodyBudget::Owner {
public:
    static constexpr const char *DefaultCiphers =
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
        "TLS_AES_256_GCM_SHA384:!aNULL:!eNULL:!LOW:!EXP:!RC4:!3DES:!MD5:!PSK:!SRP:!DSS:!SHA1:!SSLv3:"
        "@SECLEVEL=2:@STRENGTH";
    /** Milliseconds: one wait of a TLS handshake, and the whole handshake from the accept on. */
    static constexpr int HandshakeTimeout = 3000;
    /** Milliseconds: one wait of a response write; an idle kept connection. */
    static constexpr int WriteTimeout = 15000;
    /** Milliseconds between two looks at how much of an answer that waits its client has taken: what
     *  the socket holds goes on moving with no writable event, and a client that reads is progress. */
    static constexpr int ReadTick = 1000;
    static constexpr int KeepAliveTimeout = 15000;
    /** The head buffer of a connection; a longer head is refused with 413. */
    static constexpr int HeadMax = 8192;
    /**
     * Bytes per second a request body must keep up over its last connectionTimeout: its deadline,
     * connectionTimeout after its head, moves on by a second for every MinBodyRate bytes that arrive, but
     * never to more than connectionTimeout ahead, so bytes sent early buy no time beyond that window.
     */
    static constexpr int MinBodyRate = 1024;
    /** Descriptors below the limit that connections never take: files, logs and the database keep them. */
    static constexpr int DescriptorReserve = 32;
    /** Milliseconds the listener is not watched after accept ran out of descriptors. */
    static constexpr int AcceptPause = 1000;
    /** Milliseconds between two reports of a failed accept: a server that hovers at its descriptor limit
     *  accepts and fails in turn, and would otherwise log every pause. */
    static constexpr int AcceptReportInterval = 60000;
    /** One address holds at most this share of the connections' descriptors (less when
     *  maxConnectionsPerAddress says so), so that a few addresses never hold them all. */
    static constexpr int AddressShare = 8;
    /**
     * Connections that wait on their client (a TLS handshake, a head, a body, an answer the client does
     * not read) or are idle between requests cost the server nothing but a descriptor, and so are what a
     * client holds the connections with. Of the connections one address may hold, at most half wait on
     * their client (idle ones aside: a busy client's new connections all shake hands at once); and all
     * together, idle ones included, take all but this share of the connections' descriptors, which stays
     * for connections that are served. Past either, one gives way to the new one (see ConnectionTable).
     */
    static constexpr int WaitingShare = 8;
    /** Requests waiting for a processor take at most this share of the connections' descriptors, and one
     *  address at most a QueueAddressShare part of those (none where no connector caps an address's
     *  connections: the operator lets one address hold them all, a proxy say); past either a request is
     *  answered 503 at once. A crowd of one busy client waits for the processors as long as it leaves half
     *  the descriptors to the others. */
    static constexpr int QueueShare = 2;
    static constexpr int QueueAddressShare = 16;
    /** Milliseconds accepting pauses while another loop closes a connection that gave way for this one. */
    static constexpr int GiveWayPause = 20;
    /** Seconds a client is asked to wait (Retry-After) when the server stops before its request's body
     *  has all come: it is answered 503, never a success for what the server did not take. */
    static constexpr int StopRetryAfter = 5;
    /** Milliseconds a new connection on a descriptor the reactor cannot watch waits for one that another
     *  loop closes for it. */
    static constexpr int ParkWait = 2000;
    /** Milliseconds an early error page waits for the client to close, dropping what it still sends. */
    static constexpr int LingerTimeout = 2000;
    /** Microseconds a processor that wrote a keep-alive answer waits for the connection's next head
     *  before it gives the connection back to its loop, in slices between which it looks whether work
     *  waits for want of a free processor. */
    static constexpr int KeepWait = 2000;
    static constexpr int KeepWaitSlice = 1000;
    /** The buffers of all request bodies still coming take at most this many contentLengthBufferLimits of
     *  memory together; past it, a body goes on in its temporary file. */
    static constexpr int WaitingBuffers = 128;

    HttpConnector();
    ~HttpConnector() override;

    /** Listens, makes the processor pool and the response pipe; on the main thread before the reactor runs.
     *  The same as prepare() then run(). */
    void start();
    /** Everything start does but running the loops beside the main reactor: their reactors, listeners and
     *  pipes are made, nothing is accepted yet. */
    void prepare();
    /** One table of connections for the connectors, prepared and not yet run: the descriptors the server
     *  holds for itself are counted once all of them have made their reactors, listeners and pipes, and
     *  any connector's waiting connections may give way for another's. */
    static void account(const std::vector<HttpConnector *> &connectors);
    /** Runs the loops that prepare made (accounted alone, unless account counted it with others). A service
     *  prepares every connector before it runs any, so no loop accepts (and takes descriptors) while
     *  another connector still makes its reactors. */
    void run();
    /** Closes the listening socket: no more connections. Part of stop, which the service runs for
     *  every connector first, so no connector accepts while another drains. */
    void stopAccepting();
    /** Reactor thread: stops accepting, lets the processors finish their requests, then closes every
     *  connection still open and the pipe. */
    void stop();

    Engine *getEngine() const noexcept { return engine_; }
    void setEngine(Engine *engine) noexcept { engine_ = engine; }
    int getPort() const noexcept { return port_; }
    void setPort(int port);
    int getIPVersion() const noexcept { return ipVersion_; }
    void setIPVersion(int version) noexcept { ipVersion_ = version; }
    /** Null for every address; "*" also means every address. */
    const char *getBindAddress() const noexcept { return bindAddress_.empty() ? nullptr : bindAddress_.c_str(); }
    void setBindAddress(const char *address);
    bool getEnableLookups() const noexcept { return enableLookups_; }
    void setEnableLookups(bool on) noexcept { enableLookups_ = on; }
    /** Loops that accept, read and write, each on a thread of its own but the first (on the main
     *  reactor); 0 (the default) means one per core. */
    int getEventLoops() const noexcept { return eventLoops_; }
    void setEventLoops(int loops);
    int getProcessorThreads() const noexcept { return processorThreads_; }
    void setProcessorThreads(int processors);
    /** Seconds an idle processor thread waits for work. */
    int getProcessorTimeout() const noexcept { return processorTimeout_; }
    void setProcessorTimeout(int timeout);
    /** Seconds; kept in milliseconds. */
    int getConnectionTimeout() const noexcept { return connectionTimeout_ / 1000; }
    void setConnectionTimeout(int seconds);
    /** Seconds a new connection may stay silent: one that has sent no byte of its first head by then is
     *  answered 408 (the head itself still has connectionTimeout). 0, or not below connectionTimeout:
     *  connectionTimeout alone. Kept in milliseconds. */
    int getFirstByteTimeout() const noexcept { return firstByteTimeout_ / 1000; }
    void setFirstByteTimeout(int seconds);
    /** Connections one client address may hold open on this connector (all its loops), never more than an
     *  AddressShare part of the connections' descriptors; one more is closed at once. Of them at most
     *  half wait on their client. 0: no cap on either. */
    int getMaxConnectionsPerAddress() const noexcept { return maxConnectionsPerAddress_; }
    void setMaxConnectionsPerAddress(int connections);
    int getRedirectPort() const noexcept override { return redirectPort_; }
    void setRedirectPort(int redirectPort);
    const char *getProxyScheme() const noexcept override { return text(proxyScheme_); }
    void setProxyScheme(const char *scheme);
    const char *getProxyName() const noexcept { return text(proxyName_); }
    void setProxyName(const char *name);
    int getProxyPort() const noexcept { return proxyPort_; }
    void setProxyPort(int proxyPort);
    int64_t getContentLengthLimit() const noexcept override { return contentLengthLimit_; }
    void setContentLengthLimit(int64_t limit);
    int64_t getContentLengthBufferLimit() const noexcept { return contentLengthBufferLimit_; }
    void setContentLengthBufferLimit(int64_t limit);
    /** Bytes that request bodies may hold in temporary files at once, all connections of the process
     *  together; a body that would pass it is answered 503. 0: no bound. */
    int64_t getContentLengthSpoolLimit() const noexcept { return contentLengthSpoolLimit_; }
    void setContentLengthSpoolLimit(int64_t limit);
    const char *getScheme() const noexcept override { return secure_ ? "https" : "http"; }
    bool getSecure() const noexcept { return secure_; }
    void setSecure(bool secure) noexcept { secure_ = secure; }
    const char *getCiphers() const override { return ciphers_.c_str(); }
    void setCiphers(const char *ciphers);
    /** A TLS version range in the TLSVersion syntax. */
    void setTLSVersion(const char *versions);
    int getMinTLSVersion() const override { return minTLSVersion_; }
    int getMaxTLSVersion() const override { return maxTLSVersion_; }
    /** Session resumption (tickets and the session cache) on a secure connector; on by default. */
    bool getResumption() const override { return tlsResumption_; }
    void setTLSResumption(bool on) noexcept { tlsResumption_ = on; }

    /** Server-name selection of a TLS handshake: the engine's hosts. */
    bool findHost(const char *name, SSLServer::Host &host) const override;
    SSLServer::Host getDefaultHost() const override;

    /** Connections open now (accepted and not yet closed), on every loop. */
    size_t connectionCount();
    /** What request bodies hold now, every connector of the process together: the bytes of the buffers
     *  of bodies still coming, and the bytes in temporary files. Both are 0 once every connector has
     *  stopped. */
    struct BodyTotals {
        int64_t waiting = 0;
        int64_t spooled = 0;
    };
    static BodyTotals bodyTotals() noexcept;

    /**
     * A test seam: called on the thread that runs it as each step of a connection begins, with the step's
     * name ("_readRequest", "_handlePostData", "_sendResponse", ...). A probe that raises shows that a
     * step's fault closes that connection alone. Set before start; null (the default) for none.
     */
    using Probe = std::function<void(const char *step, InetAddress *connection)>;
    void setProbe(Probe probe) { probe_ = std::move(probe); }

    /** How a processor wakes its loop through the response pipe: write(2). Tests put a failing one here, since a
     *  pipe whose reader is this very process cannot be made to fail otherwise. */
    static inline ssize_t (*PipeWrite)(int fd, const void *data, size_t length) = ::write;

private:
    struct Exchange;
    /** Whose a connection is after a helper that may close it or give it to another thread. Kept: still
     *  the caller's, who goes on with it; Back: still the caller's, who hands it back to its loop (what the
     *  loop is to do is set); Gone: closed and freed, or in other hands already: the caller touches it no
     *  more, not even to hand it back. */
    enum class Held : uint8_t { Kept, Back, Gone };
    /** What became of a step run under guard_: Through, it ran to its end (what it did with the connection
     *  is its own to say); Closed, it raised, and the connection is closed and freed. */
    enum class Ran : uint8_t { Through, Closed };
    static const char *text(const std::string &s) noexcept { return s.empty() ? nullptr : s.c_str(); }

    // The connector (HttpConnector.cpp): its loops, listeners and table of open connections; accept
    // (HttpConnectorAccept.cpp).

    /** A loop beside this one: a copy of the settings, on a reactor of its own. */
    std::unique_ptr<HttpConnector> makeLoop_();
    /** Makes the response pipe and watches it and the listener on reactor_. */
    void open_();
    /** After the loop has stopped and the processors are done: writes what they finished, closes every
     *  connection still open, the pipe and the listener. */
    void finish_();
    /** Ends the loops' threads (after stopAccepting); their state is then the caller's. */
    void joinLoops_() noexcept;
    void stopAcceptingHere_();
    // The reactor's callbacks here and in the other two files; each runs its step under guard_.
    static void doAccept_(EventHandler *handler, int events);
    static void resumeAccepting_(Timer *timer);
    void watchListener_();
    void acceptAll_();
    /** Sets up an accepted connection; false when it cannot be watched (accept no more for now). A plain
     *  connection's handler comes back in readNow, to read its head at once. */
    bool admit_(InetAddress *inet, EventHandler *&readNow);
    void pauseAccepting_(int error, int pause = AcceptPause, bool report = true);
    /** Enters an accepted connection in the table and takes it into connections_; false (reported once an
     *  interval, the connection closed) past its address's cap. */
    bool enter_(std::unique_ptr<InetAddress> &accepted);
    /** Loop thread: what the connection does now (ConnectionTable::State), after moving bytes of its body
     *  or answer while it waited in the state it had; one of this loop that must give way for it is closed.
     *  Any thread for Serving, which names none. */
    void await_(InetAddress *inet, ConnectionTable::State state, int64_t moved = 0);
    /** Loop thread: a request waits for a processor; false past the queue's bounds. */
    bool queue_(InetAddress *inet);
    /** What giveWay_ did: nothing could give way, a connection of this loop was closed, or one of another
     *  loop (of any connector) was named, which that loop closes soon. */
    enum class GaveWay { None, Here, Elsewhere };
    /** Loop thread: a connection gives way for a new one; retry: for the one accept could not take, once
     *  more (one named elsewhere for it before is awaited). */
    GaveWay giveWay_(bool retry = false) noexcept;
    /** Loop thread: closes the connection the table named, as its own time-out would, but at once. */
    void yield_(const ConnectionTable::Victim &victim) noexcept;
    /** Under the table's lock, from any loop: a connection of this loop is to give way. */
    void giveWayLater(void *connection, uint64_t serial) noexcept override;
    /** Loop thread: closes the connections other loops named, those still named. */
    void yieldMarked_() noexcept;
    /** Ends a connection's request and body store, if any, and resets it. */
    void drop_(InetAddress *inet);
    /** The budget of the request bodies of the connectors accounted together, made by account(). */
    static void makeBudget_(const std::vector<HttpConnector *> &connectors);
    /** Counts the store of the connection's body in the budget, under its client's address. */
    void openAccount_(InetAddress *inet, HttpStore *store);
    /** Notes a connection of this loop named to give way in list and wakes the loop when it must. */
    void noteNamed_(std::vector<std::pair<InetAddress *, uint64_t>> &list, InetAddress *inet, uint64_t serial) noexcept;
    /** Under the budget's lock, from any loop: a body of this loop is to give way. */
    void dropBody(void *connection, uint64_t serial) noexcept override;
    /** Loop thread: closes the connections whose bodies the budget named, those that still wait for them. */
    void dropBodies_() noexcept;
    /** Whether the budget named the store's body to give way. */
    bool bodyNamed_(HttpStore *store) const noexcept;
    /** Loop thread: closes a connection whose body gave way for others' room, counted in its line a minute. */
    void dropBody_(InetAddress *inet) noexcept;
    /** On the thread that holds the connection: bytes of its body received, counted in the table. */
    void progress_(InetAddress *inet, int64_t bytes);
    /** The answer to a head or a body refused, counted in its kind's line a minute (a refusal for want of
     *  room in the temporary files in its own). */
    void refuse_(InetAddress *inet, int status, const char *message);
    /** A body answered 503 for want of room in the temporary files: counted, reported once a minute. */
    void countUnspooled_();
    /** Counts a request body that its client broke off (closed, stalled or failed), reported once an interval. */
    void breakOff_(InetAddress *inet);
    /** How long a new connection that has sent nothing may wait for its first byte, in ms. */
    int firstByteWait_() const noexcept;
    /** Runs one step of a connection; whatever it raises is logged and closes that connection alone. */
    template <class Step>
    Ran guard_(InetAddress *inet, const char *where, Step &&step) noexcept;
    void fail_(InetAddress *inet, const char *where) noexcept;
    bool watch_(EventHandler *handler, int events);
    void close_(InetAddress *inet, bool abort);
    void setPendingStore_(InetAddress *inet, HttpStore *store);
    /** The request a connection serves now, and its response; null between requests. */
    HttpRequest *requestOf_(InetAddress *inet);
    HttpResponse *responseOf_(InetAddress *inet);
    void setExchange_(InetAddress *inet, HttpRequest *request, HttpResponse *response);
    /** Ends the connection's request, if it has one, and takes it and its response out of the exchange:
     *  a request ends once, and nothing (a stop, a failing step) reaches it after its arena is emptied. */
    void endRequest_(InetAddress *inet) noexcept;

    // The loop's state machine of a connection (HttpConnectorLoop.cpp): handshake, head, body, writes,
    // early error page and drain.

    struct PostData;
    static void handlePendingSSLAccept_(EventHandler *handler, int events);
    static void readRequest_(EventHandler *handler, int events);
    static void handlePostData_(EventHandler *handler, int events);
    static void sendResponse_(EventHandler *handler, int events);
    static void drain_(EventHandler *handler, int events);
    void handshake_(EventHandler *handler, InetAddress *inet, int events);
    void beginHead_(EventHandler *handler, InetAddress *inet);
    void readHead_(EventHandler *handler, InetAddress *inet, int events);
    void parseRequest_(EventHandler *handler, InetAddress *inet, char *head, int length);
    /** Parses and maps a head; false with the error page's status and message in state. */
    bool parseHead_(InetAddress *inet, char *head, int length, HttpLexerState &state);
    /** The store for a body that a head announced, with the connector's bounds; null (reported) when it
     *  cannot be made. */
    HttpStore *makeStore_(InetAddress *inet, int contentKind, bool chunked, int64_t contentLength);
    /** Whether anything will read the request's body: not when its servlet reads none and nothing before
     *  the servlet (a login, a CSRF check, a session, a filter of its own) may. */
    bool readsBody_(InetAddress *inet);
    /** A body of a kind its servlet never takes (Wrapper::takesBody): true with 415 and its message in
     *  state, so that nothing of it is read, stored or inflated. */
    bool refusesBody_(InetAddress *inet, HttpLexerState &state);
    /** Starts reading a body that parseHead_ announced. */
    void beginBody_(EventHandler *handler, InetAddress *inet, int contentKind, bool chunked, int64_t contentLength);
    /** Goes on reading a body whose store is made (by beginBody_ or a processor that began it): at once,
     *  or (not now) once the client sends more. */
    void readBodyWith_(EventHandler *handler, InetAddress *inet, HttpStore *store, bool now = true);
    void watchBody_(EventHandler *handler, PostData *post);
    void readBody_(EventHandler *handler, PostData *post, int events);
    /** What one pass of reading a body gave; Broken: the client closed or the read failed. */
    enum class BodyRead { Complete, Waiting, Refused, Failed, Broken };
    BodyRead pumpBody_(InetAddress *inet, HttpStore *store, int &status, const char *&message);
    static BodyRead bodyRefusal_(HttpStore *store, int &status, const char *&message);
    /** On the thread that runs the request: answers a body refused when it was inflated; false when the
     *  request's body was not refused. */
    bool refusedBody_(HttpRequest *request, HttpResponse *response);
    void refuseBody_(EventHandler *handler, PostData *post, int status, const char *message);
    void writeResponse_(EventHandler *handler, InetAddress *inet, int events);
    /** The answer waits for its client to take it: what the client took since the last look is its
     *  progress, and WriteTimeout without any closes it. */
    void awaitReader_(EventHandler *handler, InetAddress *inet);
    void endResponse_(EventHandler *handler, InetAddress *inet);
    /** Logs the access line and ends the request; true when the connection is kept, with its exchange
     *  and arena released for the next request. */
    bool endExchange_(InetAddress *inet);
    /** A kept connection waits for its next head on the loop. */
    void keep_(EventHandler *handler, InetAddress *inet);
    /** Arms the handler's time-out with what is left of the connection's deadline, at most limit ms; false when it has passed. */
    static bool armDeadline_(EventHandler *handler, InetAddress *inet, long limit);
    void cancel_(EventHandler *handler, InetAddress *inet, const char *where, int events);
    void sendError_(InetAddress *inet, int status, const char *format, ...) __attribute__((format(printf, 4, 5)));
    /** The early error page; report logs it, as every one but the 408s of heads is. Without linger the
     *  connection closes at once, its descriptor free for another. */
    void sendErrorPage_(InetAddress *inet, int status, const char *message, bool report, bool linger = true,
                        int retryAfter = 0);
    void linger_(InetAddress *inet);
    void drainInput_(EventHandler *handler, InetAddress *inet, int events);

    // The hand-off to the processors and back (HttpConnectorProcessors.cpp).

    void dispatch_(InetAddress *inet);
    /** Whether the request's servlet and everything before it may run on the loop that read it. */
    bool runsOnLoop_(InetAddress *inet);
    /** Whether the request's servlet takes the loop when it can (Wrapper::triesLoop) and nothing before
     *  it but the login can wait. */
    bool triesLoop_(InetAddress *inet);
    /** For a servlet that tries the loop: the head's login on the loop. Gone when the loop went on with
     *  the request (its body read here, or the refusal written); Kept when a processor must check it. */
    Held checkHeadHere_(EventHandler *handler, InetAddress *inet, const HttpLexerState &state);
    /** Runs the request on the loop and writes its answer, as a processor's hand-back would; a request
     *  that its servlet moves off the loop goes to a processor instead. */
    void serveHere_(EventHandler *handler, InetAddress *inet);
    void process_(InetAddress *inet);
    /** Runs the connection's request and makes its answer, on a processor or, with onLoop, on its loop
     *  without waiting for the socket. */
    void run_(InetAddress *inet, bool onLoop) { run_(inet, onLoop, false); }
    /** With head, only the authentication of a head whose body is unread; true when it was answered. */
    bool run_(InetAddress *inet, bool onLoop, bool head);
    /** Whether a request's head is authenticated on a processor before its body is read. */
    bool checksHead_(InetAddress *inet);
    /** On a processor, for Next::Check: the head's check, then the body here or the connection back to
     *  its loop, to read the body or to write the refusal. Kept when the request is ready to run here;
     *  Gone once the connection is back with its loop or closed. */
    Held checkHead_(InetAddress *inet);
    /** On a processor, after the head passed: reads the body when it comes within KeepWait. Kept when the
     *  request is ready to run; Back when the loop is to go on (Next set); Gone when it closed the
     *  connection (a body broken off, a step that raised). */
    Held bodyHere_(InetAddress *inet, int contentKind, bool chunked, int64_t contentLength);
    /** Takes a pending Check off the exchange, with what its head asks for. */
    bool takeCheck_(InetAddress *inet, int &contentKind, bool &chunked, int64_t &contentLength);
    bool takeBodyUnread_(InetAddress *inet);
    /** After run_: writes a keep-alive answer, ends the exchange and takes the next head when it comes
     *  soon. Kept when a next request is ready to run here; Gone once the connection is back with its
     *  loop or closed. */
    Held continueHere_(InetAddress *inet);
    /** A processor gives a finished connection back to its loop. */
    void handBack_(InetAddress *inet);
    std::vector<InetAddress *> takeFinished_();
    static void processResponse_(EventHandler *handler, int events);
    /** What the loop does with a connection handed back to it (see Exchange::next). */
    void resume_(EventHandler *handler, InetAddress *inet);
    /** What a processor asks of the loop when it hands a connection back; Check, what the loop asks of a
     *  processor: authenticate the head of a request whose body is still unread (then Body or Write);
     *  MoreBody: read the rest of a body that a processor began into the store it made. */
    enum class Next : uint8_t { Write, Keep, Refuse, Body, Check, MoreBody };
    void setNext_(InetAddress *inet, Next next, const HttpLexerState *state = nullptr);

    int port_ = 8080;
    bool secure_ = false;
    int ipVersion_ = 4;
    std::string bindAddress_;
    int proxyPort_ = 0;
    std::string proxyName_;
    std::string proxyScheme_;
    int redirectPort_ = 0;
    bool enableLookups_ = false;
    int processorThreads_ = 128;
    int processorTimeout_ = 30;
    int connectionTimeout_ = 30000;
    int firstByteTimeout_ = 5000;
    int maxConnectionsPerAddress_ = 1024;
    // Accepted descriptors from here on are closed at once and accepting pauses: the descriptors above
    // stay for files, logs and the database (and the reactor watches none beyond Concurrency).
    int descriptorCeiling_ = 0;
    // Who holds the connections of every loop of every connector accounted together, and who gives way
    // (the primary's); this loop's place in it.
    std::shared_ptr<ConnectionTable> table_;
    // What the request bodies of the same connectors hold, by address, and which gives way (the primary's).
    std::shared_ptr<BodyBudget> budget_;
    int loopIndex_ = 0;
    int64_t contentLengthLimit_ = 51200000;
    int64_t contentLengthBufferLimit_ = 32768;
    int64_t contentLengthSpoolLimit_ = 1073741824;
    std::string ciphers_ = DefaultCiphers;
    int minTLSVersion_ = 0x0303;
    int maxTLSVersion_ = 0;
    bool tlsResumption_ = true;
    int eventLoops_ = 0;
    Engine *engine_ = nullptr;
    std::unique_ptr<Dispatcher> dispatcher_; // the primary's: every loop hands its requests to it
    HttpConnector *primary_ = this;          // the connector the loops were made from
    Reactor *reactor_ = nullptr;             // where this loop's descriptors are watched
    std::vector<std::unique_ptr<HttpConnector>> loops_; // the primary's other loops
    std::thread thread_;                     // a loop's thread, which runs its reactor
    std::unique_ptr<ServerSocket> serverSocket_;
    EventHandler *acceptHandler_ = nullptr;
    EventHandler *responseHandler_ = nullptr;
    // The timer that watches the listener again after a pause, or -1.
    int acceptTimer_ = -1;
    // The loop that reported a failed accept, until that loop accepts again: the failure is reported
    // once for all the loops, since other loops' accepts succeed and fail in between as descriptors
    // come and go (the primary's, for every loop).
    std::atomic<HttpConnector *> acceptFailing_{nullptr};
    // When the last failed accept was reported (monotonic ms, the primary's), 0 before the first.
    std::atomic<int64_t> acceptReported_{0};
    // Events counted and reported once a CountedLog::Interval (the primary's, for every loop).
    CountedLog silent_;  // new connections answered 408 for sending nothing
    CountedLog partial_; // connections answered 408 for a head still incomplete at its deadline
    CountedLog crowded_; // connections refused past the per-address cap
    CountedLog givenWay_; // connections waiting for a head closed for a new one
    CountedLog yielded_;  // idle connections, and those waiting for a body or a read of their answer, closed for new ones
    CountedLog broken_;   // request bodies that their clients broke off
    CountedLog unqueued_; // requests answered 503 past the bounds of those waiting for a processor
    CountedLog unspooled_; // request bodies answered 503 for want of room in the temporary files
    CountedLog dropped_;   // request bodies not moving closed for others' room
    CountedLog cutOff_;   // answers whose clients closed, or took none of them for WriteTimeout, before they were sent
    CountedLog oversized_; // heads past HeadMax
    CountedLog late_;      // heads still incomplete when a read came after their deadline
    CountedLog unheard_;   // clients gone before their 100 Continue
    // Early error pages that a client causes at will, by status: a head or a body refused (4xx, 501, 505)
    // on the loop, and a body refused when a processor inflated it.
    CountedLog refused_[106];
    CountedLog inflated_[106];
    /** The line a minute of an early error page's status, or of a body's refused when it was inflated;
     *  null for a fault of the server's own (500), which is written each time. */
    CountedLog *refusalLog_(int status, bool inflated = false) noexcept;
    // Set when the connector stops: processors then hand every connection back after its answer.
    std::atomic<bool> stopping_{false};
    Probe probe_;
    // A new connection waiting for a descriptor the reactor can watch, and until when (monotonic ms).
    std::unique_ptr<InetAddress> parked_;
    int64_t parkedUntil_ = 0;
    // The response pipe carries one byte whenever finished_ turns non-empty; the loop then takes the list.
    int pipe_[2] = {-1, -1};
    std::mutex finishedMutex_;
    std::vector<InetAddress *> finished_;
    // Connections of this loop that other loops named to give way, with their serials; the same pipe wakes
    // the loop for them.
    std::vector<std::pair<InetAddress *, uint64_t>> marked_;
    // Connections of this loop whose bodies the budget named to give way, with their accounts' serials.
    std::vector<std::pair<InetAddress *, uint64_t>> bodiesNamed_;
    // Every open connection with what is kept beside it: the request it serves with its response (both
    // in its arena, gone when the arena is cleared) and the body store it is filling, if any, so that
    // stop closes those that no one else would, ends their requests and removes their stores.
    struct Exchange {
        std::unique_ptr<InetAddress> connection; // owned from the accept to the close
        HttpRequest *request = nullptr;
        HttpResponse *response = nullptr;
        HttpStore *store = nullptr;
        // Set by a processor that hands the connection back: what the loop is to do with it, and for
        // Refuse and Body what the head it parsed asks for.
        Next next = Next::Write;
        int status = 0;
        int contentKind = 0;
        bool chunked = false;
        int64_t contentLength = 0;
        std::string message;
        // The answer to a head refused before its body was read: the connection is drained and closed
        // after it, since where the body ends is not known.
        bool bodyUnread = false;
        // Bytes of the answer its client had taken at the last look, -1 before the answer waited on it.
        int64_t taken = -1;
        // The loop waits in its reactor for the rest of the store's body: only then may it close the
        // connection for the budget.
        bool bodyWaits = false;
        // Its place in the primary's table, from the accept to the close.
        ConnectionTable::Entry slot;
    };
    std::mutex connectionsMutex_;
    std::unordered_map<InetAddress *, Exchange> connections_;
};

// Every step that the reactor runs for a connection runs here: a fault of one connection (a raise from
// the code of any layer below) closes that connection and is logged; it never reaches the loop, which
// goes on serving the others. A processor runs the steps it takes over from the loop here too. No step
// raises once it has handed its connection to a processor or closed it.
template <class Step>
HttpConnector::Ran HttpConnector::guard_(InetAddress *inet, const char *where, Step &&step) noexcept {
    try {
        if (probe_)
            probe_(where, inet);
        step();
        return Ran::Through;
    } catch (...) {
        fail_(inet, where);
        return Ran::Closed;
    }
}

} // namespace vrel
