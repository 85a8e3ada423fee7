/*
 * Maps each aggregation level to its table, timeframe width and retention, and turns a time into
 * the start of the level's timeframe: fixed widths for levels 1 to 9, calendar days for 10 to 13.
 * Timeframe steps and range choices derive from the same Table.
 */
#include "statistics/StatisticsAggregate.hpp"

#include "exceptions/Exception.hpp"
#include "util/Time.hpp"

namespace corvan::StatisticsAggregate {

namespace {

constexpr int64_t Day = 86400;

struct Level {
    const char *table;
    int64_t width;
    int64_t retention;
};

// Indexed by level; row 0 is level 0, with no table, width or retention.
constexpr Level Table[Levels] = {
    {nullptr, 0, 0},
    {"statistics_aggregate_1m", 60, 1209600},
    {"statistics_aggregate_2m", 120, 1209600},
    {"statistics_aggregate_15m", 900, 16070400},
    {"statistics_aggregate_30m", 1800, 16070400},
    {"statistics_aggregate_1h", 3600, 31536000},
    {"statistics_aggregate_2h", 7200, 31536000},
    {"statistics_aggregate_4h", 14400, 31536000},
    {"statistics_aggregate_12h", 43200, 94608000},
    {"statistics_aggregate_1d", 86400, 94608000},
    {"statistics_aggregate_3d", 259200, 94608000},
    {"statistics_aggregate_7d", 604800, 94608000},
    {"statistics_aggregate_14d", 1209600, 94608000},
    {"statistics_aggregate_4w", 2419200, 94608000},
};

// The three getters go through this range check; the timeframe functions check ranges themselves.
const Level &row(int level) {
    VREL_ASSERT(level >= 0 && level <= Last);
    return Table[level];
}

/** Midnight UTC of the day that holds the time (also before 1970). */
int64_t midnight(int64_t seconds) noexcept {
    // C++ remainder keeps the sign: midnight(-1) has rest -1, so it subtracts 86399 and gives
    // -86400.
    int64_t rest = seconds % Day;
    return seconds - (rest < 0 ? rest + Day : rest);
}

} // namespace

const char *getTable(int level) {
    return row(level).table;
}

int64_t getTimeframeWidth(int level) {
    return row(level).width;
}

int64_t getRetention(int level) {
    return row(level).retention;
}

int64_t getCurrentTimeframe(int64_t seconds, int level) noexcept {
    if (level == 0)
        return seconds;
    if (level >= 1 && level <= 9) {
        // Example for level 2 (width 120): 250 seconds gives rest 10, so the timeframe starts at
        // 240.
        int64_t width = Table[level].width, rest = seconds % width;
        return seconds - (rest < 0 ? rest + width : rest);
    }
    if (level >= 10 && level <= Last) {
        vrel::Time::Date date = vrel::Time::at(seconds);
        int days;
        if (level == 11)
            days = (date.getWeekDay() + 6) % 7; // weeks begin on Monday
        else
            days = date.getDayOfYear() % (int)(Table[level].width / Day); // restart on 1 January
        return midnight(seconds) - days * Day;
    }
    return 0;
}

int64_t getNextTimeframe(int64_t start, int level) noexcept {
    if (level < 1 || level > Last)
        return start;
    // A timeframe is at most one width long, so one width on always lands in the next one, and
    // that one's start comes from the calendar: 1 January after a year's short last timeframe.
    return getCurrentTimeframe(start + Table[level].width, level);
}

int getHighestPrecisionForRange(int64_t timefrom, int64_t timeto, int64_t now) {
    VREL_ASSERT(timefrom <= timeto);
    // A one-day range gives step 864: levels 1 and 2 are too narrow, so level 3 (900 s) wins if
    // its retention reaches timefrom. Level 0 only fits ranges under 100 seconds that start at now
    // or later.
    int64_t step = (timeto - timefrom) / 100;
    for (int level = 0; level <= Last; level++)
        if (timefrom >= now - Table[level].retention && Table[level].width >= step)
            return level;
    return Last;
}

int getHighestPrecisionForRange(int64_t timefrom, int64_t timeto) {
    return getHighestPrecisionForRange(timefrom, timeto, vrel::Time::now());
}

} // namespace corvan::StatisticsAggregate
