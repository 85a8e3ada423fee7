#pragma once
// The aggregation levels of charted values: level 0 is the latest value, levels 1 to 13 running
// averages over timeframes from one minute to four weeks, each with its table and retention. The
// statistics record, the store of a level and the charts of the analytics report read them here.
// Pure calendar arithmetic in UTC: no allocation, no lock.
#include <cstdint>

namespace corvan::StatisticsAggregate {

/** Levels 0 to Last, so Last + 1 slots in an aggregate. */
inline constexpr int Last = 13;
inline constexpr int Levels = Last + 1;

/** The level's table; null for level 0 (memory only). A level outside 0..Last raises AssertException. */
const char *getTable(int level);
/** Seconds of one timeframe of the level (0 for level 0); the last timeframe of a year is shorter for
 *  levels 10, 12 and 13, which restart on 1 January. */
int64_t getTimeframeWidth(int level);
/** Seconds the level's rows are kept (0 for level 0). */
int64_t getRetention(int level);

/** Start of the level's timeframe that holds the time: the time itself for level 0, multiples of the
 *  width for levels 1 to 9, Mondays for level 11, and for levels 10, 12 and 13 cycles of 3, 14 and 28
 *  days counted from 1 January; 0 for any other level. */
int64_t getCurrentTimeframe(int64_t seconds, int level) noexcept;
/** Start of the timeframe after the one that starts at start: computed from the calendar, so the short
 *  last timeframe of a year is followed by 1 January. The start itself for level 0 or another level. */
int64_t getNextTimeframe(int64_t start, int level) noexcept;

/** The finest level that charts the range with at most about 100 points a width and keeps rows that
 *  old, seen at the time now; 13 when none does. timefrom after timeto raises AssertException. */
int getHighestPrecisionForRange(int64_t timefrom, int64_t timeto, int64_t now);
/** The same, seen now. */
int getHighestPrecisionForRange(int64_t timefrom, int64_t timeto);

} // namespace corvan::StatisticsAggregate
