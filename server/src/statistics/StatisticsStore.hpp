#pragma once
// The record that the statistics manager's store run hands with "statistics store" to every cached
// host: the run's connection, the statements prepared on it, the level being stored, and the two
// counters of what the hosts inserted. It lives on the broadcaster's stack for one broadcast.
//
// Each host's observer takes its steps through the record (beginHost, the statistics' inserts and
// deletes, the rows of the level, endHost), so that the record decides how they reach the database. A
// statistic's own row is written at once, the host's new ones in one transaction; the level's rows
// (values and logged strings) are copied and written when the batch holds hostsPerTransaction hosts (1
// by default; a store run sets more and calls finish at the end), with the values in multi-row inserts,
// never while a host is borrowed, whole hosts in a transaction that ends once it has held the write lock
// for a frame of the write-behind (OperationQueue::MaxFrameTime). A host whose store fails still loses
// only its own rows: the open transaction is rolled back and the batch's hosts not yet committed are
// written again one transaction each, from the copies.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/MultiRow.hpp"
#include "statistics/Statistics.hpp"

namespace marlo {
class Connection;
class PreparedStatement;
} // namespace marlo

namespace corvan {

class StatisticsStore final : public Statistics::Writer {
public:
    StatisticsStore() = default;
    StatisticsStore(const StatisticsStore &) = delete;
    StatisticsStore &operator=(const StatisticsStore &) = delete;
    /** Rolls back a batch that finish did not end (the run failed). */
    ~StatisticsStore();

    /** Current values and history entries that the hosts inserted. */
    Statistics::StoreCount count;
    marlo::Connection *connection = nullptr;
    marlo::PreparedStatement *save = nullptr;          // Statistics::prepareSave
    marlo::PreparedStatement *remove = nullptr;        // Statistics::prepareDelete
    marlo::PreparedStatement *saveAggregate = nullptr; // Statistics::prepareSaveAggregate of the level
    marlo::PreparedStatement *saveString = nullptr;    // Statistics::prepareSaveString
    /** 1 to 13. */
    int level = 1;
    /** The time of the run; a running timeframe that has closed by then is stored. */
    int64_t now = 0;
    /** The last run at shut-down: running timeframes are stored with their partial averages. */
    bool final = false;
    /** Hosts of a batch, written together (in transactions of a frame's time at most). */
    int hostsPerTransaction = 1;

    /** Sets the connection and the level and prepares the four statements on the connection. */
    void prepare(marlo::Connection &db, int storeLevel);

    // A host's steps, in this order, on the broadcasting thread.
    /** Starts the host's rows in the batch; no transaction is open while a host is borrowed. */
    void beginHost(long long hostid);
    /** Inserts the rows of the host's statistics not yet stored, at once, in one transaction; should it
     *  fail, each one on its own (Statistics::executeSave). Gives the ones stored. */
    std::vector<Statistics *> saveStatistics(const std::vector<Statistics *> &fresh);
    /** Deletes the row of a statistic at once and frees it (Statistics::executeDelete). */
    void deleteStatistics(std::unique_ptr<Statistics> S);
    /** The level's rows of the statistic: an aggregate's slot, a logged string's values. */
    void store(Statistics &S);
    /** The host's store ended: ok, or failed (reported by the caller), which drops its rows. Writes
     *  the batch when it holds hostsPerTransaction hosts. */
    void endHost(bool ok);
    /** Writes what the batch holds; the run calls it after the broadcast. */
    void finish();

    bool aggregate(Statistics &S, const StatisticsData::Entry &entry, bool snapshot) override;
    bool string(Statistics &S, int64_t timestamp, const std::string &value, bool snapshot) override;

private:
    /** One step of a host, copied so that it can be written again without the host. */
    struct Step {
        enum Kind { Save, Delete, Aggregate, String } kind;
        bool snapshot = false;
        long long serviceid = 0;
        long long id = 0;
        int type = 0;
        int dataType = 0;
        std::string text; // the descriptor of a save, the value of a string
        StatisticsData::Entry entry;
    };
    struct Host {
        long long id;
        std::vector<Step> steps;
    };
    void write();
    /** The rows of the hosts from first to before end. */
    void insertStrings(size_t first, size_t end);
    void insertAggregates(size_t first, size_t end);
    void replay(const Host &host);
    void uncount(const Step &step) noexcept;

    std::vector<Host> hosts_;
    bool open_ = false;   // the batch's transaction
    bool failed_ = false; // a step failed: the batch is written again host by host
    /** The level's aggregate rows, many in one statement; made when first needed. */
    std::unique_ptr<MultiRowInsert> aggregates_;
};

} // namespace corvan
