#include "container/HttpConnector.hpp"

#include <cerrno>
#include <cstring>

#include "base/ContainerGlobals.hpp"
#include "base/Error.hpp"
#include "event/Reactor.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "net/InetAddress.hpp"
#include "net/ServerSocket.hpp"
#include "system/System.hpp"
#include "util/Time.hpp"

// Accepting connections: the listener's watch, the accept of every pending connection (and what gives way
// for one when descriptors run short), its first handler, and the pause when none can be taken.

namespace vrel {

namespace {

int64_t now() { return Time::monotonicMilli(); }

} // namespace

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

void HttpConnector::doAccept_(EventHandler *handler, int) { static_cast<HttpConnector *>(handler->getData())->acceptAll_(); }

void HttpConnector::acceptAll_() {
    for (;;) {
        if (!serverSocket_)
            return;
        std::unique_ptr<InetAddress> accepted;
        const bool parked = parked_ != nullptr;
        errno = 0;
        try {
            accepted = parked ? std::move(parked_) : serverSocket_->accept();
        } catch (...) {
            Caught c = Caught::current();
            Error::error("%s: %s raised in _doAccept\n", c.name, c.message);
            return;
        }
        if (!accepted) {
            int error = errno;
            // Out of descriptors: a connection that waits on its client, or is idle, gives its own (see
            // ConnectionTable), and the next one in the backlog is taken; one of another loop closes
            // there, and accepting waits for it a moment.
            GaveWay gave = error == EMFILE || error == ENFILE ? giveWay_(true) : GaveWay::None;
            if (gave == GaveWay::Here)
                continue;
            if (gave == GaveWay::Elsewhere)
                pauseAccepting_(error, GiveWayPause, false);
            else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                pauseAccepting_(error);
            return;
        }
        // Into the reserve: a connection that waits on its client, or is idle, gives way (see ConnectionTable),
        // and the new one takes its room, where the reactor can watch its descriptor (one of another loop
        // closes there at once: accepting waits for it a moment). A descriptor the reactor cannot watch
        // moves onto a lower one that is free, or that the one giving way frees; while one of another loop
        // is still to close, the new connection waits for it beside the listener (up to ParkWait ms).
        // Else it is closed at once, and accepting pauses as if descriptors had run out.
        bool wait = false;
        if (parked || accepted->getSocket() >= descriptorCeiling_) {
            const int watched = ContainerGlobals::Concurrency;
            bool watchable = watched <= 0 || accepted->getSocket() < watched || accepted->lowerSocket(watched);
            // A parked one had a connection named for it when it came: it asks again only for a descriptor.
            GaveWay gave = !parked ? giveWay_() : watchable ? GaveWay::Here : giveWay_(true);
            wait = gave == GaveWay::Elsewhere;
            if (!watchable && gave == GaveWay::Here)
                watchable = accepted->lowerSocket(watched);
            if (!watchable && gave == GaveWay::Elsewhere &&
                (!parked || Time::monotonicMilli() < parkedUntil_)) {
                if (!parked)
                    parkedUntil_ = Time::monotonicMilli() + ParkWait;
                parked_ = std::move(accepted);
                pauseAccepting_(EMFILE, GiveWayPause, false);
                return;
            }
            if (gave == GaveWay::None || !watchable) {
                InetAddress::abort(std::move(accepted));
                if (gave == GaveWay::Here)
                    continue;
                if (gave == GaveWay::Elsewhere)
                    pauseAccepting_(EMFILE, GiveWayPause, false);
                else
                    pauseAccepting_(EMFILE);
                return;
            }
        }
        // The loop that reported the failure has accepted again: a new failure is reported again.
        if (primary_->acceptFailing_.load(std::memory_order_relaxed) == this)
            primary_->acceptFailing_.store(nullptr, std::memory_order_relaxed);
        InetAddress *inet = accepted.get();
        if (!enter_(accepted))
            continue;
        bool admitted = false;
        EventHandler *readNow = nullptr;
        guard_(inet, "_doAccept", [&] { admitted = admit_(inet, readNow); });
        if (!admitted)
            return; // accept again when the listening socket is next ready
        // The head has often come with the connection: it is read at once, not after another wait.
        if (readNow)
            guard_(inet, "_readRequest", [&] { readHead_(readNow, inet, EventHandler::Read); });
        if (wait) {
            pauseAccepting_(EMFILE, GiveWayPause, false);
            return;
        }
    }
}

bool HttpConnector::admit_(InetAddress *inet, EventHandler *&readNow) {
    inet->setNonBlocking();
    inet->setConnector(this);
    inet->setEnableLookups(enableLookups_);
    EventHandler::Handler next = readRequest_;
    int timeout = firstByteWait_();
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
            await_(inet, ConnectionTable::State::Head);
        }
    }
    EventHandler *h = reactor_->createHandler(inet->getSocket());
    bool registered = false;
    if (h) {
        h->setData(inet);
        h->setHandler(next);
        h->setTimeout(timeout);
        // A plain connection's head is read at once by the caller, which watches it when it is incomplete.
        if (!secure_) {
            readNow = h;
            return true;
        }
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
void HttpConnector::pauseAccepting_(int error, int pause, bool report) {
    HttpConnector *none = nullptr;
    int64_t now = Time::monotonicMilli();
    int64_t last = primary_->acceptReported_.load();
    // once for all the loops, and not again within the interval
    if (report && primary_->acceptFailing_.compare_exchange_strong(none, this) &&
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
        acceptTimer_ = reactor->scheduleTimer(timer, pause, 0);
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

} // namespace vrel
