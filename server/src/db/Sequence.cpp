#include "db/Sequence.hpp"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Error.hpp"
#include "db/WriteUnit.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"

namespace corvan::Sequence {

namespace {

constexpr long long Max = LLONG_MAX;

/** The last id handed out. */
std::atomic<long long> sequence{0};
/** The high-water mark as stored: ids up to it go out without a write. */
std::atomic<long long> reserved{0};
/** How far a raise stores the mark ahead: a batch, doubled up to MaxLead whenever the ids ran short
 *  before a raise, so that a burst of new rows (thousands of services and statistics in one write
 *  transaction) is served from the reserve rather than by a raise that waits for that transaction. */
constexpr long long MaxLead = 1LL << 22;
std::atomic<long long> lead{Batch};
/** Serialises the raises of the mark. */
std::mutex reserving;
marlo::ConnectionPool *database = nullptr;

/** Stores a mark of at least id, a batch ahead. The write waits for the database without the module's
 *  lock: a thread that needs the next batch at once may hold the very write lock that the write waits
 *  for. Marks written side by side never lower the stored one. */
void reserve(long long id) {
    long long mark;
    {
        std::lock_guard lock(reserving);
        if (id <= reserved.load())
            return;
        VREL_ASSERT(database);
        long long ahead = lead.load();
        mark = id > Max - ahead ? Max - 1 : id + ahead - 1;
    }
    marlo::Connection db = database->getConnection();
    if (!db)
        THROW(marlo::SQLException, "Cannot raise the sequence mark -- db connection not available");
    marlo::PreparedStatement &p =
        db.prepareStatement("UPDATE corvan SET sequencemark=CASE WHEN sequencemark<? THEN ? ELSE sequencemark END;");
    p.setLLong(1, mark);
    p.setLLong(2, mark);
    p.execute();
    if (db.rowsChanged() < 1)
        THROW(marlo::SQLException, "Cannot raise the sequence mark -- no settings row");
    std::lock_guard lock(reserving);
    if (mark > reserved.load())
        reserved.store(mark);
}

// The mark is raised ahead, on a thread of the module's own, when half a batch is left: the thread
// that asks for an id may hold an open write transaction, and on SQLite a write on another connection
// would wait for that very transaction. The caller raises it itself only when a burst used the whole
// reserve first.
struct Raiser {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    bool wanted = false;
    bool stopping = false;
    std::atomic<bool> pending{false};

    ~Raiser() { stop(); }

    void request() {
        if (pending.exchange(true))
            return;
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        if (!thread.joinable())
            thread = std::thread([this] { run(); });
        wanted = true;
        wake.notify_one();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return wanted || stopping; });
            if (stopping)
                return;
            wanted = false;
            lock.unlock();
            long long ahead = lead.load();
            if (reserved.load() - sequence.load() < ahead / 4 && ahead < MaxLead)
                lead.store(ahead * 2); // used up faster than raised
            try {
                reserve(reserved.load() + 1);
            } catch (const vrel::Exception &e) {
                vrel::Error::error("%s: %s\n", e.name(), e.message());
            }
            pending = false;
            lock.lock();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            wake.notify_one();
        }
        if (thread.joinable())
            thread.join();
        std::lock_guard lock(mutex);
        stopping = wanted = false;
        pending = false;
    }
} raiser;

/** A database made at schema 26 without the mark's column gets it (the schema's own definition). */
void addMarkColumn(marlo::Connection &db) {
    try {
        db.executeQuery("SELECT sequencemark FROM corvan;");
        return;
    } catch (const marlo::SQLException &) {
        // the column is missing: added below, which raises what else may be wrong
    }
    db.execute("ALTER TABLE corvan ADD COLUMN sequencemark BIGINT NOT NULL DEFAULT 0;");
    vrel::Error::error("Added the column sequencemark (the id sequence's mark) to the table corvan\n");
}

} // namespace

void init(marlo::ConnectionPool &pool) {
    raiser.stop();
    marlo::Connection db = pool.getConnection();
    if (!db)
        THROW(marlo::SQLException, "Cannot initialize the sequence -- db connection not available");
    addMarkColumn(db);
    // alertservice too: its ids come from the sequence as well.
    marlo::ResultSet &r = db.executeQuery(
        "SELECT id FROM host UNION SELECT id FROM hostgroup UNION SELECT id FROM service UNION SELECT id FROM "
        "servicegroup UNION SELECT id FROM statistics UNION SELECT id FROM name UNION SELECT id FROM event UNION "
        "SELECT id FROM message UNION SELECT id FROM messageformat UNION SELECT id FROM users UNION SELECT id FROM "
        "roles UNION SELECT id FROM rolerow UNION SELECT id FROM rule UNION SELECT id FROM rulerow UNION SELECT id "
        "FROM actionrow UNION SELECT id FROM mailserver UNION SELECT id FROM jabberserver UNION SELECT id FROM "
        "alertservice ORDER BY id DESC LIMIT 1;");
    long long last = r.next() && !r.isnull(1) ? r.getLLong(1) : 0;
    marlo::ResultSet &m = db.executeQuery("SELECT sequencemark FROM corvan;");
    long long mark = m.next() && !m.isnull(1) ? m.getLLong(1) : 0;
    db.close();
    long long start = last > mark ? last : mark;
    {
        std::lock_guard lock(reserving);
        database = &pool;
        lead.store(Batch);
        reserved.store(start);
        sequence.exchange(start);
    }
    // The first batch now, while nothing else runs.
    if (start < Max - 1)
        reserve(start + 1);
}

long long next() {
    long long id = sequence.load();
    do {
        if (id >= Max - 1)
            THROW(vrel::AssertException,
                  "The sequence reached maximum value (%lld) -- Corvan cannot continue and will exit", id + 1);
    } while (!sequence.compare_exchange_weak(id, id + 1));
    id++;
    long long mark = reserved.load();
    if (id > mark) {
        long long ahead = lead.load();
        if (ahead < MaxLead)
            lead.compare_exchange_strong(ahead, ahead * 2);
        // A burst used the whole reserve, its raise behind it waiting for the write lock; on the
        // write-behind thread that lock may be held by the thread's own open transaction.
        WriteUnit::Pause pause;
        reserve(id);
    } else if (mark - id < lead.load() / 2 && mark < Max - 1) {
        raiser.request();
    }
    return id;
}

void stop() { raiser.stop(); }

} // namespace corvan::Sequence
