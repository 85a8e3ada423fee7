#pragma once
// The system's clock and date arithmetic: wall, millisecond and monotonic clocks, sleeping, UTC calendar
// fields, HTTP dates (headers, cookies), log time stamps, uptime texts, cron matching and a randomised
// back-off. Times are seconds since 1970-01-01 00:00:00 UTC in 64-bit integers unless a name says milli.
// Calendar arithmetic is done in UTC only, so daylight-saving changes never shift a result; the
// functions that say "local" are the only ones that read the process's time zone.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

namespace vrel::Time {

/** Buffer sizes of the functions that write into a caller's buffer. */
inline constexpr size_t StrSize = 30;
inline constexpr size_t LocalStrSize = 26;
inline constexpr size_t StampSize = 24;
inline constexpr size_t UptimeSize = 24;
inline constexpr size_t TzStrSize = 7;

/** A monotonic clock reading, the whole reading in each unit. */
struct Monotonic {
    int64_t seconds;
    int64_t milliseconds;
    int64_t microseconds;
    int64_t nanoseconds;
};

// Clock. A failing system call raises AssertException with the system error text.
int64_t now();
int64_t milli();
Monotonic &monotonic(Monotonic &out);
/** The monotonic clock in milliseconds: what deadlines and waits are measured on, whatever the wall clock does. */
inline int64_t monotonicMilli() {
    Monotonic m;
    return monotonic(m).milliseconds;
}
/** The same in microseconds, for waits shorter than a millisecond's steps. */
inline int64_t monotonicMicro() {
    Monotonic m;
    return monotonic(m).microseconds;
}
/** 0 after the full time, -1 when a signal interrupted the sleep. */
int usleep(int64_t microseconds);
/** Sleeps the full time, whatever signals arrive. */
void usleepComplete(int64_t microseconds);

// UTC calendar fields of a time.
int seconds(int64_t time);
int minutes(int64_t time);
int hour(int64_t time);
/** 0 = Sunday. */
int weekday(int64_t time);
int day(int64_t time);
/** 1 to 12. */
int month(int64_t time);
int year(int64_t time);

/** UTC broken-down time to seconds; -1 for a month outside 0 to 11. Other fields are taken as they are. */
int64_t timegm(const struct tm *tm) noexcept;
/** UTC seconds of a date in 1970..2037; a field out of range raises AssertException. */
int64_t build(int year, int month, int day, int hour, int minute, int second);
/** Parses an HTTP-style date ('Sun, 06 Nov 1994 08:49:37 GMT'); a numeric zone ('+0100') after the time
 *  is applied. -1 when the text is null, empty or lacks the day, the month or a four-digit year. */
int64_t parse(const char *text) noexcept;

/** A moment with its UTC calendar fields, for date arithmetic. Setters and adders take fields out of
 *  range (day 32, month 13, hour -1) and normalise them in UTC. */
class Date {
public:
    /** The current time with microseconds. */
    Date();

    int64_t getTime() const noexcept { return seconds_; }
    int64_t getUsec() const noexcept { return usec_; }
    int64_t getTimeMilli() const noexcept { return seconds_ * 1000 + usec_ / 1000; }
    double toFloat() const noexcept { return (double)seconds_ + (double)usec_ / 1000000.0; }

    int getSeconds() const noexcept { return tm_.tm_sec; }
    int getMinutes() const noexcept { return tm_.tm_min; }
    int getHour() const noexcept { return tm_.tm_hour; }
    /** 0 = Sunday. */
    int getWeekDay() const noexcept { return tm_.tm_wday; }
    /** 0 = 1 January. */
    int getDayOfYear() const noexcept { return tm_.tm_yday; }
    int getDay() const noexcept { return tm_.tm_mday; }
    /** 1 to 12. */
    int getMonth() const noexcept { return tm_.tm_mon + 1; }
    int getYear() const noexcept { return tm_.tm_year + 1900; }

    void setSeconds(int seconds);
    void setMinutes(int minutes);
    void setHour(int hour);
    void setDay(int day);
    /** 1 to 12 (others are normalised into other years). */
    void setMonth(int month);
    /** 1970 to 2037, AssertException otherwise. */
    void setYear(int year);
    void addDays(int days);
    void addMonths(int months);
    void addYears(int years);

    /** Whole days from this date to other, to the nearest day; negative when other is earlier. */
    int daysTo(const Date &other) const;

    /** "%a, %d %b %Y %H:%M:%S %z" of the UTC fields, kept in this object; empty when it does not fit. */
    const char *toString();
    /** strftime of the UTC fields, kept in this object; empty when it does not fit. */
    const char *toStringFmt(const char *format);

private:
    friend Date at(int64_t seconds);
    friend Date create(int year, int month, int day, int hour, int minute, int second, int64_t usec);
    Date(int64_t seconds, int64_t usec);
    /** Adds to the calendar fields, then normalises every field in UTC. */
    void normalise(int64_t years = 0, int64_t months = 0, int64_t days = 0);

    struct tm tm_;
    char text_[128];
    int64_t seconds_;
    int64_t usec_;
};

/** The given time, microseconds 0. */
Date at(int64_t seconds);
/** The given UTC time, fields checked as by build(). */
Date create(int year, int month, int day, int hour, int minute, int second, int64_t usec);

// Seconds to text.
/** 'Www, DD Mon YYYY HH:MM:SS GMT' (the HTTP date) into a buffer of StrSize bytes; null for a null buffer. */
char *str(int64_t seconds, char *buffer);
/** 'Www, DD Mon YYYY HH:MM:SS' in local time into a buffer of LocalStrSize bytes; null for a null buffer. */
char *localStr(int64_t seconds, char *buffer);
/** strftime in local time; an empty result when it does not fit. */
char *fmt(char *result, size_t size, const char *format, int64_t seconds) __attribute__((format(strftime, 3, 0)));
/** The current UTC time as "%Y-%m-%dT%H:%M:%S.mmm" into a buffer of StampSize bytes. */
char *stamp(char *result);
/** A duration as '5m', '2h, 3m', '3d, 5m' or '3d, 2h, 5m' into a buffer of UptimeSize bytes; empty when
 *  negative; null for a null buffer. */
char *uptime(int64_t seconds, char *buffer);
/** The local zone's offset east of UTC in seconds, now. */
int64_t tz();
/** "GMT", or the local offset as '+HH:MM' or '-HH:MM', into a buffer of TzStrSize bytes. */
char *tzStr(char *buffer);

// Arithmetic.
/** Adds calendar years, months and days in UTC. */
int64_t add(int64_t time, int years, int months, int days);
/** |to - from| in days, to the nearest day. */
int daysBetween(int64_t to, int64_t from);

/** True when the local time matches the five-field cron expression (minute hour day month weekday). */
bool incron(const char *cron, int64_t seconds);

/** Calls attempt(data) until it returns true, at most 10 times, with random, growing sleeps between. */
bool backoff(bool (*attempt)(void *data), void *data);
template <class F> bool backoff(F &&attempt) {
    return backoff([](void *f) -> bool { return (*static_cast<std::remove_reference_t<F> *>(f))(); }, (void *)&attempt);
}

} // namespace vrel::Time
