#include "cron/StatisticsManager.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/Error.hpp"
#include "cache/CacheSupport.hpp"
#include "cache/host/HostObject.hpp"
#include "cron/TaskSupport.hpp"
#include "db/WriteUnit.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/DatabaseURL.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "statistics/Statistics.hpp"
#include "statistics/StatisticsStore.hpp"
#include "thread/Observable.hpp"
#include "thread/Scheduler.hpp"
#include "util/Fmt.hpp"
#include "util/Time.hpp"

namespace corvan {

namespace {

constexpr int64_t Day = 86400;

/** Rows whose statistics one delete of the start-up names. */
constexpr size_t IdsPerDelete = 500;

/** A level whose running timeframe holds this many rows is a long load: its end goes to the log. */
constexpr long long ProgressRows = 100000;

struct RetentionCode {
    int code;
    int64_t seconds;
};
constexpr RetentionCode RetentionCodes[] = {
    {5, 2678400}, {6, 8035200}, {7, 16070400}, {8, 31536000}, {9, 94608000}};

constexpr const char *EventCountInsert =
    "INSERT INTO statistics_events (timeframe, hostid, state, count) SELECT collectedsec - collectedsec %% 60 AS "
    "timeframe, hostid, state, COUNT(*) AS count FROM event WHERE collectedsec>%lld GROUP BY timeframe, hostid, "
    "state ORDER BY timeframe, hostid;";

/** Milliseconds as time2str gives them. */
struct Elapsed {
    char text[vrel::Fmt::TimeStrSize];
    explicit Elapsed(double milli) { vrel::Fmt::time2str(text, milli); }
};

void rollback(marlo::Connection &db) noexcept {
    try {
        db.rollback();
    } catch (const vrel::Exception &) {
    }
}

/** Deletes the rows of a level from the start on whose statistic is among the ids, a statement a batch of
 *  ids, prepared once for the full batches and once for the rest. */
void deleteRestored(marlo::Connection &db, const char *table, int64_t start, const std::vector<long long> &ids) {
    marlo::PreparedStatement *full = nullptr;
    for (size_t first = 0; first < ids.size(); first += IdsPerDelete) {
        size_t n = std::min(IdsPerDelete, ids.size() - first);
        marlo::PreparedStatement *p = n == IdsPerDelete ? full : nullptr;
        if (!p) {
            std::string sql = std::string("DELETE FROM ") + table + " WHERE collectedsec >= ? AND statisticsid IN (";
            for (size_t i = 0; i < n; i++)
                sql += i ? ", ?" : "?";
            sql += ");";
            p = &db.prepareStatement(sql.c_str());
            if (n == IdsPerDelete)
                full = p;
        }
        p->setLLong(1, start);
        for (size_t i = 0; i < n; i++)
            p->setLLong((int)i + 2, ids[first + i]);
        p->execute();
    }
}

/** The rows of a level's running timeframe that the start-up put back into the cached hosts. */
struct RestoredRows {
    const char *table = nullptr;
    int64_t start = 0;
    /** The rows that the read gave. */
    long long read = 0;
    /** Some row was not put back: only the ids' rows go. */
    bool skipped = false;
    std::vector<long long> ids;
};

void deleteRestored(marlo::Connection &db, const RestoredRows &rows) {
    if (rows.skipped) {
        deleteRestored(db, rows.table, rows.start, rows.ids);
        return;
    }
    // Mostly every row of the timeframe was read and put back: then the range alone names them, which is
    // the cheapest delete by far.
    marlo::ResultSet &r =
        db.executeQuery("SELECT COUNT(*) FROM %s WHERE collectedsec >= %lld;", rows.table, (long long)rows.start);
    if (r.next() && r.getLLong(1) == rows.read)
        db.execute("DELETE FROM %s WHERE collectedsec >= %lld;", rows.table, (long long)rows.start);
    else
        db.execute("DELETE FROM %s WHERE collectedsec >= %lld AND statisticsid IN (SELECT st.id FROM service s, "
                   "statistics st WHERE s.id = st.serviceid);",
                   rows.table, (long long)rows.start);
}

/** Deletes the rows that the start-up put back, level by level, in one transaction that commits only when
 *  every level was read: a start that fails leaves them stored. The deletes cost about what the reads
 *  cost, so with a second connection from the pool they run on a thread of their own while the next
 *  level is read; without one, on the reading connection after each read. */
class RestoredRowsDeleter {
public:
    RestoredRowsDeleter(marlo::ConnectionPool &pool, marlo::Connection &reader) : own_(pool.getConnection()) {
        if (!own_) {
            inline_ = &reader;
            reader.beginTransaction();
            return;
        }
        thread_ = std::thread([this] { run(); });
    }

    /** A start that failed: the deletes stop and roll back. */
    ~RestoredRowsDeleter() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                abandoned_ = true;
            }
            changed_.notify_all();
            thread_.join();
        } else if (inline_ && !committed_) {
            rollback(*inline_);
        }
    }

    RestoredRowsDeleter(const RestoredRowsDeleter &) = delete;
    RestoredRowsDeleter &operator=(const RestoredRowsDeleter &) = delete;

    void remove(RestoredRows rows) {
        if (inline_) {
            deleteRestored(*inline_, rows);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (failure_)
                std::rethrow_exception(failure_);
            queue_.push_back(std::move(rows));
        }
        changed_.notify_all();
    }

    /** Waits for the deletes and commits them; their failure is raised here. */
    void commit() {
        if (inline_) {
            inline_->commit();
            committed_ = true;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        thread_.join();
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    void run() {
        try {
            own_.beginTransaction();
            for (;;) {
                RestoredRows rows;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return abandoned_ || finished_ || !queue_.empty(); });
                    if (abandoned_)
                        break;
                    if (queue_.empty()) {
                        lock.unlock();
                        own_.commit();
                        return;
                    }
                    rows = std::move(queue_.front());
                    queue_.pop_front();
                }
                deleteRestored(own_, rows);
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
        }
        rollback(own_);
    }

    marlo::Connection own_;
    marlo::Connection *inline_ = nullptr;
    bool committed_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<RestoredRows> queue_;
    bool finished_ = false, abandoned_ = false;
    std::exception_ptr failure_;
};

/** Puts the stored averages of a level's running timeframe back into the cached hosts' aggregates, row by
 *  row as the database gives them; rows come host by host, so a host is borrowed once for its run of rows.
 *  Gives the rows read; the ids of the statistics restored go to restored, and skipped tells whether a row
 *  found no cached host or aggregate. */
long long restoreLevel(marlo::Connection &db, int level, long long start, std::vector<long long> &restored,
                       bool &skipped) {
    marlo::ResultSet &r = db.stream(
        "SELECT s.hostid, sta.statisticsid, collectedsec, value_avg, count FROM service s, statistics st, %s sta "
        "WHERE  s.id = st.serviceid AND st.id = sta.statisticsid AND collectedsec >= %lld;",
        StatisticsAggregate::getTable(level), start);
    long long rows = 0, held = 0;
    HostObject::Write H;
    const int flags = StatisticsData::Aggregate | (level << StatisticsData::LevelShift) | StatisticsData::Changed;
    while (r.next()) {
        rows++;
        long long hostid = r.getLLong(1), statisticsid = r.getLLong(2);
        if (rows == 1 || hostid != held) {
            H.reset();
            H = HostObject::getForWrite(hostid);
            held = hostid;
        }
        Statistics *S = H ? H->getStatisticsById(statisticsid) : nullptr;
        if (!S || S->getData().getType() != StatisticsData::Aggregate) {
            skipped = true;
            continue;
        }
        StatisticsData::Slot &slot = S->getData().slot(level);
        slot.timeframe = r.getLLong(3);
        slot.flags = flags;
        slot.average = r.getDouble(4);
        slot.count = r.isnull(5) ? 1 : r.getLLong(5);
        restored.push_back(statisticsid);
    }
    return rows;
}

} // namespace

StatisticsManager::StatisticsManager(marlo::ConnectionPool &pool, vrel::Scheduler *scheduler,
                                     vrel::Observable *observable, Clock clock)
    : pool_(pool), scheduler_(scheduler), observable_(observable), clock_(clock ? clock : vrel::Time::now) {
    loadLiveStatisticsOnStart();
    if (!scheduler_)
        return;
    try {
        int64_t now = clock_();
        for (int level = 1; level <= StatisticsAggregate::Last; level++) {
            Entry &E = entries_[level];
            E.manager = this;
            E.level = level;
            double width = (double)StatisticsAggregate::getTimeframeWidth(level);
            double offset = level <= 10 ? 5 : (double)(now - StatisticsAggregate::getCurrentTimeframe(now, level) + 5);
            std::string name = std::string("StatisticsManager ") + StatisticsAggregate::getTable(level) + " store";
            E.task = makeTask(storeStatistics, &E, offset, width, name.c_str());
        }
        cleanup_ = makeTask(cleanupStatistics, this, 0, 3600, "StatisticsManager cleanup");
        events_ = makeTask(aggregateEventsTask, this, 0, 60, "StatisticsManager statistics_events");
        if (marlo::DatabaseURL::parse(pool_.getURL()).protocol == "sqlite")
            optimizer_ = makeTask(optimizeSqliteTask, this, 0, (double)Day, "StatisticsManager sqlite optimizer");
    } catch (...) {
        for (Entry &E : entries_)
            cancel(E.task);
        cancel(cleanup_);
        cancel(events_);
        cancel(optimizer_);
        throw;
    }
}

StatisticsManager::~StatisticsManager() {
    vrel::Error::debug("Cancel Statistics Manager cleanup task\n");
    cancel(cleanup_);
    vrel::Error::debug("Cancel Statistics Manager store tasks\n");
    for (Entry &E : entries_)
        cancel(E.task);
    // They too hold the manager: a run after it is freed would use freed memory.
    cancel(events_);
    cancel(optimizer_);
    vrel::Error::debug("Store live statistics\n");
    try {
        storeLiveStatisticsOnStop();
    } catch (const vrel::Exception &e) {
        vrel::Error::error("%s: %s\n", e.name(), e.message());
    }
}

vrel::Task *StatisticsManager::makeTask(void (*worker)(vrel::Task &), void *data, double offset, double interval,
                                        const char *name) {
    vrel::Task *t = scheduler_->task("%s", name);
    VREL_ASSERT(t);
    t->setWorker(worker);
    t->setData(data);
    t->periodic(offset, interval);
    t->start();
    return t;
}

// No run outlives the manager or the hosts and the pool that it uses.
void StatisticsManager::cancel(vrel::Task *&task) noexcept {
    try {
        TaskSupport::stop(task);
    } catch (const vrel::Exception &e) {
        vrel::Error::error("%s: %s\n", e.name(), e.message());
        task = nullptr;
    }
}

std::vector<std::string> StatisticsManager::getTaskNames() const {
    std::vector<std::string> names;
    for (const Entry &E : entries_)
        if (E.task)
            names.emplace_back(E.task->getName());
    for (vrel::Task *t : {cleanup_, events_, optimizer_})
        if (t)
            names.emplace_back(t->getName());
    return names;
}

/* ------------------------------------------------------------ Start-up */

void StatisticsManager::loadLiveStatisticsOnStart() {
    marlo::Connection db = pool_.getConnection();
    if (!db)
        THROW_PLAIN(marlo::SQLException, "Cannot initialize the analytics purging -- database connection not available");
    int64_t now = clock_();
    try {
        long long total = 0;
        RestoredRowsDeleter deleter(pool_, db);
        for (int level = 1; level <= StatisticsAggregate::Last; level++) {
            int64_t since = vrel::Time::milli();
            RestoredRows restored;
            restored.table = StatisticsAggregate::getTable(level);
            restored.start = StatisticsAggregate::getCurrentTimeframe(now, level);
            long long rows = restoreLevel(db, level, restored.start, restored.ids, restored.skipped);
            total += rows;
            restored.read = rows;
            if (rows > 0)
                vrel::Error::debug("Loaded %lld live statistics from %s in %s\n", rows, restored.table,
                                   Elapsed((double)(vrel::Time::milli() - since)).text);
            if (rows >= ProgressRows)
                vrel::Error::info("Statistics: level %d of %d (%s) restored, %lld rows in %s\n", level,
                                  StatisticsAggregate::Last, restored.table, rows,
                                  Elapsed((double)(vrel::Time::milli() - since)).text);
            // Only the rows put back into a cached host are deleted: the others stay stored. When every row
            // was put back, the ids are not needed, and the levels waiting for their deletes do not hold them.
            if (!restored.skipped)
                std::vector<long long>().swap(restored.ids);
            if (rows > 0)
                deleter.remove(std::move(restored));
        }
        int64_t waited = vrel::Time::milli();
        deleter.commit();
        if (total >= ProgressRows)
            vrel::Error::info("Statistics: %lld restored rows deleted from the database, %s after the last level\n",
                              total, Elapsed((double)(vrel::Time::milli() - waited)).text);
        vrel::Error::debug("Loading event statistics, please wait...\n");
        int64_t since = vrel::Time::milli();
        db.beginTransaction();
        rebuildEventCounts(db, now - Day);
        db.commit();
        vrel::Error::debug("Event statistics loaded within %s\n", Elapsed((double)(vrel::Time::milli() - since)).text);
    } catch (...) {
        rollback(db);
        throw;
    }
    marlo::ResultSet &r = db.executeQuery("SELECT purgeanalytics FROM corvan;");
    if (!r.next())
        THROW_PLAIN(vrel::AssertException, "Cannot initialize the analytics purging state");
    setCode(r.getInt(1));
}

void StatisticsManager::rebuildEventCounts(marlo::Connection &db, int64_t since) {
    db.execute("DELETE FROM statistics_events;");
    db.execute(EventCountInsert, (long long)since);
}

/* ------------------------------------------------------------ Store */

// The agents' requests may hold every connection of the pool for a moment, at a burst of reports or
// while a stop lets them finish: the background work waits for one as the write-behind does.
marlo::Connection StatisticsManager::connection_() { return pool_.waitForConnection(WriteUnit::ConnectionWaitMs); }

void StatisticsManager::storeStatistics(vrel::Task &task) {
    Entry &E = *static_cast<Entry *>(task.getData());
    E.manager->store(E.level, E.manager->clock_());
}

void StatisticsManager::store(int level, int64_t now) {
    VREL_ASSERT(level >= 1 && level <= StatisticsAggregate::Last);
    marlo::Connection db = connection_();
    if (!db) {
        vrel::Error::error("StatisticsManager store: skipped -- database connection not available\n");
        return;
    }
    triggerStatisticsStore(level, db, now, false);
}

void StatisticsManager::triggerStatisticsStore(int level, marlo::Connection &db, int64_t now, bool final) {
    StatisticsStore R;
    R.prepare(db, level);
    R.now = now;
    R.final = final;
    R.hostsPerTransaction = HostsPerTransaction;
    int64_t start = vrel::Time::milli();
    if (observable_)
        observable_->notifyObservers("statistics store", &R);
    R.finish();
    int64_t elapsed = vrel::Time::milli() - start;
    uint64_t total = R.count.values + R.count.snapshots;
    if (total == 0)
        return;
    const char *table = StatisticsAggregate::getTable(level);
    int64_t limit = StatisticsAggregate::getTimeframeWidth(level) * 1000;
    if (elapsed > limit)
        vrel::Error::error("StatisticsManager: the database write is slow, saved %llu statistics to %s in %s (limit <= %s)\n",
                           (unsigned long long)total, table, Elapsed((double)elapsed).text, Elapsed((double)limit).text);
    else
        vrel::Error::verbose("StatisticsManager store: %s data saved in %s (%llu live statistics + %llu snapshots => %s "
                             "per statistics)\n",
                             table, Elapsed((double)elapsed).text, (unsigned long long)R.count.values,
                             (unsigned long long)R.count.snapshots, Elapsed((double)elapsed / (double)total).text);
}

void StatisticsManager::storeLiveStatisticsOnStop() {
    marlo::Connection db = connection_();
    if (!db)
        THROW_PLAIN(marlo::SQLException, "Cannot store statistics on stop -- database connection not available");
    int64_t now = clock_();
    for (int level = 1; level <= StatisticsAggregate::Last; level++)
        triggerStatisticsStore(level, db, now, true);
}

/* ------------------------------------------------------------ Cleanup, event counts, optimizer */

void StatisticsManager::cleanupStatistics(vrel::Task &task) {
    static_cast<StatisticsManager *>(task.getData())->cleanup((int64_t)task.lastRun());
}

void StatisticsManager::cleanup(int64_t last) {
    marlo::Connection db = connection_();
    if (!db) {
        vrel::Error::error("StatisticsManager cleanup: skipped -- database connection not available\n");
        return;
    }
    int64_t retention = retention_.load();
    db.beginTransaction();
    try {
        for (int level = 1; level <= StatisticsAggregate::Last; level++) {
            int64_t since = vrel::Time::milli();
            const char *table = StatisticsAggregate::getTable(level);
            int64_t keep = std::min(StatisticsAggregate::getRetention(level), retention);
            db.execute("DELETE FROM %s WHERE collectedsec<%lld;", table, (long long)(last - keep));
            long long rows = db.rowsChanged();
            if (rows > 0)
                vrel::Error::verbose("StatisticsManager %s cleanup: finished within %s (%lld statistics deleted)\n", table,
                                     Elapsed((double)(vrel::Time::milli() - since)).text, rows);
        }
        db.execute("DELETE FROM statistics_string WHERE collectedsec<%lld;", (long long)(last - 3600));
        db.commit();
    } catch (...) {
        rollback(db);
        throw;
    }
}

void StatisticsManager::aggregateEventsTask(vrel::Task &task) {
    static_cast<StatisticsManager *>(task.getData())->aggregateEvents((int64_t)task.lastRun());
}

void StatisticsManager::aggregateEvents(int64_t last) {
    marlo::Connection db = connection_();
    if (!db) {
        vrel::Error::error("StatisticsManager: events statistics skipped -- database connection not available\n");
        return;
    }
    try {
        int64_t since = vrel::Time::milli();
        db.beginTransaction();
        try {
            rebuildEventCounts(db, last - Day);
            db.commit();
        } catch (...) {
            rollback(db);
            throw;
        }
        vrel::Error::verbose("StatisticsManager store: events count updated within %s\n",
                             Elapsed((double)(vrel::Time::milli() - since)).text);
    } catch (const vrel::Exception &e) {
        vrel::Error::error("StatisticsManager events aggregation: %s: %s\n", e.name(), e.message());
    }
}

void StatisticsManager::optimizeSqliteTask(vrel::Task &task) {
    static_cast<StatisticsManager *>(task.getData())->optimizeSqlite();
}

void StatisticsManager::optimizeSqlite() {
    marlo::Connection db = connection_();
    if (!db) {
        vrel::Error::error("StatisticsManager: sqlite optimization skipped -- database connection not available\n");
        return;
    }
    try {
        int64_t since = vrel::Time::milli();
        db.execute("PRAGMA optimize;");
        vrel::Error::verbose("StatisticsManager store: sqlite optimization finished within %s\n",
                             Elapsed((double)(vrel::Time::milli() - since)).text);
    } catch (const vrel::Exception &e) {
        vrel::Error::error("StatisticsManager sqlite optimization: %s: %s\n", e.name(), e.message());
    }
}

/* ------------------------------------------------------------ Retention */

void StatisticsManager::setCode(int code) noexcept {
    for (const RetentionCode &R : RetentionCodes)
        if (R.code == code) {
            retention_.store(R.seconds);
            code_.store(code);
            return;
        }
    retention_.store(94608000);
    code_.store(9);
}

void StatisticsManager::setRetention(int code) {
    marlo::Connection db = pool_.getConnection();
    if (!db)
        THROW_PLAIN(marlo::SQLException, "Cannot update the analytics retention -- database connection not available");
    storeRetention(db, code);
    setCode(code);
}

void StatisticsManager::storeRetention(marlo::Connection &db, int code) {
    bool known = false;
    for (const RetentionCode &R : RetentionCodes)
        known = known || R.code == code;
    db.execute("UPDATE corvan SET purgeanalytics=%d;", known ? code : 9);
}

} // namespace corvan
