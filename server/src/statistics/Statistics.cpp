/*
 * Holds the latest value of one typed statistic, renders it as JSON, and writes it to the
 * database. A value is a string, int, long long, float, double, or an aggregate with one
 * running-average slot per level. Setters and setAggregate change data_. logString and
 * setAggregate also keep the values that a new value or a new timeframe replaced. storeAggregate
 * and storeString drain those kept values, then the current one, through a Writer; StatementWriter
 * inserts each row at once. executeSave must succeed first, because aggregate and string rows of a
 * statistic that is not stored are skipped and reported as written.
 */
#include "statistics/Statistics.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/Error.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "io/OutputStream.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/SQLException.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"
#include "values/String.hpp"

namespace corvan {

namespace {

// Indexed by the statistics type, so the order must follow the type codes; getTypeDescription
// reads it only after a range check.
const char *const TypeDescriptions[Statistics::Last + 1] = {
    "load average", "cpu usage user [%]", "cpu usage system [%]", "cpu usage wait [%]", "memory usage [%]",
    "memory usage [kB]", "swap usage [%]", "swap usage [kB]", "process cpu usage [%]", "process cpu usage total [%]",
    "process memory usage [%]", "process memory usage total [%]", "process memory usage", "process memory usage total",
    "process children count", "port response time", "unix socket response time", "ping response time",
    "space usage [%]", "space usage [MB]", "space total [MB]", "inode usage [%]", "inode usage", "inode total",
    "program status", "flags", "mode", "uid", "gid", "size [B]", "pid", "parent pid", "checksum", "timestamp",
    "process uptime", "program output", "link state", "link speed", "link duplex", "download bytes",
    "download bytes total", "download packets", "download packets total", "download errors", "download errors total",
    "upload bytes", "upload bytes total", "upload packets", "upload packets total", "upload errors",
    "upload errors total", "downtime", "process threads count", "filesystem type", "filesystem read",
    "filesystem read total", "filesystem read", "filesystem read total", "filesystem write", "filesystem write total",
    "filesystem write", "filesystem write total", "filesystem service time (read)", "filesystem service time (write)",
    "filesystem service time (wait)", "filesystem service time (run)", "filesystem service time",
    "process read [bytes]", "process read total [bytes]", "process read [operations]",
    "process read total [operations]", "process write [bytes]", "process write total [bytes]",
    "process write [operations]", "process write total [operations]", "certificate valid days", "access timestamp",
    "change timestamp", "modification timestamp", "IP address change"};

// Number of slots of an Aggregate; slot n holds the running average of level n.
constexpr int Levels = StatisticsAggregate::Levels;

/** A number as JSON: NaN and the infinities have no JSON form. */
const char *number(char (&buffer)[64], const char *format, double value) {
    // The literal "null" is returned and the buffer is left untouched; otherwise the result points
    // into the caller's buffer.
    if (!std::isfinite(value))
        return "null";
    snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

} // namespace

// ---- StatisticsData ----

StatisticsData::StatisticsData(int type) : flags_(type) {
    // None is excluded, so every StatisticsData has a real type from construction on.
    if (!(type > None && type <= Last))
        THROW_PLAIN(vrel::AssertException, "type > StatisticsData_None && type <= StatisticsData_Last");
    // Only aggregates allocate slots. Each slot's flags hold the Aggregate type plus its level
    // shifted by LevelShift; level 2, for example, gets Aggregate + (2 << LevelShift).
    if (type == Aggregate) {
        slots_ = std::make_unique<Slot[]>(Levels);
        for (int n = 0; n < Levels; n++)
            slots_[n].flags = Aggregate + (n << LevelShift);
    }
}

StatisticsData::~StatisticsData() = default;

// Both asserts guard the slots_ index: other types have no slots_ array.
StatisticsData::Slot &StatisticsData::slot(int level) {
    VREL_ASSERT(getType() == Aggregate);
    VREL_ASSERT(level >= 0 && level <= StatisticsAggregate::Last);
    return slots_[level];
}

// Shares the checks of the non-const overload.
const StatisticsData::Slot &StatisticsData::slot(int level) const {
    return const_cast<StatisticsData *>(this)->slot(level);
}

// The result lives in the caller's buffer (numbers), in the arena (quoted, escaped strings) or is
// the literal "null". The caller must keep the buffer alive while using it. An aggregate level
// with no measured value holds -1 and prints as -1.000000.
const char *StatisticsData::json(vrel::Arena *arena, int level, char (&buffer)[64]) const {
    switch (getType()) {
    case String: {
        const char *value = getString();
        return vrel::Str::cat(arena, "\"%s\"", String::escapeJSON(value).c_str());
    }
    case Int:
        snprintf(buffer, sizeof buffer, "%d", value_.i);
        return buffer;
    case LLong:
        snprintf(buffer, sizeof buffer, "%lld", value_.ll);
        return buffer;
    case Float:
        return number(buffer, "%.6f", value_.f);
    case Double:
        return number(buffer, "%.6lf", value_.d);
    case Aggregate:
        return number(buffer, "%.6lf", slot(level).average);
    default:
        // Unreachable for objects built by the constructor, which rejects any other type.
        THROW_PLAIN(vrel::AssertException, "type > StatisticsData_None && type <= StatisticsData_Last");
    }
}

void StatisticsData::print(vrel::OutputStream &out, vrel::Arena *arena, int level) const {
    // The buffer is declared here because json may return a pointer into it; it must outlive the
    // print call.
    char buffer[64];
    out.print("%s", json(arena, level, buffer));
}

void StatisticsData::print(vrel::StringBuffer &out, vrel::Arena *arena, int level) const {
    char buffer[64];
    out.append("%s", json(arena, level, buffer));
}

// ---- Statistics ----

Statistics::Statistics(int type, int dataType, const char *descriptor) : type_(type), data_(dataType) {
    // The statistics type is checked here; the data type is checked by the StatisticsData
    // constructor of data_.
    if (type < 0 || type > Last)
        THROW(vrel::AssertException, "Invalid statistics type: 0x%x", type);
    // A null descriptor leaves descriptor_ empty; the persistence methods then store "".
    if (descriptor)
        descriptor_ = std::make_unique<std::string>(descriptor);
}

Statistics::~Statistics() = default;

const char *Statistics::getTypeDescription(int type) {
    if (!(type >= 0 && type <= Last))
        THROW_PLAIN(vrel::AssertException, "type >= 0 && type <= Statistics_Last");
    return TypeDescriptions[type];
}

// Throws with the given condition text when the value's data type differs; every typed setter
// calls it first.
void Statistics::requireType(int type, const char *condition) const {
    if (data_.getType() != type)
        THROW_PLAIN(vrel::AssertException, condition);
}

// The message names the expected type through the macro argument, e.g. REQUIRE_TYPE(Int) ends in
// "StatisticsData_Int".
#define REQUIRE_TYPE(Type) requireType(StatisticsData::Type, "(S->data->type & StatisticsData_TypeMask) == StatisticsData_" #Type)

// An unchanged value keeps its old timestamp. Unlike logString, nothing is marked Changed or kept
// as history, so storeString writes nothing for it.
void Statistics::setString(int64_t timestamp, const char *value) {
    REQUIRE_TYPE(String);
    VREL_ASSERT(value);
    if (data_.string_ && *data_.string_ == value)
        return;
    data_.timestamp_ = timestamp;
    data_.string_ = std::make_unique<std::string>(value);
}

void Statistics::logString(int64_t timestamp, const char *value) {
    REQUIRE_TYPE(String);
    VREL_ASSERT(value);
    if (data_.string_ && *data_.string_ == value)
        return;
    // The replaced value goes to the history only if it was never stored (still Changed). The
    // newest goes to the front. Example: "a" at t1, then "b" at t2 before a store leaves (t1, "a")
    // in strings_ and "b" as current.
    if (data_.isChanged() && data_.string_)
        data_.strings_.push_front({data_.timestamp_, data_.flags_, std::move(*data_.string_)});
    data_.flags_ |= StatisticsData::Changed;
    data_.timestamp_ = timestamp;
    data_.string_ = std::make_unique<std::string>(value);
}

// The numeric setters overwrite value and timestamp without change tracking or history.
void Statistics::setInt(int64_t timestamp, int value) {
    REQUIRE_TYPE(Int);
    data_.timestamp_ = timestamp;
    data_.value_.i = value;
}

void Statistics::setLLong(int64_t timestamp, long long value) {
    REQUIRE_TYPE(LLong);
    data_.timestamp_ = timestamp;
    data_.value_.ll = value;
}

void Statistics::setFloat(int64_t timestamp, float value) {
    REQUIRE_TYPE(Float);
    data_.timestamp_ = timestamp;
    data_.value_.f = value;
}

void Statistics::setDouble(int64_t timestamp, double value) {
    REQUIRE_TYPE(Double);
    data_.timestamp_ = timestamp;
    data_.value_.d = value;
}

void Statistics::setAggregate(const int64_t (&timeframes)[Levels], double value) {
    REQUIRE_TYPE(Aggregate);
    // A negative or non-finite value counts as not measured. It still opens new timeframes but
    // adds to no average.
    bool measured = value >= 0 && std::isfinite(value);
    for (int n = 0; n < Levels; n++) {
        StatisticsData::Slot &slot = data_.slots_[n];
        int64_t t = timeframes[n];
        // timeframes[n] is the start of level n's current timeframe. When it moves on, a changed
        // level above 0 with an average saves its slot to history and restarts at -1. Level 0
        // keeps its average as the live value.
        if (t > slot.timeframe) { // a new timeframe begins
            if (n > 0) {
                if ((slot.flags & StatisticsData::Changed) && slot.average >= 0) {
                    slot.history.push_front(slot);
                    slot.flags &= ~StatisticsData::Changed;
                }
                slot.average = -1;
            }
            slot.count = 0;
            slot.timeframe = t;
        } else if (t < slot.timeframe) {
            // Skips this level only; other levels still take the value.
            continue; // a late value never reopens a timeframe
        }
        if (!measured) {
            // The live value says so, rather than keeping the last measured one or a 0 nobody measured.
            if (n == 0 && slot.count == 0)
                slot.average = -1;
            continue;
        }
        slot.flags |= StatisticsData::Changed;
        if (slot.count == 0) {
            slot.count = 1;
            slot.average = value;
        } else {
            slot.count++;
            // Incremental mean: average 10 over count 1, then value 20 gives count 2 and 10 + (20
            // - 10) / 2 = 15.
            slot.average += (value - slot.average) / (double)slot.count;
        }
    }
}

// ---- Persistence ----

marlo::PreparedStatement &Statistics::prepareSave(marlo::Connection &con) {
    VREL_ASSERT(con);
    // One row of five placeholders after InsertHead, bound in bindStatistic's order.
    return con.prepareStatement((std::string(InsertHead) + "(?, ?, ?, ?, ?);").c_str());
}

marlo::PreparedStatement &Statistics::prepareUpdate(marlo::Connection &con) {
    VREL_ASSERT(con);
    return con.prepareStatement("UPDATE statistics SET serviceid=?, type=?, datatype=?, descriptor=? WHERE id=?;");
}

marlo::PreparedStatement &Statistics::prepareDelete(marlo::Connection &con) {
    VREL_ASSERT(con);
    return con.prepareStatement("DELETE FROM statistics WHERE id=?;");
}

marlo::PreparedStatement &Statistics::prepareSaveAggregate(marlo::Connection &con, int level) {
    VREL_ASSERT(con);
    // Level 0 is the live slot and has no table; only levels 1 up to Last are written.
    VREL_ASSERT(level >= 1 && level <= StatisticsAggregate::Last);
    // The table name comes from the fixed table of levels, never from outside.
    std::string sql = vrel::Exception::format("INSERT INTO %s (statisticsid, collectedsec, value_avg, count) VALUES (?, ?, ?, ?);",
                                              StatisticsAggregate::getTable(level));
    return con.prepareStatement(sql.c_str());
}

marlo::PreparedStatement &Statistics::prepareSaveString(marlo::Connection &con) {
    VREL_ASSERT(con);
    return con.prepareStatement("INSERT INTO statistics_string (statisticsid, collectedsec, value) VALUES (?, ?, ?);");
}

bool Statistics::executeSave(marlo::PreparedStatement &p) {
    // The id is taken from the sequence once. A failed insert keeps it and leaves Stored unset, so
    // a retry reuses the same id.
    if (id_ == 0)
        id_ = Sequence::next();
    if (!insertRow(p, serviceid_, id_, type_, data_.getType(), descriptor_ ? descriptor_->c_str() : ""))
        return false;
    flags_ |= Stored;
    return true;
}

namespace {
// Binds five consecutive parameters starting at first, in this order: id, serviceid, type, data
// type, descriptor. bindRow passes its own offset.
void bindStatistic(marlo::PreparedStatement &p, int first, long long serviceid, long long id, int type, int dataType,
                   const char *descriptor) {
    p.setLLong(first, id);
    p.setLLong(first + 1, serviceid);
    p.setInt(first + 2, type);
    p.setInt(first + 3, dataType);
    p.setString(first + 4, descriptor);
}
} // namespace

void Statistics::bindRow(marlo::PreparedStatement &p, int first) const {
    bindStatistic(p, first, serviceid_, id_, type_, data_.getType(), descriptor_ ? descriptor_->c_str() : "");
}

bool Statistics::insertRow(marlo::PreparedStatement &p, long long serviceid, long long id, int type, int dataType,
                           const char *descriptor) {
    try {
        bindStatistic(p, 1, serviceid, id, type, dataType, descriptor);
        p.execute();
        return true;
    } catch (const marlo::SQLException &e) {
        vrel::Error::error("Statistics: database insert error (serviceid=%lld, statisticsid=%lld) -- %s: %s\n", serviceid,
                           id, e.name(), e.message());
        return false;
    }
}

bool Statistics::executeUpdate(marlo::PreparedStatement &p) {
    // A statistic never inserted has no row, so the update reports success without touching the
    // database.
    if (!isStored())
        return true;
    try {
        p.setLLong(1, serviceid_);
        p.setInt(2, type_);
        p.setInt(3, data_.getType());
        p.setString(4, descriptor_ ? descriptor_->c_str() : "");
        p.setLLong(5, id_);
        p.execute();
        return true;
    } catch (const marlo::SQLException &e) {
        vrel::Error::error("Statistics: database update error (serviceid=%lld, statisticsid=%lld) -- %s: %s\n", serviceid_,
                           id_, e.name(), e.message());
        return false;
    }
}

// Takes ownership; the object is freed on return whether or not the delete worked.
bool Statistics::executeDelete(std::unique_ptr<Statistics> S, marlo::PreparedStatement &p) {
    VREL_ASSERT(S);
    if (!S->isStored())
        return true;
    return deleteRow(p, S->serviceid_, S->id_);
}

// serviceid is used only in the error message; the row is matched by id alone.
bool Statistics::deleteRow(marlo::PreparedStatement &p, long long serviceid, long long id) {
    try {
        p.setLLong(1, id);
        p.execute();
        return true;
    } catch (const marlo::SQLException &e) {
        vrel::Error::error("Statistics: database delete error (serviceid=%lld, statisticsid=%lld) -- %s: %s\n",
                           serviceid, id, e.name(), e.message());
        return false;
    }
}

bool Statistics::executeSaveAggregate(marlo::PreparedStatement &p, const StatisticsData::Entry &data) {
    // Not stored yields true with nothing written; storeAggregate and storeString then count it as
    // written.
    return !isStored() || insertAggregateRow(p, serviceid_, id_, data);
}

bool Statistics::insertAggregateRow(marlo::PreparedStatement &p, long long serviceid, long long id,
                                    const StatisticsData::Entry &data) {
    try {
        p.setLLong(1, id);
        p.setLLong(2, data.timeframe);
        p.setDouble(3, data.average);
        p.setLLong(4, data.count);
        p.execute();
        return true;
    } catch (const marlo::SQLException &e) {
        vrel::Error::error("Statistics aggregate data: database insert error (serviceid=%lld, statisticsid=%lld: "
                           "timestamp=%ld, data=%lf, count=%lld) -- %s: %s\n",
                           serviceid, id, (long)data.timeframe, data.average, (long long)data.count, e.name(),
                           e.message());
        return false;
    }
}

bool Statistics::executeSaveString(marlo::PreparedStatement &p, int64_t timestamp, const std::string &data) {
    return !isStored() || insertStringRow(p, serviceid_, id_, timestamp, data);
}

bool Statistics::insertStringRow(marlo::PreparedStatement &p, long long serviceid, long long id, int64_t timestamp,
                                 const std::string &data) {
    try {
        p.setLLong(1, id);
        p.setLLong(2, timestamp);
        p.setString(3, data.c_str());
        p.execute();
        return true;
    } catch (const marlo::SQLException &e) {
        vrel::Error::error("Statistics string data: database insert error (serviceid=%lld, statisticsid=%lld: "
                           "timestamp=%ld, data=%s) -- %s: %s\n",
                           serviceid, id, (long)timestamp, data.c_str(), e.name(), e.message());
        return false;
    }
}

namespace {

/** Each row inserted at once with the statement. */
class StatementWriter final : public Statistics::Writer {
public:
    explicit StatementWriter(marlo::PreparedStatement &p) : p_(p) {}
    // The history-or-current flag is ignored; every row is inserted immediately.
    bool aggregate(Statistics &S, const StatisticsData::Entry &entry, bool) override {
        return S.executeSaveAggregate(p_, entry);
    }
    bool string(Statistics &S, int64_t timestamp, const std::string &value, bool) override {
        return S.executeSaveString(p_, timestamp, value);
    }

private:
    marlo::PreparedStatement &p_;
};

} // namespace

// Convenience form for a single prepared statement; storeString below does the same.
void Statistics::storeAggregate(marlo::PreparedStatement &p, int level, int64_t now, bool final, StoreCount &count) {
    StatementWriter writer(p);
    storeAggregate(writer, level, now, final, count);
}

void Statistics::storeString(marlo::PreparedStatement &p, StoreCount &count) {
    StatementWriter writer(p);
    storeString(writer, count);
}

void Statistics::storeAggregate(Writer &w, int level, int64_t now, bool final, StoreCount &count) {
    VREL_ASSERT(level >= 1 && level <= StatisticsAggregate::Last);
    if (data_.getType() != StatisticsData::Aggregate || !isStored())
        return;
    StatisticsData::Slot &slot = data_.slots_[level];
    // Oldest first, so the rows go in in time order; each entry leaves the history stored or not.
    slot.history.reverse();
    while (!slot.history.empty()) {
        if (w.aggregate(*this, slot.history.front(), true))
            count.snapshots++;
        slot.history.pop_front();
    }
    if (!(slot.flags & StatisticsData::Changed))
        return;
    // The timeframe is closed once the next one has begun by now. Example: timeframe 3600, next
    // 7200, now 7300 writes the row for 3600 and moves the slot to 7200.
    int64_t next = StatisticsAggregate::getNextTimeframe(slot.timeframe, level);
    bool closed = next <= now;
    // A running timeframe is written only on a final store.
    if (!closed && !final)
        return; // still running: storing it now would drop its later values
    // An average below 0 means nothing was measured: no row is written, yet the flag is still
    // cleared.
    if (slot.average >= 0 && w.aggregate(*this, slot, false))
        count.values++;
    slot.flags &= ~StatisticsData::Changed;
    // After a final store of an open timeframe, count and average stay, so later values keep
    // extending that mean.
    if (closed) {
        slot.count = 0;
        slot.average = -1;
        slot.timeframe = next;
    }
}

void Statistics::storeString(Writer &w, StoreCount &count) {
    if (data_.getType() != StatisticsData::String || !isStored())
        return;
    // Same drain as the aggregate history: oldest first, each entry removed after one attempt.
    data_.strings_.reverse();
    while (!data_.strings_.empty()) {
        const StatisticsData::StringEntry &entry = data_.strings_.front();
        if (w.string(*this, entry.timestamp, entry.value, true))
            count.snapshots++;
        data_.strings_.pop_front();
    }
    if (!data_.isChanged())
        return;
    data_.flags_ &= ~StatisticsData::Changed;
    // An empty current string writes no row. Changed is already cleared above, so a failed write
    // is not retried.
    if (data_.string_ && !data_.string_->empty() && w.string(*this, data_.timestamp_, *data_.string_, false))
        count.values++;
}

} // namespace corvan
