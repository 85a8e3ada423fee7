#pragma once
// The measured values that agents report for their services: one Statistics is one typed value of a
// service (a scalar, a logged string with the earlier values not yet stored, or an aggregate with one
// running average per level, see StatisticsAggregate). The collector feeds values through the service
// object's setters, the host objects store them on the statistics manager's broadcast with the
// prepare and execute steps here, and the status and analytics pages print them as JSON. No locks: a
// statistic is only touched while its host is borrowed (for writing, but for printing).
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>

#include "descriptions/Codes.hpp"
#include "statistics/StatisticsAggregate.hpp"

namespace marlo {
class Connection;
class PreparedStatement;
} // namespace marlo

namespace vrel {
class Arena;
class OutputStream;
class StringBuffer;
} // namespace vrel

namespace corvan {

/** The value record of a statistic. Its flag word holds the data type, the changed mark of a string
 *  and the stale mark that the collector sets; an aggregate's slots have flag words of their own. */
class StatisticsData {
public:
    // Data types; also stored in column statistics.datatype.
    static constexpr int None = 0;
    static constexpr int String = 1;
    static constexpr int Int = 2;
    static constexpr int LLong = 3;
    static constexpr int Float = 4;
    static constexpr int Double = 5;
    static constexpr int Aggregate = 6;
    static constexpr int Last = 6;

    // The flag word: bits 0-7 the data type, 8-15 a slot's level, then the two marks.
    static constexpr int TypeMask = 0xFF;
    static constexpr int LevelShift = 8;
    static constexpr int Changed = 0x10000; // received data since it was last stored
    static constexpr int Stale = 0x20000;   // not in the agent's latest incarnation (set by the collector)

    /** A timeframe of one level: its start, flag word, number of values and their average (-1: no value). */
    struct Entry {
        int64_t timeframe = 0;
        int flags = 0;
        int64_t count = 0;
        double average = 0;
    };
    /** One level of an aggregate: the running timeframe and the closed ones not yet stored, newest first. */
    struct Slot : Entry {
        std::forward_list<Entry> history;
    };
    /** An earlier logged string not yet stored. */
    struct StringEntry {
        int64_t timestamp;
        int flags;
        std::string value;
    };

    /** A zeroed record of the data type; the slots of an aggregate carry data type and level. A type
     *  outside 1..Last raises AssertException. */
    explicit StatisticsData(int type);
    ~StatisticsData();
    StatisticsData(const StatisticsData &) = delete;
    StatisticsData &operator=(const StatisticsData &) = delete;

    int getType() const noexcept { return flags_ & TypeMask; }
    int getFlags() const noexcept { return flags_; }
    bool isChanged() const noexcept { return flags_ & Changed; }
    bool isStale() const noexcept { return flags_ & Stale; }
    void setStale(bool stale) noexcept { flags_ = stale ? flags_ | Stale : flags_ & ~Stale; }
    int64_t getTimestamp() const noexcept { return timestamp_; }
    /** Whether a value came since the record was made: at a start the records of stored statistics
     *  are made empty, and their live values (level 0 of an aggregate, scalars, strings) wait for the
     *  agent's next report. */
    bool isRead() const noexcept { return getType() == Aggregate ? slots_[0].timeframe != 0 : timestamp_ != 0; }

    // The value as its data type holds it; the others give 0 (or null).
    int getInt() const noexcept { return getType() == Int ? value_.i : 0; }
    long long getLLong() const noexcept { return getType() == LLong ? value_.ll : 0; }
    float getFloat() const noexcept { return getType() == Float ? value_.f : 0; }
    double getDouble() const noexcept { return getType() == Double ? value_.d : 0; }
    /** The current string, null when absent or not a string. */
    const char *getString() const noexcept { return string_ ? string_->c_str() : nullptr; }
    /** Earlier strings not yet stored, newest first. */
    const std::forward_list<StringEntry> &getStringHistory() const noexcept { return strings_; }
    /** The level's slot of an aggregate; AssertException for another data type or level. */
    Slot &slot(int level);
    const Slot &slot(int level) const;

    /** The value as JSON: a string quoted and escaped in the arena, numbers by their formats, an
     *  aggregate the average of the level's slot; NaN and infinite numbers print as null. */
    void print(vrel::OutputStream &out, vrel::Arena *arena, int level) const;
    /** The same appended to a text in memory. */
    void print(vrel::StringBuffer &out, vrel::Arena *arena, int level) const;

private:
    friend class Statistics;
    /** The JSON text of the value: a number in buffer, a quoted string in the arena. */
    const char *json(vrel::Arena *arena, int level, char (&buffer)[64]) const;

    int flags_;
    int64_t timestamp_ = 0;
    union {
        int i;
        long long ll;
        float f;
        double d;
    } value_{};
    std::unique_ptr<std::string> string_;
    std::forward_list<StringEntry> strings_;
    std::unique_ptr<Slot[]> slots_;
};

/** One statistic of a service; see the header comment. */
class Statistics {
public:
    /** The highest statistic type. */
    static constexpr int Last = StatisticsType_Last;
    /** Bit of the flags: the row exists in table statistics. */
    static constexpr int Stored = 0x1;

    /** What the store of a level inserted: current values, and history entries (snapshots). */
    struct StoreCount {
        uint64_t values = 0;
        uint64_t snapshots = 0;
    };

    /** A new, unstored statistic with a copy of the descriptor (null for none). A type outside 0..Last
     *  raises AssertException "Invalid statistics type: 0x%x", a bad data type as StatisticsData does. */
    Statistics(int type, int dataType, const char *descriptor);
    ~Statistics();
    Statistics(const Statistics &) = delete;
    Statistics &operator=(const Statistics &) = delete;

    /** The type's description; AssertException outside 0..Last. */
    static const char *getTypeDescription(int type);

    long long getId() const noexcept { return id_; }
    void setId(long long id) noexcept { id_ = id; }
    long long getServiceId() const noexcept { return serviceid_; }
    void setServiceId(long long serviceid) noexcept { serviceid_ = serviceid; }
    /** Null when the statistic has none. */
    const char *getDescriptor() const noexcept { return descriptor_ ? descriptor_->c_str() : nullptr; }
    int getType() const noexcept { return type_; }
    int getFlags() const noexcept { return flags_; }
    void setFlags(int flags) noexcept { flags_ = flags; }
    bool isStored() const noexcept { return flags_ & Stored; }
    StatisticsData &getData() noexcept { return data_; }
    const StatisticsData &getData() const noexcept { return data_; }
    /** The next statistic of the same type in the service (another descriptor); the chain owns it. */
    std::unique_ptr<Statistics> &next() noexcept { return next_; }

    // Setters; each requires its data type (AssertException naming it otherwise) and a text.
    /** A string kept in memory only: a new text replaces the value, no mark, no history. */
    void setString(int64_t timestamp, const char *value);
    /** A string whose changes are stored: a new text marks the record changed, and an unstored
     *  previous value goes to the history first. The same text again does nothing. */
    void logString(int64_t timestamp, const char *value);
    void setInt(int64_t timestamp, int value);
    void setLLong(int64_t timestamp, long long value);
    void setFloat(int64_t timestamp, float value);
    void setDouble(int64_t timestamp, double value);
    /** Adds a value to the running average of every level, given the 14 timeframe starts of the moment
     *  the report arrived. A new timeframe of a level closes the running one into its history; a
     *  value older than a level's timeframe leaves that level alone. A negative value (no measurement)
     *  only closes expired timeframes; so does a NaN or infinite one, which would spoil an average. */
    void setAggregate(const int64_t (&timeframes)[StatisticsAggregate::Levels], double value);

    // Statements, prepared once per store run on the run's connection and owned by it.
    static marlo::PreparedStatement &prepareSave(marlo::Connection &con);
    static marlo::PreparedStatement &prepareUpdate(marlo::Connection &con);
    static marlo::PreparedStatement &prepareDelete(marlo::Connection &con);
    /** For the level's table; level 1 to 13. */
    static marlo::PreparedStatement &prepareSaveAggregate(marlo::Connection &con, int level);
    static marlo::PreparedStatement &prepareSaveString(marlo::Connection &con);

    // Execute steps: true when they ran or had nothing to do, false (logged) on a database error.
    /** Inserts the row; a statistic without id takes the next of the sequence first and keeps it even
     *  when the insert fails, so the next store tries again with the same id. */
    bool executeSave(marlo::PreparedStatement &p);
    /** Updates the row of a stored statistic. */
    bool executeUpdate(marlo::PreparedStatement &p);
    /** Deletes the row of a stored statistic, then frees the statistic in every case. */
    static bool executeDelete(std::unique_ptr<Statistics> S, marlo::PreparedStatement &p);
    /** Inserts one timeframe of a stored statistic into the statement's level table. */
    bool executeSaveAggregate(marlo::PreparedStatement &p, const StatisticsData::Entry &data);
    /** Inserts one string value of a stored statistic. */
    bool executeSaveString(marlo::PreparedStatement &p, int64_t timestamp, const std::string &data);

    // The same rows from copies, for a writer that inserts them later; each logs a failure as its
    // execute step does.
    static bool insertRow(marlo::PreparedStatement &p, long long serviceid, long long id, int type, int dataType,
                          const char *descriptor);
    /** The five values of the statistic's own row (id, serviceid, type, datatype, descriptor) from
     *  parameter first on, for a multi-row insert. */
    void bindRow(marlo::PreparedStatement &p, int first) const;
    /** Column list of the statistic's own row up to its values, for a multi-row insert. */
    static constexpr const char *InsertHead = "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES ";
    static bool deleteRow(marlo::PreparedStatement &p, long long serviceid, long long id);
    static bool insertAggregateRow(marlo::PreparedStatement &p, long long serviceid, long long id,
                                   const StatisticsData::Entry &data);
    static bool insertStringRow(marlo::PreparedStatement &p, long long serviceid, long long id, int64_t timestamp,
                                const std::string &data);
    /** Where the store of a level puts its rows: at once through a statement, or into a batch. A
     *  snapshot is a history entry, the others the current value; false: the row was not taken. */
    class Writer {
    public:
        virtual bool aggregate(Statistics &S, const StatisticsData::Entry &entry, bool snapshot) = 0;
        virtual bool string(Statistics &S, int64_t timestamp, const std::string &value, bool snapshot) = 0;

    protected:
        ~Writer() = default;
    };
    /** Stores one level of an aggregate (statement of prepareSaveAggregate for that level): every
     *  closed timeframe of the history, then the running one when it has closed by now, or, when final
     *  (shut-down), with its partial average. A stored closed timeframe moves the slot to the start of
     *  the next one; a stored running one stays in the slot, unmarked. Failed rows are logged and
     *  dropped. Nothing for another data type or an unstored statistic. */
    void storeAggregate(marlo::PreparedStatement &p, int level, int64_t now, bool final, StoreCount &count);
    /** Stores a logged string: the history, then the current value when changed and not empty. */
    void storeString(marlo::PreparedStatement &p, StoreCount &count);
    /** The two stores with the rows handed to a writer. */
    void storeAggregate(Writer &w, int level, int64_t now, bool final, StoreCount &count);
    void storeString(Writer &w, StoreCount &count);

private:
    void requireType(int type, const char *condition) const;

    long long id_ = 0;
    long long serviceid_ = 0;
    std::unique_ptr<std::string> descriptor_;
    int type_;
    StatisticsData data_;
    int flags_ = 0;
    std::unique_ptr<Statistics> next_;
};

} // namespace corvan
