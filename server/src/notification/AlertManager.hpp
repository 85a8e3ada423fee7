#pragma once
// The outgoing message queue of the server. The alert processors create mail and XMPP messages in it
// and hand them over when complete; one transmit thread sends them through the SMTP or XMPP client,
// keeps failed ones on a deferred list and retries them with a doubling back-off, and drops them after
// too many tries or when the deferred list is full. Unsent messages are stored in the database when the
// server stops and sent after the next start; the administration sends test messages synchronously.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "notification/Message.hpp"

namespace marlo {
class Connection;
}
namespace vrel {
class OutputStream;
}

namespace corvan {

class AlertManager {
public:
    /** What the manager needs of a client: the SMTP and XMPP clients, each shared by all messages of
     *  its type and used by one thread at a time. */
    class Transport {
    public:
        virtual ~Transport() = default;
        virtual bool hasReceiver() const = 0;
        /** Connects when not yet connected; raises when no server takes the session. */
        virtual void open() = 0;
        /** True when the message needs no further attempt. */
        virtual bool send(Message &message) = 0;
        virtual void close() noexcept = 0;
    };
    /** Makes the client of a message type from the servers stored on the connection. */
    using TransportFactory = std::function<std::unique_ptr<Transport>(int type, marlo::Connection &con)>;
    /** Seconds since the epoch. */
    using Clock = std::function<long long()>;

    /** Queue settings, as the row of messagequeue holds them. */
    struct Settings {
        /** Retries after which a failing message is dropped; negative: no limit. */
        int retry = -1;
        /** Seconds; the first back-off is half of it, and never below 1 s. */
        int minbackoff = 60;
        /** Seconds; 0 or less keeps the back-off at its first value. */
        int maxbackoff = 0;
        /** Seconds between passes of the transmit thread; below 1 acts as 1. */
        int flush = 60;
        /** A failed message is dropped when more than this many wait; negative: no limit. */
        int deferredsize = -1;
    };

    /** Reads the clients and the settings on a pooled connection of Connection_Pool, starts the
     *  transmit thread, loads the stored queue and observes the server changes. The clock and the
     *  factory are the wall clock and the real clients unless given. */
    explicit AlertManager(Clock clock = {}, TransportFactory factory = {});
    /** Stops the thread, stores every unsent message and frees the rest. */
    ~AlertManager();
    AlertManager(const AlertManager &) = delete;
    AlertManager &operator=(const AlertManager &) = delete;

    /** An empty message of the type in the pipeline; IOException when no server of the type exists.
     *  The caller fills it and hands it over with add, or marks it deleted. */
    Message &createMessage(int type);
    /** Hands the message over: it is sent on the next pass. */
    void add(Message &message);
    /** Sends a message the caller owns at once (test messages); the outcome is its error text. */
    void send(Message &message);
    /** Reads the queue settings on the connection. */
    void update(marlo::Connection &con);
    /** Starts a pass now. */
    void wakeup();
    /** Sends every deferred message on the next pass, with tries and back-off reset. */
    void flush();
    /** Destroys every deferred message. */
    void purge();
    /** The deferred messages as JSON. */
    void list(vrel::OutputStream &out);

    /** "mailserver change" and "jabberserver change": the client of the type is made anew from the
     *  servers on the publisher's connection, with the transmit thread stopped meanwhile. */
    void replaceClient(int type, marlo::Connection &con);
    /** "message settings change": the deferred messages take format 1's sender. */
    void updateSenders();

    Settings getSettings() const;
    /** Seconds a failing message stays queued before its retries run out: the sum of its back-offs
     *  under the settings (retry, minbackoff, maxbackoff); MaxRetryWindow when retries are unlimited
     *  or would last longer. */
    long long getRetryWindow() const noexcept;
    static constexpr long long MaxRetryWindow = 7 * 86400;
    /** Finished passes of the transmit thread; a test waits for the next one with waitForPass. */
    unsigned long getPasses() const noexcept { return passes_.load(); }
    /** Waits until more than `after` passes have finished; false after the time-out. */
    bool waitForPass(unsigned long after, int milliseconds);
    /** Messages in the pipeline and on the deferred list. */
    size_t pending();

private:
    using Messages = std::list<std::unique_ptr<Message>>;

    void start();
    void stop();
    void transmit();
    void pass(Messages &sendList);
    void failed(std::unique_ptr<Message> message);
    int initialBackoff() const noexcept;
    long long now() const { return clock_(); }
    Transport *transport(int type);
    void store();
    void load(marlo::Connection &con);

    // Locks, always taken in this order; a thread that holds one takes only those below it:
    //   mutexReplace_   one stop-and-start of the transmit thread at a time (replacements, the end)
    //   mutex_          the transmit thread for a whole pass; the synchronous send; the clients
    //   mutexPipeline_  the pipeline and the ready flags
    //   mutexDeferred_  the deferred list, the flush flag and the last error text
    //   passMutex_      the count of passes, for waitForPass
    // Producers never wait for a pass: whether a type has a server they read from receivers_.
    // The settings are written at creation only.
    Settings settings_;
    Clock clock_;
    TransportFactory factory_;
    std::mutex mutexReplace_;
    std::mutex mutex_;
    std::condition_variable alarm_;
    std::mutex mutexPipeline_;
    std::mutex mutexDeferred_;
    Messages pipeline_;
    Messages deferred_;
    bool flushFlag_ = false;
    std::thread transmitThread_;
    /** True while no transmit thread runs. */
    bool stopped_ = true;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> signalled_{false};
    std::unique_ptr<Transport> smtp_;
    std::unique_ptr<Transport> xmpp_;
    /** Whether the client of each type has a server, as last made. */
    std::atomic<bool> receivers_[2] = {false, false};
    std::string lastError_;
    std::atomic<unsigned long> passes_{0};
    std::mutex passMutex_;
    std::condition_variable passDone_;
};

/** The one alert manager of the server, while it lives. */
inline AlertManager *Alert_Manager = nullptr;

} // namespace corvan
