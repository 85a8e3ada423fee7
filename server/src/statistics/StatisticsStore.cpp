// A store run's rows: the statistics' own rows and the logged strings at once, the aggregate rows of
// the level in multi-row inserts when the batch is written.
#include "statistics/StatisticsStore.hpp"

#include <chrono>

#include "base/Error.hpp"
#include "db/MultiRow.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "thread/OperationQueue.hpp"

namespace corvan {

namespace {

/** Rows of one multi-row insert: 1000 parameters, within every dialect's limit. */
constexpr size_t RowsPerInsert = 250;
/** Rows of the hosts written between two looks at the clock: whole multi-row inserts for the most part. */
constexpr size_t RowsPerGroup = 4 * RowsPerInsert;

void rollback(marlo::Connection &db) noexcept {
    try {
        db.rollback();
    } catch (const vrel::Exception &) {
    }
}

} // namespace

StatisticsStore::~StatisticsStore() {
    if (open_)
        rollback(*connection);
}

void StatisticsStore::prepare(marlo::Connection &db, int storeLevel) {
    connection = &db;
    level = storeLevel;
    save = &Statistics::prepareSave(db);
    remove = &Statistics::prepareDelete(db);
    saveAggregate = &Statistics::prepareSaveAggregate(db, level);
    saveString = &Statistics::prepareSaveString(db);
    aggregates_.reset();
}

// No transaction is open while a host is borrowed: a batch that held the database's write lock while it
// waited for the next host would wait on a thread that holds that host and waits for the lock (a host's
// own write, a report), and a new statistic's id may need a write of the sequence mark. The rows that
// each store writes (values and logged strings) are copied and written when the batch is full; the
// statistics' own rows, written only when a statistic first appears or goes, are written at once.
void StatisticsStore::beginHost(long long hostid) {
    VREL_ASSERT(connection);
    hosts_.push_back(Host{hostid, {}});
}

// One commit for the host's new rows: a commit for each would make the first store of many new
// statistics (the save at a stop soon after start, on SQLite above all) take minutes. The ids are taken
// before the transaction opens, since a raise of the sequence's mark inside it would wait for it on
// SQLite; the host is borrowed, as for a single insert, and no other host is waited for meanwhile.
std::vector<Statistics *> StatisticsStore::saveStatistics(const std::vector<Statistics *> &fresh) {
    VREL_ASSERT(save && !hosts_.empty() && !open_);
    if (fresh.size() > 1) {
        for (Statistics *S : fresh)
            if (S->getId() == 0)
                S->setId(Sequence::next());
        marlo::Connection &db = *connection;
        try {
            db.beginTransaction();
            open_ = true;
            MultiRowInsert rows(db, Statistics::InsertHead, 5, RowsPerInsert);
            rows.insert(fresh.size(), [&fresh](marlo::PreparedStatement &p, size_t row, int first) {
                fresh[row]->bindRow(p, first);
            });
            db.commit();
            open_ = false;
            for (Statistics *S : fresh)
                S->setFlags(S->getFlags() | Statistics::Stored);
            return fresh;
        } catch (const vrel::Exception &e) {
            vrel::Error::debug("StatisticsManager store: the new statistics of hostid %lld saved one by one -- %s: %s\n",
                               hosts_.back().id, e.name(), e.message());
            if (open_)
                rollback(db);
            open_ = false;
            for (Statistics *S : fresh)
                S->setFlags(S->getFlags() & ~Statistics::Stored);
        }
    }
    std::vector<Statistics *> stored;
    for (Statistics *S : fresh)
        if (S->executeSave(*save))
            stored.push_back(S);
    return stored;
}

void StatisticsStore::deleteStatistics(std::unique_ptr<Statistics> S) {
    VREL_ASSERT(remove && !hosts_.empty());
    Statistics::executeDelete(std::move(S), *remove);
}

void StatisticsStore::store(Statistics &S) {
    if (S.getData().getType() == StatisticsData::Aggregate)
        S.storeAggregate(*this, level, now, final, count);
    else if (S.getData().getType() == StatisticsData::String)
        S.storeString(*this, count);
}

bool StatisticsStore::aggregate(Statistics &S, const StatisticsData::Entry &entry, bool snapshot) {
    VREL_ASSERT(!hosts_.empty());
    hosts_.back().steps.push_back(Step{Step::Aggregate, snapshot, S.getServiceId(), S.getId(), 0, 0, {}, entry});
    return true;
}

bool StatisticsStore::string(Statistics &S, int64_t timestamp, const std::string &value, bool snapshot) {
    VREL_ASSERT(!hosts_.empty());
    if (!S.isStored())
        return true;
    StatisticsData::Entry at;
    at.timeframe = timestamp;
    hosts_.back().steps.push_back(Step{Step::String, snapshot, S.getServiceId(), S.getId(), 0, 0, value, at});
    return true;
}

void StatisticsStore::endHost(bool ok) {
    VREL_ASSERT(!hosts_.empty());
    if (!ok) {
        // Its rows are rolled back with the batch and not written again.
        for (const Step &step : hosts_.back().steps)
            uncount(step);
        hosts_.pop_back();
        failed_ = true;
    }
    if (hosts_.size() >= (size_t)hostsPerTransaction || (!ok && hostsPerTransaction <= 1))
        write();
}

void StatisticsStore::finish() { write(); }

// The batch's hosts go in whole, a group of them (some thousand rows) at a time, and the transaction is
// committed once it has held the database's write lock as long as a frame of the write-behind: the other
// writers (on SQLite, all of them) wait that long at most, past one host's rows, however large the batch.
void StatisticsStore::write() {
    bool empty = true;
    for (const Host &host : hosts_)
        empty = empty && host.steps.empty();
    if (empty) {
        hosts_.clear();
        failed_ = false;
        return;
    }
    marlo::Connection &db = *connection;
    size_t done = 0; // hosts whose rows are committed
    if (!failed_) {
        try {
            while (done < hosts_.size()) {
                db.beginTransaction();
                open_ = true;
                auto until = std::chrono::steady_clock::now() + vrel::OperationQueue::MaxFrameTime;
                size_t end = done;
                do {
                    size_t first = end, rows = 0;
                    while (end < hosts_.size() && (end == first || rows < RowsPerGroup))
                        rows += hosts_[end++].steps.size();
                    insertStrings(first, end);
                    insertAggregates(first, end);
                } while (end < hosts_.size() && std::chrono::steady_clock::now() < until);
                db.commit();
                open_ = false;
                done = end;
            }
        } catch (const vrel::Exception &e) {
            vrel::Error::debug("StatisticsManager store: %zu hosts written one by one -- %s: %s\n", hosts_.size() - done,
                               e.name(), e.message());
        }
    }
    if (done < hosts_.size()) {
        if (open_)
            rollback(db);
        open_ = false;
        for (size_t n = done; n < hosts_.size(); n++)
            replay(hosts_[n]);
    }
    hosts_.clear();
    failed_ = false;
}

void StatisticsStore::insertStrings(size_t first, size_t end) {
    for (size_t n = first; n < end; n++)
        for (const Step &step : hosts_[n].steps)
            if (step.kind == Step::String &&
                !Statistics::insertStringRow(*saveString, step.serviceid, step.id, step.entry.timeframe, step.text))
                THROW(vrel::AssertException, "a logged string of hostid %lld was refused", hosts_[n].id);
}

void StatisticsStore::insertAggregates(size_t first, size_t end) {
    std::vector<const Step *> rows;
    for (size_t n = first; n < end; n++)
        for (const Step &step : hosts_[n].steps)
            if (step.kind == Step::Aggregate)
                rows.push_back(&step);
    if (!aggregates_) { // made on first use, for the connection and level set by then
        std::string head = std::string("INSERT INTO ") + StatisticsAggregate::getTable(level) +
                           " (statisticsid, collectedsec, value_avg, count) VALUES ";
        aggregates_ = std::make_unique<MultiRowInsert>(*connection, head.c_str(), 4, RowsPerInsert);
    }
    aggregates_->insert(rows.size(), [&rows](marlo::PreparedStatement &p, size_t row, int first) {
        p.setLLong(first, rows[row]->id);
        p.setLLong(first + 1, rows[row]->entry.timeframe);
        p.setDouble(first + 2, rows[row]->entry.average);
        p.setLLong(first + 3, rows[row]->entry.count);
    });
}

// One transaction for the host, a statement per row, so that a failing row is logged and dropped.
void StatisticsStore::replay(const Host &host) {
    if (host.steps.empty())
        return;
    marlo::Connection &db = *connection;
    try {
        db.beginTransaction();
        for (const Step &step : host.steps) {
            bool ok = true;
            switch (step.kind) {
            case Step::Save:
                ok = Statistics::insertRow(*save, step.serviceid, step.id, step.type, step.dataType, step.text.c_str());
                break;
            case Step::Delete:
                ok = Statistics::deleteRow(*remove, step.serviceid, step.id);
                break;
            case Step::Aggregate:
                ok = Statistics::insertAggregateRow(*saveAggregate, step.serviceid, step.id, step.entry);
                break;
            case Step::String:
                ok = Statistics::insertStringRow(*saveString, step.serviceid, step.id, step.entry.timeframe, step.text);
                break;
            }
            if (!ok)
                uncount(step);
        }
        db.commit();
    } catch (const vrel::Exception &e) {
        vrel::Error::error("%s: %s when storing hostid %lld statistics\n", e.name(), e.message(), host.id);
        rollback(db);
    }
}

void StatisticsStore::uncount(const Step &step) noexcept {
    if (step.kind != Step::Aggregate && step.kind != Step::String)
        return;
    uint64_t &counter = step.snapshot ? count.snapshots : count.values;
    if (counter)
        counter--;
}

} // namespace corvan
