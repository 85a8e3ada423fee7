/*
 * Implements the outgoing message queue declared in AlertManager.hpp. The constructor makes both
 * clients and reads the settings on one pooled connection, then starts the transmit thread and
 * loads the stored queue. Producers get an unready message in the pipeline from createMessage and
 * mark it ready with add. Each pass of the thread moves ready pipeline messages and due deferred
 * ones into a send list and sends them, and failures go back to the deferred list with a doubled
 * back-off. The destructor stops the thread and writes everything unsent to the database, and
 * server changes swap a client while the thread is stopped.
 */
#include "notification/AlertManager.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/Error.hpp"
#include "cache/messageformat/MessageFormatObject.hpp"
#include "db/Sequence.hpp"
#include "db/WriteUnit.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "io/OutputStream.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "notification/SMTP.hpp"
#include "notification/XMPP.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "util/Time.hpp"
#include "values/String.hpp"

namespace corvan {

namespace {

// Type 0 is SMTP and any other value reads as XMPP, so callers check the range first.
const char *typeName(int type) { return type == 0 ? "SMTP" : "XMPP"; }

/** A client type behind the manager's transport interface. */
template <class Client>
class ClientTransport final : public AlertManager::Transport {
public:
    // Forwards every call to the wrapped client, which is built from the connection; realTransport
    // uses it for SMTP only.
    explicit ClientTransport(marlo::Connection &con) : client_(con) {}
    bool hasReceiver() const override { return client_.hasReceiver(); }
    void open() override { client_.open(); }
    bool send(Message &message) override { return client_.send(message); }
    void close() noexcept override { client_.close(); }

private:
    Client client_;
};

/** The XMPP client sends a message's body to its recipients. */
class XMPPTransport final : public AlertManager::Transport {
public:
    explicit XMPPTransport(marlo::Connection &con) : client_(con) {}
    bool hasReceiver() const override { return client_.hasReceiver(); }
    void open() override { client_.open(); }
    bool send(Message &message) override {
        // The view's length is the body buffer's length, not a search for a terminating zero.
        return client_.send(message.getRecipients(), std::string_view(message.getBody().toString(), message.getBody().length()));
    }
    void close() noexcept override { client_.close(); }

private:
    XMPP client_;
};

// The default factory: type 0 gives SMTP and any other type XMPP. The constructor asks for 0 and
// 1.
std::unique_ptr<AlertManager::Transport> realTransport(int type, marlo::Connection &con) {
    if (type == 0)
        return std::make_unique<ClientTransport<SMTP>>(con);
    return std::make_unique<XMPPTransport>(con);
}

void onServerChange(int type, void *manager, void *data) {
    VREL_ASSERT(data); // the publisher's open connection
    // Here manager is the AlertManager registered as observer, and data is the publisher's
    // connection.
    static_cast<AlertManager *>(manager)->replaceClient(type, *static_cast<marlo::Connection *>(data));
}

/** Format 1's sender, or nothing without format 1. */
struct Sender {
    std::string name;
    std::string address;
};

// Leaves the sender untouched and returns false when there is no cache manager or no format 1. A
// format without a sender name gives an empty name.
bool senderOfFormat1(Sender &sender) {
    if (!Cache_Manager)
        return false;
    MessageFormatObject::Read format = MessageFormatObject::getForRead(1);
    if (!format)
        return false;
    sender.name = format->sendername.value_or("");
    sender.address = format->senderAddress();
    return true;
}

} // namespace

// ---- Life cycle

AlertManager::AlertManager(Clock clock, TransportFactory factory)
    : clock_(clock ? std::move(clock) : Clock([] { return (long long)vrel::Time::now(); })),
      factory_(factory ? std::move(factory) : TransportFactory(realTransport)) {
    // Both clients come from the same connection before any thread exists, so an exception from
    // the factory leaves the constructor with nothing to stop.
    VREL_ASSERT(Connection_Pool);
    marlo::Connection con = Connection_Pool->getConnectionOrException();
    smtp_ = factory_(0, con);
    xmpp_ = factory_(1, con);
    // Cached so producers can check for a server without taking mutex_, which the thread holds for
    // a whole pass.
    receivers_[0] = smtp_->hasReceiver();
    receivers_[1] = xmpp_->hasReceiver();
    // Read before start, so the thread's first wait already uses the stored flush interval.
    update(con);
    start();
    // Loaded after start: the messages enter the pipeline ready, and load's wakeup makes the
    // running thread send them at once.
    load(con);
    con.close();
    if (Observable) {
        // Captureless lambdas convert to plain callbacks, and each one fixes the type: 0 for mail,
        // 1 for XMPP.
        Observable->addObserver(this, "mailserver change", [](void *m, void *d) { onServerChange(0, m, d); });
        Observable->addObserver(this, "jabberserver change", [](void *m, void *d) { onServerChange(1, m, d); });
        Observable->addObserver(this, "message settings change",
                                [](void *m, void *) { static_cast<AlertManager *>(m)->updateSenders(); });
    }
}

// Observers go first so no new replacement can begin. After the join, the thread has already moved
// its leftover send list into deferred_, so store sees those messages. Store failures are logged
// because a destructor must not throw.
AlertManager::~AlertManager() {
    if (Observable)
        Observable->removeObserver(this);
    {
        // A replacement that a change published just before is let finish first.
        std::lock_guard replacing(mutexReplace_);
        stop();
    }
    try {
        store();
    } catch (...) {
        vrel::Caught e = vrel::Caught::current();
        vrel::Error::error("Alert Manager: %s: %s -- when storing message queue\n", e.name, e.message);
    }
}

// Does nothing while a thread runs. stop must have joined the previous thread, since assigning to
// a joinable std::thread terminates the program.
void AlertManager::start() {
    std::lock_guard lock(mutex_);
    if (!stopped_)
        return;
    stopped_ = false;
    stopping_ = false;
    transmitThread_ = std::thread(&AlertManager::transmit, this);
}

void AlertManager::stop() {
    {
        // Taking mutex_ waits for a running pass to finish, because the thread holds it for the
        // whole pass. The thread then sees stopping_ in its wait predicate.
        std::lock_guard lock(mutex_);
        if (stopped_ && !transmitThread_.joinable())
            return;
        vrel::Error::debug("Stopping Alert Manager Transmit thread...\n");
        stopping_ = true;
    }
    alarm_.notify_all();
    // Joined outside mutex_, which the ending thread still needs.
    if (transmitThread_.joinable())
        transmitThread_.join();
}

// ---- Settings

void AlertManager::update(marlo::Connection &con) {
    marlo::ResultSet &r = con.executeQuery("SELECT deferredsize, retry, minbackoff, maxbackoff, flush FROM messagequeue;");
    // Only the first row counts. Without a row the settings keep their previous or default values.
    if (r.next()) {
        std::lock_guard lock(mutex_);
        settings_.deferredsize = r.getInt(1);
        settings_.retry = r.getInt(2);
        settings_.minbackoff = r.getInt(3);
        settings_.maxbackoff = r.getInt(4);
        settings_.flush = r.getInt(5);
    }
}

AlertManager::Settings AlertManager::getSettings() const { return settings_; }

// Example: retry 2, minbackoff 60, maxbackoff 240. The start is 30, then the waits are 60, 120 and
// 240, so the window is 420 seconds. This matches failed, which defers at tries 0, 1 and 2.
long long AlertManager::getRetryWindow() const noexcept {
    if (settings_.retry < 0)
        return MaxRetryWindow;
    long long window = 0;
    int backoff = initialBackoff();
    // As the failure step goes: retry + 1 failures wait, each after doubling the back-off up to its cap.
    for (int tries = 0; tries <= settings_.retry && window < MaxRetryWindow; tries++) {
        if (settings_.maxbackoff > 0 && backoff < settings_.maxbackoff)
            backoff = std::min(2 * backoff, settings_.maxbackoff);
        window += std::max(1, backoff);
    }
    return std::min(window, MaxRetryWindow);
}

int AlertManager::initialBackoff() const noexcept {
    // A back-off of 0 would retry a failing message on every pass.
    return std::max(1, settings_.minbackoff / 2);
}

// ---- Producers

AlertManager::Transport *AlertManager::transport(int type) {
    // The pointer is owned by smtp_ or xmpp_ and lives until replaceClient swaps it under mutex_,
    // which every caller holds.
    if (type == 0)
        return smtp_.get();
    if (type == 1)
        return xmpp_.get();
    THROW(vrel::AssertException, "Invalid message type '%d'", type);
}

Message &AlertManager::createMessage(int type) {
    if (type == 0) {
        if (!receivers_[0])
            THROW_PLAIN(vrel::IOException, "No Mail Servers defined -- cannot create message");
    } else if (type == 1) {
        if (!receivers_[1])
            THROW_PLAIN(vrel::IOException, "No XMPP server defined -- cannot create message");
    } else {
        THROW(vrel::AssertException, "Message type '%d' not supported", type);
    }
    // The message starts unready, so passes leave it in the pipeline while the caller fills it.
    // After add, the transmit thread may destroy it once it is sent, so the reference must not be
    // used then.
    auto message = std::make_unique<Message>(type);
    message->backoff = initialBackoff();
    Message &made = *message;
    std::lock_guard lock(mutexPipeline_);
    pipeline_.push_back(std::move(message));
    return made;
}

void AlertManager::add(Message &message) {
    VREL_ASSERT(!message.getRecipients().empty());
    VREL_ASSERT(*message.getFromAddress());
    // A creation time already set, such as one from a loaded message, is kept.
    if (message.created == 0)
        message.created = now();
    std::lock_guard lock(mutexPipeline_);
    // Set under mutexPipeline_, which pass also holds while reading it, so a pass takes only a
    // completed message.
    message.ready_ = true;
}

void AlertManager::wakeup() {
    // The flag makes the wait predicate true, so a wake-up given during a pass starts the next
    // pass right after it.
    signalled_ = true;
    alarm_.notify_all();
}

void AlertManager::flush() {
    {
        std::lock_guard lock(mutexDeferred_);
        // Read and cleared by the next pass under the same lock.
        flushFlag_ = true;
    }
    wakeup();
}

void AlertManager::purge() {
    std::lock_guard lock(mutexDeferred_);
    // Messages that a running pass has already moved into its send list are not affected.
    deferred_.clear();
}

// The two locks are taken one after the other, and the send list of a running pass is not counted.
size_t AlertManager::pending() {
    size_t n;
    {
        std::lock_guard lock(mutexPipeline_);
        n = pipeline_.size();
    }
    std::lock_guard lock(mutexDeferred_);
    return n + deferred_.size();
}

void AlertManager::list(vrel::OutputStream &out) {
    std::lock_guard lock(mutexDeferred_);
    out.print("{\"records\":[");
    const char *separator = "";
    for (const auto &m : deferred_) {
        // A message without its own error shows the text of the most recent send failure.
        const char *error = *m->getError() ? m->getError() : lastError_.c_str();
        out.print("%s{\"date\":\"%lld\",\"subject\":\"%s\",\"retry\":\"%d\",\"nextretry\":\"%lld\",\"error\":\"%s\",\"recipients\":[",
                  separator, m->created, String::escapeJSON(m->getSubject()).c_str(), m->tries, m->nextRetry,
                  String::escapeJSON(error).c_str());
        const char *comma = "";
        for (const std::string &recipient : m->getRecipients()) {
            out.print("%s\"%s\"", comma, String::escapeJSON(recipient.c_str()).c_str());
            comma = ",";
        }
        out.print("]}");
        separator = ",";
    }
    // Example: one deferred message gives {"records":[{...}],"totalRecords":1}. The numeric fields
    // are written as strings.
    out.print("],\"totalRecords\":%d}", (int)deferred_.size());
}

// ---- Synchronous send

void AlertManager::send(Message &message) {
    // Validation happens before the lock, so a bad message never waits for a pass.
    if (!*message.getFromAddress())
        THROW_PLAIN(vrel::AssertException, "Sender address is missing");
    if (message.getRecipients().empty())
        THROW_PLAIN(vrel::AssertException, "Recipient address is missing");
    if (message.created == 0)
        message.created = now();
    if (message.getType() != 0 && message.getType() != 1)
        THROW(vrel::AssertException, "Invalid message type '%d'", message.getType());
    // Holding mutex_ keeps a synchronous send out of a pass and out of a client swap, both of
    // which use the same client.
    std::lock_guard lock(mutex_);
    Transport *client = transport(message.getType());
    try {
        client->open();
        client->send(message);
    } catch (...) {
        // Failures are reported only through the message's error text. The client's boolean result
        // is not checked.
        message.setError(vrel::Caught::current().message);
    }
    client->close();
}

// ---- Transmit thread

void AlertManager::transmit() {
    // The send list outlives each pass: messages left over when stopping interrupts a pass remain
    // in it until the loop ends.
    Messages sendList;
    std::unique_lock lock(mutex_);
    vrel::Error::debug("Starting Alert Manager transmit thread\n");
    while (!stopping_) {
        // Below 1 s the thread would spin; a wake-up, a time-out or a spurious return all continue.
        int seconds = std::max(1, settings_.flush);
        alarm_.wait_for(lock, std::chrono::seconds(seconds), [this] { return signalled_.load() || stopping_.load(); });
        // Reset so the next wait blocks again.
        signalled_ = false;
        if (stopping_)
            break;
        try {
            pass(sendList);
        } catch (...) {
            vrel::Caught e = vrel::Caught::current();
            vrel::Error::error("Alert Manager: %s: %s\n", e.name, e.message);
        }
        {
            std::lock_guard passLock(passMutex_);
            // Counted even when the pass threw, so waitForPass also returns after failed passes.
            passes_++;
        }
        passDone_.notify_all();
    }
    {
        std::lock_guard deferredLock(mutexDeferred_);
        // Leftovers join the deferred list so the destructor's store keeps them.
        for (auto &m : sendList)
            deferred_.push_back(std::move(m));
    }
    sendList.clear();
    // Set while still holding mutex_, where start and stop read it.
    stopped_ = true;
    lock.unlock();
    vrel::Error::debug("Transmit thread stopped\n");
}

void AlertManager::pass(Messages &sendList) {
    {
        std::lock_guard lock(mutexPipeline_);
        // Deleted messages are freed, ready ones are taken, and unready ones stay because a
        // producer is still filling them.
        for (auto i = pipeline_.begin(); i != pipeline_.end();) {
            if ((*i)->isDeleted()) {
                i = pipeline_.erase(i);
            } else if ((*i)->isReady()) {
                sendList.push_back(std::move(*i));
                i = pipeline_.erase(i);
            } else {
                ++i;
            }
        }
    }
    {
        std::lock_guard lock(mutexDeferred_);
        long long t = now();
        for (auto i = deferred_.begin(); i != deferred_.end();) {
            Message &m = **i;
            if (m.isDeleted()) {
                i = deferred_.erase(i);
            } else if (flushFlag_) {
                m.tries = 0;
                m.nextRetry = t;
                m.backoff = initialBackoff();
                sendList.push_back(std::move(*i));
                i = deferred_.erase(i);
            } else if (m.nextRetry <= t) {
                sendList.push_back(std::move(*i));
                i = deferred_.erase(i);
            } else {
                ++i;
            }
        }
        // Cleared under the same lock as the scan, so a flush requested during the scan waits for
        // the next pass.
        flushFlag_ = false;
    }
    // With nothing to send, the last error text and the clients are left as they are.
    if (sendList.empty())
        return;
    {
        std::lock_guard lock(mutexDeferred_);
        lastError_.clear();
    }
    // A stop requested between messages leaves the rest in the send list, which transmit then
    // defers.
    while (!sendList.empty() && !stopping_) {
        std::unique_ptr<Message> message = std::move(sendList.front());
        sendList.pop_front();
        if (message->isDeleted())
            continue;
        bool sent = false;
        try {
            Transport *client = transport(message->getType());
            // A client opened once serves every message of its type in this pass. The close
            // happens only after the loop.
            client->open();
            sent = client->send(*message);
        } catch (...) {
            vrel::Caught e = vrel::Caught::current();
            {
                std::lock_guard lock(mutexDeferred_);
                // Capped at 1023 bytes of the exception text.
                lastError_.assign(e.message, strnlen(e.message, 1023));
            }
            vrel::Error::error("Alert Manager: %s: %s\n", e.name, e.message);
        }
        if (sent)
            vrel::Error::debug("Alert Manager: %s message sent\n", typeName(message->getType()));
        else
            failed(std::move(message));
    }
    smtp_->close();
    xmpp_->close();
}

void AlertManager::failed(std::unique_ptr<Message> message) {
    std::lock_guard lock(mutexDeferred_);
    // The check uses "greater than", so the list can reach deferredsize + 1. Example: with a limit
    // of 10, a failure at size 10 is still kept.
    if (settings_.deferredsize >= 0 && (int)deferred_.size() > settings_.deferredsize) {
        vrel::Error::warn("Dropping message - deferred message queue too large (current size = %d)\n", (int)deferred_.size());
        return;
    }
    // tries counts earlier failures. With retry 2, the fourth failure (tries 3) drops the message.
    if (settings_.retry >= 0 && settings_.retry < message->tries) {
        vrel::Error::warn("Dropping message - too many retries (tried %d times)\n", message->tries);
        return;
    }
    if (settings_.maxbackoff > 0 && message->backoff < settings_.maxbackoff)
        message->backoff = std::min(2 * message->backoff, settings_.maxbackoff);
    message->tries++;
    message->nextRetry = now() + std::max(1, message->backoff);
    deferred_.push_back(std::move(message));
}

bool AlertManager::waitForPass(unsigned long after, int milliseconds) {
    std::unique_lock lock(passMutex_);
    // passes_ is raised under passMutex_, so the predicate check cannot miss the notify. The
    // method returns true at once if the count is already past after.
    return passDone_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return passes_.load() > after; });
}

// ---- Client replacement and senders

void AlertManager::replaceClient(int type, marlo::Connection &con) {
    VREL_ASSERT(type == 0 || type == 1);
    // Only one replacement runs at a time, and the destructor waits for it. With the thread
    // joined, no pass can use the client being replaced.
    std::lock_guard replacing(mutexReplace_);
    stop();
    std::unique_ptr<Transport> fresh;
    try {
        fresh = factory_(type, con);
    } catch (...) {
        // The old client stays, and the queue keeps being sent.
        start();
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        std::unique_ptr<Transport> &client = type == 0 ? smtp_ : xmpp_;
        // The old transport is destroyed here. The swap happens under mutex_ because a synchronous
        // send uses the clients under that lock.
        client = std::move(fresh);
        receivers_[type] = client->hasReceiver();
    }
    start();
}

// Only deferred messages change, and nothing changes without format 1. An address that fails the
// check raises from setFromAddress after earlier messages were already changed.
void AlertManager::updateSenders() {
    std::lock_guard lock(mutexDeferred_);
    Sender sender;
    if (!senderOfFormat1(sender))
        return;
    for (auto &m : deferred_) {
        m->setFromAddress(sender.address.c_str());
        m->setFromName(sender.name.c_str());
    }
}

// ---- Storing and loading the queue

void AlertManager::store() {
    {
        std::lock_guard lock(mutexPipeline_);
        std::lock_guard deferredLock(mutexDeferred_);
        // Unready messages are still being filled, so they are dropped with the pipeline rather
        // than stored.
        for (auto &m : pipeline_)
            if (m->isReady() && !m->isDeleted())
                deferred_.push_back(std::move(m));
        pipeline_.clear();
    }
    std::lock_guard lock(mutexDeferred_);
    deferred_.remove_if([](const std::unique_ptr<Message> &m) { return m->isDeleted(); });
    if (deferred_.empty())
        return;
    vrel::Error::debug("Storing %d Alert Manager messages...", (int)deferred_.size());
    // At the stop: a connection still lent out for a moment is waited for, as by the write-behind.
    marlo::Connection con =
        Connection_Pool ? Connection_Pool->waitForConnection(WriteUnit::ConnectionWaitMs) : marlo::Connection();
    if (!con) {
        vrel::Error::error("Alert Manager: Cannot store message queue -- database connection not available\n");
        return;
    }
    // All or nothing: a message is either stored whole, with every recipient, or the tables stay as
    // they were and the failure is logged.
    con.beginTransaction();
    try {
        marlo::PreparedStatement &insert = con.prepareStatement(
            "INSERT INTO message(id, type, contenttype, sendername, senderaddress, subject, body, created, retry) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?);");
        marlo::PreparedStatement &recipient = con.prepareStatement("INSERT INTO messagerecipients VALUES(?, ?);");
        for (const auto &m : deferred_) {
            // Each message gets a fresh id, which its recipient rows share. Its failure count goes
            // into the retry column.
            long long id = Sequence::next();
            insert.setLLong(1, id);
            insert.setInt(2, m->getType());
            insert.setString(3, m->getContentType());
            insert.setString(4, m->getFromName());
            insert.setString(5, m->getFromAddress());
            insert.setString(6, m->getSubject());
            insert.setString(7, m->getBody().toString());
            insert.setLLong(8, m->created);
            insert.setInt(9, m->tries);
            insert.execute();
            for (const std::string &r : m->getRecipients()) {
                recipient.setLLong(1, id);
                recipient.setString(2, r.c_str());
                recipient.execute();
            }
        }
        con.commit();
        // Cleared only after the commit. On failure the messages stay in memory and the exception
        // reaches the destructor, which logs it.
        deferred_.clear();
        vrel::Error::debug("messages stored\n");
    } catch (...) {
        con.rollback();
        throw;
    }
}

// Stored senders are not read back: every loaded message takes format 1's sender. Without format 1
// nothing is loaded and the rows stay.
void AlertManager::load(marlo::Connection &con) {
    vrel::Error::debug("Alert Manager: loading message queue\n");
    // Messages are built aside and handed over only once the rows they came from are gone, so a
    // failure on the way sends nothing and leaves every row for the next start. A message that cannot
    // be made (no server of its type, a bad stored address) keeps its rows and the others go on.
    std::vector<std::unique_ptr<Message>> loaded;
    std::vector<long long> ids;
    try {
        Sender sender;
        if (!senderOfFormat1(sender)) {
            vrel::Error::debug("Alert Manager: %d messages loaded\n", 0);
            return;
        }
        marlo::ResultSet &r = con.executeQuery(
            "SELECT m.id, m.type, m.contenttype, m.subject, m.body, m.created, m.retry, r.recipient "
            "FROM message m, messagerecipients r WHERE m.id = r.messageid ORDER BY m.id;");
        long long current = 0;
        bool skip = false;
        while (r.next()) {
            long long id = r.getLLong(1);
            // A new id starts a new message and clears the skip flag left by a message that
            // failed.
            if (id != current) {
                current = id;
                skip = false;
                try {
                    int type = r.getInt(2);
                    if (type != 0 && type != 1)
                        THROW(vrel::AssertException, "Invalid message type '%d'", type);
                    if (!receivers_[type])
                        THROW(vrel::IOException, "No %s server defined -- cannot create message", typeName(type));
                    auto m = std::make_unique<Message>(type);
                    m->setContentTypeLine(r.getString(3));
                    m->setFromName(sender.name.c_str());
                    m->setFromAddress(sender.address.c_str());
                    m->setSubject(r.getString(4));
                    m->setBody(r.getString(5));
                    m->created = r.getLLong(6);
                    m->tries = r.getInt(7);
                    m->backoff = initialBackoff();
                    loaded.push_back(std::move(m));
                    ids.push_back(id);
                } catch (const vrel::Exception &e) {
                    vrel::Error::error("Alert Manager: %s: %s\n", e.name(), e.message());
                    skip = true;
                }
            }
            if (skip)
                continue;
            // A null recipient is passed over, and a repeated one is added only once.
            const char *recipient = r.getString(8);
            try {
                if (recipient && !loaded.back()->hasRecipient(recipient))
                    loaded.back()->addRecipient(recipient);
            } catch (const vrel::Exception &e) {
                vrel::Error::error("Alert Manager: %s: %s\n", e.name(), e.message());
                // The failing message is always the last one pushed, so popping both vectors
                // removes exactly it. Its rows then stay in the tables.
                loaded.pop_back();
                ids.pop_back();
                skip = true;
            }
        }
        if (!ids.empty()) {
            // Loaded rows are deleted in one transaction. If it fails, the outer handler returns
            // before anything reaches the pipeline.
            con.beginTransaction();
            try {
                marlo::PreparedStatement &recipients = con.prepareStatement("DELETE FROM messagerecipients WHERE messageid=?;");
                marlo::PreparedStatement &messages = con.prepareStatement("DELETE FROM message WHERE id=?;");
                for (long long id : ids) {
                    recipients.setLLong(1, id);
                    recipients.execute();
                    messages.setLLong(1, id);
                    messages.execute();
                }
                con.commit();
            } catch (...) {
                con.rollback();
                throw;
            }
        }
    } catch (...) {
        vrel::Caught e = vrel::Caught::current();
        vrel::Error::error("Alert Manager: %s: %s\n", e.name, e.message);
        return;
    }
    {
        std::lock_guard lock(mutexPipeline_);
        for (auto &m : loaded) {
            // Loaded messages enter the pipeline already complete and ready, so the next pass
            // takes them.
            m->ready_ = true;
            pipeline_.push_back(std::move(m));
        }
    }
    vrel::Error::debug("Alert Manager: %d messages loaded\n", (int)ids.size());
    if (!ids.empty())
        wakeup();
}

} // namespace corvan
