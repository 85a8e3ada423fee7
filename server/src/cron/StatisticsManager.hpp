#pragma once
// The statistics manager: when the hosts' statistics reach the database and how long they stay there.
// Its scheduled tasks store each aggregation level when the level's timeframes close (by broadcasting
// "statistics store", which every cached host answers), prune old rows hourly, rebuild the per-minute
// event counts every minute and, on SQLite, run the optimizer daily. At start-up it puts the stored
// averages of the running timeframes back into the cached hosts; at shut-down it stores them. It keeps
// the analytics retention setting (column purgeanalytics). Made by start-up after the hosts are cached.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "statistics/StatisticsAggregate.hpp"

namespace marlo {
class Connection;
class ConnectionPool;
} // namespace marlo
namespace vrel {
class Observable;
class Scheduler;
class Task;
} // namespace vrel

namespace corvan {

class StatisticsManager {
public:
    /** Hosts whose rows a store run writes together: few commits, each transaction ending once it has
     *  held the write lock for a frame of the write-behind (StatisticsStore). */
    static constexpr int HostsPerTransaction = 500;
    /** The wall clock in seconds; tests pass their own. */
    using Clock = int64_t (*)();
    /** Loads the live statistics into the cached hosts, rebuilds the event counts, reads the retention,
     *  then starts the tasks (none without a scheduler). No connection: SQLException "Cannot initialize
     *  the analytics purging -- database connection not available"; no settings row: AssertException
     *  "Cannot initialize the analytics purging state". */
    StatisticsManager(marlo::ConnectionPool &pool, vrel::Scheduler *scheduler, vrel::Observable *observable,
                      Clock clock = nullptr);
    /** Cancels every task, waits for a run in progress, then stores every level's running values. */
    ~StatisticsManager();
    StatisticsManager(const StatisticsManager &) = delete;
    StatisticsManager &operator=(const StatisticsManager &) = delete;

    /** The retention code, 5 to 9. */
    int getRetention() const noexcept { return code_.load(); }
    /** Sets the code (another than 5 to 9 becomes 9) and stores it. No connection: SQLException
     *  "Cannot update the analytics retention -- database connection not available". */
    void setRetention(int code);
    /** setRetention in two steps, for a caller that writes several settings in one transaction: the
     *  write on its connection, then, once that committed, the code in memory. */
    static void storeRetention(marlo::Connection &db, int code);
    void adoptRetention(int code) noexcept { setCode(code); }
    /** The retention in seconds of the code. */
    int64_t getRetentionSeconds() const noexcept { return retention_.load(); }

    // What the tasks run, each on a connection of its own; the tasks pass the clock or their start.
    /** The store run of a level at time now. */
    void store(int level, int64_t now);
    /** Prunes the rows older than the retention, counted back from last. */
    void cleanup(int64_t last);
    /** Rebuilds the per-minute event counts of the day before last. */
    void aggregateEvents(int64_t last);
    void optimizeSqlite();

    /** The names of the tasks, in the order they were made. */
    std::vector<std::string> getTaskNames() const;
    /** The store task of the level (1 to 13), null without a scheduler. */
    vrel::Task *getStoreTask(int level) const noexcept {
        return level >= 1 && level <= StatisticsAggregate::Last ? entries_[level].task : nullptr;
    }

private:
    /** A connection of the pool, waited for a bounded time when all are lent; none when none comes back. */
    marlo::Connection connection_();
    struct Entry {
        vrel::Task *task = nullptr;
        StatisticsManager *manager = nullptr;
        int level = 0;
    };
    static void storeStatistics(vrel::Task &task);
    static void cleanupStatistics(vrel::Task &task);
    static void aggregateEventsTask(vrel::Task &task);
    static void optimizeSqliteTask(vrel::Task &task);
    void loadLiveStatisticsOnStart();
    void storeLiveStatisticsOnStop();
    void triggerStatisticsStore(int level, marlo::Connection &db, int64_t now, bool final);
    void rebuildEventCounts(marlo::Connection &db, int64_t since);
    void setCode(int code) noexcept;
    vrel::Task *makeTask(void (*worker)(vrel::Task &), void *data, double offset, double interval, const char *name);
    void cancel(vrel::Task *&task) noexcept;

    marlo::ConnectionPool &pool_;
    vrel::Scheduler *scheduler_;
    vrel::Observable *observable_;
    Clock clock_;
    std::atomic<int64_t> retention_{0};
    std::atomic<int> code_{9};
    vrel::Task *cleanup_ = nullptr;
    vrel::Task *optimizer_ = nullptr;
    vrel::Task *events_ = nullptr;
    Entry entries_[StatisticsAggregate::Levels];
};

} // namespace corvan

namespace corvan {
/** The process's statistics manager while the server runs. */
inline StatisticsManager *Statistics_Manager = nullptr;
} // namespace corvan
