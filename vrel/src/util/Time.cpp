/*
 * Reads the wall clock and the monotonic clock, sleeps, and converts between seconds since the
 * epoch and calendar fields. utcSeconds turns fields into seconds by counting days arithmetically
 * without consulting the time zone; gmtime_r or localtime_r turn seconds back into fields, so only
 * the callers of local() depend on the zone. Date keeps a UTC broken-down time and its seconds
 * together, and its changes go through normalise, which recomputes both. Failing system calls
 * raise AssertException through systemError.
 */
#include "util/Time.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include "exceptions/Exception.hpp"
#include "util/Random.hpp"

namespace vrel::Time {

namespace {

// Days before each month in a common year: index 2 is 31 + 28 = 59.
constexpr int daysum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr char months_[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr char days_[] = "SunMonTueWedThuFriSat";

[[noreturn]] void systemError(int error) {
    THROW(AssertException, "%s", strerror(error));
}

// Rounds toward minus infinity for a positive b: floorDiv(-1, 12) is 0 minus 1, giving -1, where
// plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) noexcept {
    return a / b - (a % b < 0);
}

bool isLeap(int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

/** Seconds of a UTC date with any field out of range: the month is folded into the year, the other
 *  fields count linearly. Never reads the time zone. */
int64_t utcSeconds(int64_t year, int64_t month, int64_t mday, int64_t hour, int64_t minute, int64_t second) noexcept {
    // Folding the month: -1 becomes month 11 of the year before, 12 becomes month 0 of the next.
    year += floorDiv(month, 12);
    month -= floorDiv(month, 12) * 12;
    int64_t y = year - 1;
    // Leap days before the year, 365 per year since 1900, days before the month and mday, offset
    // so the epoch is day 0: for year 1970, month 0, day 1 this is 477 + 25550 + 0 + 1 - 26027 =
    // 1, and the decrement below brings it to 0.
    int64_t days = floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400) + (year - 1900) * 365 + daysum[month] + mday - 26027;
    // The decrement is skipped from March on in a leap year, which is how that year's 29 February
    // enters the count.
    if (!(month > 1 && isLeap(year)))
        days--;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

struct tm utc(int64_t seconds) {
    time_t t = (time_t)seconds;
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        systemError(errno);
    return tm;
}

struct tm local(int64_t seconds) {
    time_t t = (time_t)seconds;
    struct tm tm;
    if (!localtime_r(&t, &tm))
        systemError(errno);
    return tm;
}

void checkRange(int v, int lo, int hi) {
    if (v < lo || v > hi)
        THROW(AssertException, "#v is outside the range (%d..%d)", lo, hi);
}

void checkDate(int year, int month, int day, int hour, int minute, int second) {
    // Day 31 passes for every month and seconds up to 61 are allowed; utcSeconds counts them on,
    // so day 31 of a 30-day month becomes day 1 of the next.
    checkRange(year, 1970, 2037);
    checkRange(month, 1, 12);
    checkRange(day, 1, 31);
    checkRange(hour, 0, 23);
    checkRange(minute, 0, 59);
    checkRange(second, 0, 61);
}

timespec toTimespec(int64_t microseconds) noexcept {
    if (microseconds < 0)
        microseconds = 0;
    return timespec{(time_t)(microseconds / 1000000), (long)(microseconds % 1000000) * 1000};
}

bool isDigit(unsigned char c) noexcept {
    return c >= '0' && c <= '9';
}

int digits(const unsigned char *p, int n) noexcept {
    int v = 0;
    for (int i = 0; i < n; i++)
        v = v * 10 + (p[i] - '0');
    return v;
}

int monthOf(const unsigned char *p) noexcept {
    for (int m = 0; m < 12; m++) {
        const char *name = months_ + 3 * m;
        int i = 0;
        // Clearing bit 0x20 folds ASCII case; stopping at the terminator keeps the scan inside the
        // string. Only three letters are compared, so a full month name matches too and parse
        // skips its rest byte by byte.
        while (i < 3 && p[i] && (p[i] & ~0x20) == (name[i] & ~0x20))
            i++;
        if (i == 3)
            return m;
    }
    return -1;
}

/** A numeric zone '+HHMM' or '+HH:MM' (or '-') at p: its offset east of UTC in seconds and its length. */
bool zoneAt(const unsigned char *p, int64_t &offset, int &length) noexcept {
    if ((*p != '+' && *p != '-') || !isDigit(p[1]) || !isDigit(p[2]))
        return false;
    const unsigned char *m = p[3] == ':' ? p + 4 : p + 3;
    // Exactly two minute digits, a third rejects the zone: "+0530" gives 19800 and length 5,
    // "-05:30" gives -19800 and length 6.
    if (!isDigit(m[0]) || !isDigit(m[1]) || isDigit(m[2]))
        return false;
    int hh = digits(p + 1, 2), mm = digits(m, 2);
    if (hh > 23 || mm > 59)
        return false;
    offset = (hh * 3600 + mm * 60) * (*p == '-' ? -1 : 1);
    length = (int)(m + 2 - p);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------- Clock

int64_t now() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        systemError(errno);
    return tv.tv_sec;
}

int64_t milli() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        systemError(errno);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

Monotonic &monotonic(Monotonic &out) {
    struct timespec ts;
    // All four fields come from one reading of a clock that changes to the wall clock do not move,
    // so they agree with each other.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        systemError(errno);
    out.seconds = ts.tv_sec;
    out.milliseconds = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    out.microseconds = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    out.nanoseconds = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    return out;
}

int usleep(int64_t microseconds) {
    timespec left = toTimespec(microseconds);
    // nanosleep writes the time left into left; a signal ends the wait early with -1, and 0 means
    // the full time passed.
    while (nanosleep(&left, &left) != 0) {
        if (errno == EINTR)
            return -1;
    }
    return 0;
}

void usleepComplete(int64_t microseconds) {
    timespec left = toTimespec(microseconds);
    while (nanosleep(&left, &left) != 0)
        ;
}

// -------------------------------------------------------------------------------------- Calendar fields

int seconds(int64_t time) {
    return utc(time).tm_sec;
}

int minutes(int64_t time) {
    return utc(time).tm_min;
}

int hour(int64_t time) {
    return utc(time).tm_hour;
}

int weekday(int64_t time) {
    return utc(time).tm_wday;
}

int day(int64_t time) {
    return utc(time).tm_mday;
}

int month(int64_t time) {
    return utc(time).tm_mon + 1;
}

int year(int64_t time) {
    return utc(time).tm_year + 1900;
}

int64_t timegm(const struct tm *tm) noexcept {
    // Only the month is checked; other fields may be out of range and are counted on. The error
    // result -1 is also the second before the epoch.
    if (!tm || tm->tm_mon < 0 || tm->tm_mon > 11)
        return -1;
    return utcSeconds((int64_t)tm->tm_year + 1900, tm->tm_mon, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

int64_t build(int year, int month, int day, int hour, int minute, int second) {
    checkDate(year, month, day, hour, minute, second);
    return utcSeconds(year, month - 1, day, hour, minute, second);
}

int64_t parse(const char *text) noexcept {
    if (!text || !*text)
        return -1;
    int day = -1, month = -1, year = -1, hour = 0, minute = 0, second = 0;
    bool timeSeen = false;
    int64_t offset = 0;
    const unsigned char *p = (const unsigned char *)text;
    while (*p) {
        int length;
        // A zone is accepted only after a time, so an earlier sign is not read as one. The
        // two-digit day test comes after the year and time tests because both also begin with two
        // digits; a one-digit day is not recognised. A repeated field keeps its last value, and
        // unmatched bytes are skipped.
        if (timeSeen && zoneAt(p, offset, length)) {
            p += length;
        } else if (isDigit(p[0]) && isDigit(p[1]) && isDigit(p[2]) && isDigit(p[3])) {
            year = digits(p, 4);
            p += 4;
        } else if (isDigit(p[0]) && isDigit(p[1]) && p[2] == ':' && isDigit(p[3]) && isDigit(p[4]) && p[5] == ':' &&
                   isDigit(p[6]) && isDigit(p[7])) {
            hour = digits(p, 2);
            minute = digits(p + 3, 2);
            second = digits(p + 6, 2);
            timeSeen = true;
            p += 8;
        } else if (isDigit(p[0]) && isDigit(p[1])) {
            day = digits(p, 2);
            p += 2;
        } else if (int m = monthOf(p); m >= 0) {
            month = m;
            p += 3;
        } else {
            p++;
        }
    }
    if (day < 0 || month < 0 || year < 0)
        return -1;
    // The offset is east of UTC, so it is subtracted: "+0100" turns 10:00 local into 09:00 UTC; a
    // missing time means midnight.
    return utcSeconds(year, month, day, hour, minute, second) - offset;
}

// ----------------------------------------------------------------------------------------------- Date

Date::Date() : Date(0, 0) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        systemError(errno);
    seconds_ = tv.tv_sec;
    usec_ = tv.tv_usec;
    tm_ = utc(seconds_);
}

Date::Date(int64_t seconds, int64_t usec) : tm_(utc(seconds)), text_{}, seconds_(seconds), usec_(usec) {}

Date at(int64_t seconds) {
    return Date(seconds, 0);
}

Date create(int year, int month, int day, int hour, int minute, int second, int64_t usec) {
    return Date(build(year, month, day, hour, minute, second), usec);
}

void Date::normalise(int64_t years, int64_t months, int64_t days) {
    // The offsets are added to the fields and counted on linearly, then tm_ is rebuilt from the
    // result, bringing every field back into range.
    int64_t seconds = utcSeconds((int64_t)tm_.tm_year + 1900 + years, (int64_t)tm_.tm_mon + months,
                                 (int64_t)tm_.tm_mday + days, tm_.tm_hour, tm_.tm_min, tm_.tm_sec);
    tm_ = utc(seconds); // raises before anything changes when the year leaves the calendar
    seconds_ = seconds;
}

void Date::setSeconds(int seconds) {
    tm_.tm_sec = seconds;
    normalise();
}

void Date::setMinutes(int minutes) {
    tm_.tm_min = minutes;
    normalise();
}

void Date::setHour(int hour) {
    // An out-of-range value carries over: setHour(25) gives 01:00 of the next day.
    tm_.tm_hour = hour;
    normalise();
}

void Date::setDay(int day) {
    tm_.tm_mday = day;
    normalise();
}

void Date::setMonth(int month) {
    // The month goes in as an offset from January, so 13 gives January of the next year; the day
    // is kept and may roll on, as 31 into a 30-day month.
    tm_.tm_mon = 0;
    normalise(0, (int64_t)month - 1, 0);
}

void Date::setYear(int year) {
    // Only the year is range-checked; 29 February moved into a year that is not leap becomes 1
    // March.
    checkRange(year, 1970, 2037);
    tm_.tm_year = year - 1900;
    normalise();
}

void Date::addDays(int days) {
    normalise(0, 0, days);
}

void Date::addMonths(int months) {
    normalise(0, months, 0);
}

void Date::addYears(int years) {
    normalise(years, 0, 0);
}

int Date::daysTo(const Date &other) const {
    // daysBetween gives the rounded distance without sign; the result is positive when other is
    // later.
    int days = daysBetween(other.seconds_, seconds_);
    return other.seconds_ < seconds_ ? -days : days;
}

const char *Date::toString() {
    return toStringFmt("%a, %d %b %Y %H:%M:%S %z");
}

const char *Date::toStringFmt(const char *format) {
    VREL_ASSERT(format);
    // strftime returns 0 when the text does not fit text_, which is then emptied; every call
    // overwrites text_.
    if (strftime(text_, sizeof text_, format, &tm_) == 0)
        text_[0] = 0;
    return text_;
}

// ------------------------------------------------------------------------------------------ To text

namespace {
char *digitsTo(char *p, int value, int width) noexcept {
    // Exactly width digits, zero-padded, written right to left: 7 at width 2 is "07"; digits
    // beyond width are dropped.
    for (int i = width - 1; i >= 0; i--, value /= 10)
        p[i] = (char)('0' + value % 10);
    return p + width;
}

/** 'Www, DD Mon YYYY HH:MM:SS' of the fields, field by field; returns the end. */
char *dateTo(char *p, const struct tm &tm) {
    int year = tm.tm_year + 1900;
    // Four digit places are written, so years outside 0 to 9999 are refused; the text is 25 bytes
    // plus a terminator.
    if (year < 0 || year > 9999)
        systemError(EOVERFLOW);
    p = (char *)memcpy(p, days_ + 3 * tm.tm_wday, 3) + 3;
    *p++ = ',';
    *p++ = ' ';
    p = digitsTo(p, tm.tm_mday, 2);
    *p++ = ' ';
    p = (char *)memcpy(p, months_ + 3 * tm.tm_mon, 3) + 3;
    *p++ = ' ';
    p = digitsTo(p, year, 4);
    *p++ = ' ';
    p = digitsTo(p, tm.tm_hour, 2);
    *p++ = ':';
    p = digitsTo(p, tm.tm_min, 2);
    *p++ = ':';
    p = digitsTo(p, tm.tm_sec, 2);
    *p = 0;
    return p;
}
} // namespace

char *str(int64_t seconds, char *buffer) {
    if (!buffer)
        return nullptr;
    // The five bytes copy " GMT" with its terminator over the end dateTo returns, so buffer needs
    // 30 bytes.
    memcpy(dateTo(buffer, utc(seconds)), " GMT", 5);
    return buffer;
}

char *localStr(int64_t seconds, char *buffer) {
    if (!buffer)
        return nullptr;
    // Local time with no zone suffix: 26 bytes.
    dateTo(buffer, local(seconds));
    return buffer;
}

char *fmt(char *result, size_t size, const char *format, int64_t seconds) {
    VREL_ASSERT(result);
    VREL_ASSERT(format);
    struct tm tm = local(seconds);
    // A size of 0 leaves result untouched; text that does not fit gives an empty string.
    if (size > 0 && strftime(result, size, format, &tm) == 0)
        result[0] = 0;
    return result;
}

char *stamp(char *result) {
    VREL_ASSERT(result);
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        systemError(errno);
    int64_t seconds = tv.tv_sec;
    // Microseconds round to the nearest millisecond; from 999500 up this gives 1000, carried into
    // the next second as .000.
    int ms = (int)((tv.tv_usec + 500) / 1000);
    if (ms == 1000) {
        seconds++;
        ms = 0;
    }
    struct tm tm = utc(seconds);
    size_t n = strftime(result, StampSize, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(result + n, StampSize - n, ".%03d", ms);
    return result;
}

namespace {
/** snprintf at offset n of a buffer of size bytes, advancing n; a full buffer takes nothing more. */
__attribute__((format(printf, 4, 5))) void appendAt(char *buffer, size_t size, size_t &n, const char *format, ...) {
    // Once only the terminator's byte is left, nothing more is written; vsnprintf reports the
    // untruncated length, so n is clamped below.
    if (n + 1 >= size)
        return;
    va_list ap;
    va_start(ap, format);
    int w = vsnprintf(buffer + n, size - n, format, ap);
    va_end(ap);
    if (w > 0)
        n = std::min(n + (size_t)w, size - 1);
}
} // namespace

char *uptime(int64_t seconds, char *buffer) {
    if (!buffer)
        return nullptr;
    *buffer = 0;
    if (seconds < 0)
        return buffer;
    // 90061 seconds gives "1d, 1h, 1m"; 86400 gives "1d, 0m", since hours appear only with a full
    // hour beyond the days while minutes always appear.
    long long days = seconds / 86400, hours = seconds % 86400 / 3600, mins = seconds % 3600 / 60;
    size_t n = 0;
    if (days > 0)
        appendAt(buffer, UptimeSize, n, "%lldd", days);
    if (seconds % 86400 >= 3600)
        appendAt(buffer, UptimeSize, n, "%s%lldh", n ? ", " : "", hours);
    appendAt(buffer, UptimeSize, n, "%s%lldm", n ? ", " : "", mins);
    return buffer;
}

int64_t tz() {
    return local(now()).tm_gmtoff;
}

char *tzStr(char *buffer) {
    VREL_ASSERT(buffer);
    int64_t offset = tz();
    if (offset == 0) {
        snprintf(buffer, TzStrSize, "GMT");
    } else {
        int64_t a = offset < 0 ? -offset : offset;
        // -18000 gives "-05:00"; % 100 keeps the hours to two digits.
        snprintf(buffer, TzStrSize, "%c%02d:%02d", offset < 0 ? '-' : '+', (int)(a / 3600 % 100), (int)(a % 3600 / 60));
    }
    return buffer;
}

// ------------------------------------------------------------------------------------------ Arithmetic

int64_t add(int64_t time, int years, int months, int days) {
    VREL_ASSERT(time >= 0);
    struct tm tm = utc(time);
    VREL_ASSERT((years <= INT_MAX - tm.tm_year) && (years >= INT_MIN + tm.tm_year));
    int64_t result = utcSeconds((int64_t)tm.tm_year + 1900 + years, (int64_t)tm.tm_mon + months,
                                (int64_t)tm.tm_mday + days, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (result < 0)
        systemError(ERANGE);
    utc(result); // a year beyond the calendar's range raises here
    return result;
}

int daysBetween(int64_t to, int64_t from) {
    VREL_ASSERT(to >= 0);
    VREL_ASSERT(from >= 0);
    int64_t t = to > from ? to - from : from - to;
    VREL_ASSERT(t <= (double)INT_MAX * 86400L);
    // Adding half a day rounds to the nearest day: 36 hours gives (129600 + 43200) / 86400 = 2,
    // and 11 hours gives 0.
    return (int)((t + 43200) / 86400);
}

// -------------------------------------------------------------------------------------------- Other

bool incron(const char *cron, int64_t seconds) {
    VREL_ASSERT(cron);
    // Fields are minute, hour, day, month and weekday (0 is Sunday), read in local time.
    struct tm tm = local(seconds);
    const int value[5] = {tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_wday};
    // A field matches once, however many items of its list match it.
    bool matched[5] = {};
    int n = 0;
    auto number = [](const unsigned char *&p) {
        int v = 0;
        // Once v reaches 100000 further digits leave it unchanged, which keeps it from
        // overflowing.
        for (; isDigit(*p); p++)
            v = v < 100000 ? v * 10 + (*p - '0') : v;
        return v;
    };
    for (const unsigned char *p = (const unsigned char *)cron; *p;) {
        unsigned char c = *p;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            p++;
        } else if (c == ',') {
            // A comma steps back to the field just counted so the next item tests it again: "0,30
            // 9-17 * * 1-5" matches at minutes 0 and 30 of hours 9 to 17, Monday to Friday. Ranges
            // are inclusive.
            n--;
            VREL_ASSERT(n < 5 && n >= 0);
            p++;
        } else if (n >= 5) {
            return false; // a sixth field
        } else if (c == '*') {
            matched[n++] = true;
            p++;
        } else if (isDigit(c)) {
            int from = number(p), to = from;
            if (*p == '-') {
                p++;
                if (!isDigit(*p))
                    return false;
                to = number(p);
            }
            if (value[n] >= from && value[n] <= to)
                matched[n] = true;
            n++;
        } else {
            return false;
        }
    }
    if (n != 5)
        return false;
    for (bool m : matched)
        if (!m)
            return false;
    return true;
}

bool backoff(bool (*attempt)(void *data), void *data) {
    VREL_ASSERT(attempt);
    // Nine waits at most, each a random count of slots below choices; the longest total is 505
    // slots, about 2.6 seconds. A signal can cut a wait short, since usleep's result is ignored.
    constexpr int64_t slot = 5100; // microseconds
    for (int k = 1; k <= 10; k++) {
        if (attempt(data))
            return true;
        if (k == 10)
            break;
        // choices of slots after call k: 2, 4, then 2^(k-1) from the third call on
        uint64_t choices = k == 1 ? 2 : k == 2 ? 4 : (uint64_t)1 << (k - 1);
        usleep((int64_t)(Random::number() % choices) * slot);
    }
    return false;
}

} // namespace vrel::Time
