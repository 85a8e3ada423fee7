/*
 * Tests the Time utility: conversion between calendar fields and epoch seconds, HTTP date parsing
 * and formatting, local-time texts, date arithmetic, cron matching, retries, clocks and sleeps.
 * Tests that depend on the time zone use the TimeZone fixture. Its SetUp saves TZ and forces UTC,
 * and its TearDown puts TZ back and calls tzset, so a zone() switch inside one test cannot reach
 * later tests. The fixed instants Wednesday and Rfc are shared reference points whose expected
 * fields are checked in several tests. The sleep test installs a SIGALRM handler through the
 * scoped Alarms class, which stops the timer and restores the previous handler when it goes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>

#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "util/Time.hpp"

using namespace vrel;

namespace {

// 2024-05-15 10:30:00 UTC, a Wednesday.
constexpr int64_t Wednesday = 1715769000;
// Sun, 06 Nov 1994 08:49:37 GMT
constexpr int64_t Rfc = 784111777;

/** Runs each test in a chosen time zone and gives the process its own zone back afterwards. */
class TimeZone : public testing::Test {
protected:
    // Records whether TZ existed at all, so that TearDown can unset it again rather than leave
    // behind a TZ the process never had.
    void SetUp() override {
        // getenv's pointer may be invalidated by a later setenv, so the value is copied into
        // saved_ before zone() changes TZ.
        const char *tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz)
            saved_ = tz;
        zone("UTC");
    }
    // The overwrite flag 1 replaces whatever TZ a test set through zone().
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        // setenv alone does not make the C library re-read TZ; tzset does, so later local-time
        // conversions use the restored zone.
        tzset();
    }
    // Static, so tests can switch zones in the middle, as often as they need; tzset makes the next
    // localtime call use the new zone.
    static void zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool hadTz_ = false;
    std::string saved_;
};

// Converts human numbering to struct tm's: years since 1900 and months 0..11, so fields(1994, 11,
// 6) sets tm_year 94 and tm_mon 10. Every other field is zeroed, including tm_isdst.
struct tm fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

} // namespace

using TimeTest = TimeZone;

// 951868800 - 951782400 = 86400, so 29 Feb and 1 Mar 2000 lie one day apart, which confirms that
// 2000, divisible by 400, counts as a leap year.
TEST(Time, TimegmKnownDates) {
    struct Case {
        struct tm tm;
        int64_t seconds;
    } cases[] = {
        {fields(1970, 1, 1), 0},
        {fields(2000, 3, 1), 951868800},
        {fields(2000, 2, 29), 951782400},
        {fields(1994, 11, 6, 8, 49, 37), Rfc},
        {fields(2100, 3, 1), 4107542400},     // 2100 is no leap year
        {fields(2037, 12, 31, 23, 59, 59), 2145916799},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Time::timegm(&c.tm), c.seconds);
    }
    // Months outside 0..11 give -1 here, whereas the C library's timegm would normalise them into
    // another year.
    struct tm bad = fields(2000, 1, 1);
    bad.tm_mon = 12;
    EXPECT_EQ(Time::timegm(&bad), -1);
    bad.tm_mon = -1;
    EXPECT_EQ(Time::timegm(&bad), -1);
}

// Every day from 1970 to 2400, at a time of day, against the C library's conversion.
TEST(Time, TimegmAgreesWithTheCLibraryOverCenturies) {
    // About 430 years × 372 month-day pairs, each compared with ::timegm at 13:14:15 so that the
    // time of day is also checked.
    for (int year = 1970; year <= 2400; year++)
        for (int month = 1; month <= 12; month++)
            for (int day = 1; day <= 31; day++) {
                struct tm tm = fields(year, month, day, 13, 14, 15);
                // ::timegm normalises and rewrites its argument, so it works on a copy and the
                // original stays for Time::timegm.
                struct tm copy = tm;
                int64_t expected = ::timegm(&copy);
                // A day that does not exist rolls into the next month, for example 31 April
                // becomes 1 May, which changes tm_mon; such days are skipped.
                if (copy.tm_mon != tm.tm_mon)
                    continue; // not a day of this month
                // ASSERT stops at the first mismatch instead of reporting thousands of failures.
                ASSERT_EQ(Time::timegm(&tm), expected) << year << "-" << month << "-" << day;
            }
}

TEST(Time, CalendarFieldsInUtc) {
    // Rfc is 08:49:37 on Sunday 6 Nov 1994. Weekdays count from Sunday as 0, months from 1, and
    // the year is given in full, unlike struct tm.
    EXPECT_EQ(Time::seconds(Rfc), 37);
    EXPECT_EQ(Time::minutes(Rfc), 49);
    EXPECT_EQ(Time::hour(Rfc), 8);
    EXPECT_EQ(Time::weekday(Rfc), 0);
    EXPECT_EQ(Time::day(Rfc), 6);
    EXPECT_EQ(Time::month(Rfc), 11);
    EXPECT_EQ(Time::year(Rfc), 1994);
}

TEST(Time, BuildChecksEveryField) {
    EXPECT_EQ(Time::build(1994, 11, 6, 8, 49, 37), Rfc);
    EXPECT_EQ(Time::build(2000, 2, 29, 0, 0, 0), 951782400);
    // A seconds value of 61 is accepted (the range is 0..61) and simply adds seconds: 61 seconds
    // after the epoch is 61.
    EXPECT_EQ(Time::build(1970, 1, 1, 0, 0, 61), 61);
    struct Case {
        int y, mo, d, h, mi, s;
        const char *message;
    } cases[] = {
        {2038, 1, 1, 0, 0, 0, "#v is outside the range (1970..2037)"},
        {1969, 1, 1, 0, 0, 0, "#v is outside the range (1970..2037)"},
        {2000, 13, 1, 0, 0, 0, "#v is outside the range (1..12)"},
        {2000, 1, 0, 0, 0, 0, "#v is outside the range (1..31)"},
        {2000, 1, 1, 24, 0, 0, "#v is outside the range (0..23)"},
        {2000, 1, 1, 0, 60, 0, "#v is outside the range (0..59)"},
        {2000, 1, 1, 0, 0, 62, "#v is outside the range (0..61)"},
    };
    // build and create, which takes microseconds as its extra argument, must refuse each
    // out-of-range field with the same assertion text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_TRUE(raises<AssertException>([&] { Time::build(c.y, c.mo, c.d, c.h, c.mi, c.s); }, c.message));
        EXPECT_TRUE(raises<AssertException>([&] { Time::create(c.y, c.mo, c.d, c.h, c.mi, c.s, 0); }, c.message));
    }
}

TEST(Time, Parse) {
    struct Case {
        const char *text;
        int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", Rfc},
        {"sun, 06 NOV 1994 08:49:37 gmt", Rfc},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", Rfc},
        {"06 Nov 1994", 784080000},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Fri, 31 Dec 1999 23:59:59 GMT", 946684799},
        {"Thu, 31 Dec 2037 23:59:59 GMT", 2145916799},
        {"06 November 1994", 784080000},
        // a later field of the same kind wins
        {"01 Jan 2000 06 Nov 1994", 784080000},
        // numeric zones after the time are applied
        {"Sun, 06 Nov 1994 08:49:37 +0000", Rfc},
        {"Sun, 06 Nov 1994 09:49:37 +0100", Rfc},
        {"Sun, 06 Nov 1994 06:19:37 -0230", Rfc},
        {"Sun, 06 Nov 1994 10:49:37 +02:00", Rfc},
        {"Sun, 06 Nov 1994 00:30:00 +0100", 784080000 - 1800}, // the day before in UTC
        // missing day, month or four-digit year
        {"Nov 1994", -1},
        {"Sunday, 06-Nov-94 08:49:37 GMT", -1},
        {"Sun Nov  6 08:49:37 1994", -1},
        {"06 1994", -1},
        {"", -1},
        {"garbage", -1},
    };
    // A date without a time gives midnight: 784080000 = Rfc - (8·3600 + 49·60 + 37). A numeric
    // zone is subtracted from the time shown, so 09:49:37 +0100 is 08:49:37 UTC, and 06:19:37
    // -0230 plus 2:30 is the same instant. Two-digit years and the asctime layout give -1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Time::parse(c.text), c.seconds);
    }
    EXPECT_EQ(Time::parse(nullptr), -1);
}

TEST(Time, HttpDateRoundTrips) {
    // 4107542399 is one second before 1 Mar 2100, that is 28 Feb, because 2100 has no 29 Feb;
    // 253402300799 is the last time with a four-digit year. Parsing accepts years past the 2037
    // limit that build enforces.
    const int64_t times[] = {0, 1, Rfc, 951782400, 951868799, 946684799, 2145916799, 4107542399, 253402300799};
    for (int64_t t : times) {
        char buffer[Time::StrSize];
        ASSERT_EQ(Time::str(t, buffer), buffer);
        SCOPED_TRACE(buffer);
        // The fixed format always has 29 characters while the year has four digits, which is why
        // any time past that raises.
        EXPECT_EQ(strlen(buffer), 29u);
        EXPECT_EQ(Time::parse(buffer), t);
    }
    char buffer[Time::StrSize];
    EXPECT_STREQ(Time::str(0, buffer), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(Time::str(Rfc, buffer), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(Time::str(951782400, buffer), "Tue, 29 Feb 2000 00:00:00 GMT");
    // A null buffer gives back null instead of raising.
    EXPECT_EQ(Time::str(0, nullptr), nullptr);
    // a five-digit year would not fit the fixed format
    EXPECT_THROW(Time::str(253402300800, buffer), AssertException);
}

TEST_F(TimeTest, LocalTextsFollowTheZone) {
    zone("Europe/Oslo");
    char buffer[64];
    // Oslo is one hour ahead of UTC in January and two hours ahead in May (CEST), hence 01:00 and
    // 12:30. localStr adds no zone name.
    EXPECT_STREQ(Time::localStr(0, buffer), "Thu, 01 Jan 1970 01:00:00");
    EXPECT_STREQ(Time::localStr(Wednesday, buffer), "Wed, 15 May 2024 12:30:00");
    EXPECT_EQ(Time::localStr(0, nullptr), nullptr);
    EXPECT_STREQ(Time::fmt(buffer, sizeof buffer, "%Y-%m-%d %H:%M %Z", Wednesday), "2024-05-15 12:30 CEST");
    // The date needs 11 bytes with its terminator, so a 5-byte buffer yields an empty text instead
    // of a cut one.
    EXPECT_STREQ(Time::fmt(buffer, 5, "%Y-%m-%d", Wednesday), "");
    // The assertion texts name the null parameter: result for the buffer, format for the format.
    EXPECT_TRUE(raises<AssertException>([&] { Time::fmt(nullptr, 5, "%Y", 0); }, "result"));
    const char *noFormat = nullptr;
    EXPECT_TRUE(raises<AssertException>([&] { Time::fmt(buffer, 5, noFormat, 0); }, "format"));
    // the HTTP date stays in UTC whatever the zone
    EXPECT_STREQ(Time::str(Rfc, buffer), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(TimeTest, ZoneOffsets) {
    struct Case {
        const char *tz;
        int64_t offset;
        const char *text;
    } cases[] = {
        {"UTC", 0, "GMT"},
        {"Asia/Kolkata", 19800, "+05:30"},
        {"AAA3:30", -12600, "-03:30"},
        {"BBB-14", 50400, "+14:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        zone(c.tz);
        char buffer[Time::TzStrSize];
        // The offset is in seconds east of UTC: Kolkata is 5·3600 + 30·60 = 19800. In a POSIX TZ
        // the number counts hours west, so AAA3:30 is -12600 and BBB-14 is +50400. UTC is written
        // as GMT instead of +00:00.
        EXPECT_EQ(Time::tz(), c.offset);
        EXPECT_STREQ(Time::tzStr(buffer), c.text);
    }
}

TEST(Time, StampIsNowInUtcWithMilliseconds) {
    char buffer[Time::StampSize];
    int64_t before = Time::now();
    ASSERT_EQ(Time::stamp(buffer), buffer);
    int64_t after = Time::now();
    // The layout is YYYY-MM-DDTHH:MM:SS.mmm, that is 10 + 1 + 8 + 1 + 3 = 23 characters.
    ASSERT_EQ(strlen(buffer), 23u) << buffer;
    struct tm tm = {};
    const char *end = strptime(buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    ASSERT_NE(end, nullptr) << buffer;
    EXPECT_EQ(end[0], '.');
    for (int i = 1; i <= 3; i++)
        EXPECT_TRUE(end[i] >= '0' && end[i] <= '9') << buffer;
    // Time::timegm reads the parsed fields as UTC, so the stamp is only bracketed by the two now()
    // values when it was written in UTC.
    int64_t stamped = Time::timegm(&tm);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after + 1); // the milliseconds may round up into the next second
}

TEST(Time, Uptime) {
    struct Case {
        int64_t seconds;
        const char *text;
    } cases[] = {
        {0, "0m"},
        {59, "0m"},
        {60, "1m"},
        {3599, "59m"},
        {3600, "1h, 0m"},
        {7380, "2h, 3m"},
        {86399, "23h, 59m"},
        {86400, "1d, 0m"},
        {86460, "1d, 1m"},
        {90000, "1d, 1h, 0m"},
        {3 * 86400 + 5 * 60, "3d, 5m"},
        {3 * 86400 + 2 * 3600 + 5 * 60, "3d, 2h, 5m"},
        {-1, ""},
    };
    // Minutes are always shown, while days and hours appear only when they are nonzero; seconds
    // are dropped, so 59 gives 0m and 90000 = 86400 + 3600 gives 1d, 1h, 0m. A negative duration
    // gives an empty text.
    for (const Case &c : cases) {
        char buffer[Time::UptimeSize];
        EXPECT_STREQ(Time::uptime(c.seconds, buffer), c.text) << c.seconds;
    }
    // the longest durations are cut to the buffer, never past it
    char guarded[Time::UptimeSize + 8];
    // The guard bytes past UptimeSize show whether uptime writes beyond the size it is allowed.
    memset(guarded, 'x', sizeof guarded);
    Time::uptime(INT64_MAX, guarded);
    // The text is cut at UptimeSize - 1 characters and terminated inside the buffer, so the byte
    // at index UptimeSize keeps its 'x'.
    EXPECT_EQ(strlen(guarded), Time::UptimeSize - 1);
    EXPECT_EQ(guarded[Time::UptimeSize], 'x');
    EXPECT_EQ(Time::uptime(5, nullptr), nullptr);
}

TEST(Time, DateFieldsAndTexts) {
    Time::Date d = Time::at(Rfc);
    EXPECT_EQ(d.getTime(), Rfc);
    EXPECT_EQ(d.getUsec(), 0);
    EXPECT_EQ(d.getYear(), 1994);
    EXPECT_EQ(d.getMonth(), 11);
    EXPECT_EQ(d.getDay(), 6);
    EXPECT_EQ(d.getHour(), 8);
    EXPECT_EQ(d.getMinutes(), 49);
    EXPECT_EQ(d.getSeconds(), 37);
    EXPECT_EQ(d.getWeekDay(), 0);
    // getDayOfYear counts from 0, whereas strftime's %j below counts from 1, hence 309 here and
    // 310 there.
    EXPECT_EQ(d.getDayOfYear(), 309);
    // toString gives a numeric zone, unlike the GMT suffix of Time::str.
    EXPECT_STREQ(d.toString(), "Sun, 06 Nov 1994 08:49:37 +0000");
    EXPECT_STREQ(d.toStringFmt("%Y/%j"), "1994/310");
    // A 200-character output gives an empty text instead of a partial one.
    EXPECT_STREQ(d.toStringFmt(std::string(200, 'x').c_str()), "");
    EXPECT_TRUE(raises<AssertException>([&] { d.toStringFmt(nullptr); }, "format"));

    Time::Date c = Time::create(2000, 12, 31, 23, 59, 59, 999999);
    // 31 Dec is day 365 counted from 0 only because 2000 has 366 days.
    EXPECT_EQ(c.getDayOfYear(), 365); // a leap year
    // Milliseconds are truncated from the microseconds: 978307199 · 1000 + 999999 / 1000 =
    // 978307199999.
    EXPECT_EQ(c.getTimeMilli(), 978307199999);
    EXPECT_DOUBLE_EQ(c.toFloat(), 978307199.999999);

    // A default-constructed Date holds the current time, with microseconds in [0, 1000000).
    Time::Date now;
    EXPECT_GE(now.getUsec(), 0);
    EXPECT_LT(now.getUsec(), 1000000);
    EXPECT_GE(now.getTime(), Rfc);
}

// Every setter rolls overflowing fields over the way mktime does. From 31 Jan 2001, setMonth(2)
// asks for 31 Feb, and because 2001's February has 28 days that is 3 Mar. Day 0 and month 0 fall
// back into the month or year before.
TEST(Time, DateSettersNormalise) {
    using Change = void (*)(Time::Date &);
    struct Case {
        const char *name;
        Change change;
        int64_t expected;
    } cases[] = {
        {"day 32 of January", [](Time::Date &d) { d.setDay(32); }, Time::build(2001, 2, 1, 10, 20, 30)},
        {"day 0", [](Time::Date &d) { d.setDay(0); }, Time::build(2000, 12, 31, 10, 20, 30)},
        {"month 13", [](Time::Date &d) { d.setMonth(13); }, Time::build(2002, 1, 31, 10, 20, 30)},
        {"month 2 overflows its days", [](Time::Date &d) { d.setMonth(2); }, Time::build(2001, 3, 3, 10, 20, 30)},
        {"month 0", [](Time::Date &d) { d.setMonth(0); }, Time::build(2000, 12, 31, 10, 20, 30)},
        {"hour -1", [](Time::Date &d) { d.setHour(-1); }, Time::build(2001, 1, 30, 23, 20, 30)},
        {"minutes 60", [](Time::Date &d) { d.setMinutes(60); }, Time::build(2001, 1, 31, 11, 0, 30)},
        {"seconds -1", [](Time::Date &d) { d.setSeconds(-1); }, Time::build(2001, 1, 31, 10, 19, 59)},
        {"year 2004", [](Time::Date &d) { d.setYear(2004); }, Time::build(2004, 1, 31, 10, 20, 30)},
        {"add 1 day", [](Time::Date &d) { d.addDays(1); }, Time::build(2001, 2, 1, 10, 20, 30)},
        {"add -31 days", [](Time::Date &d) { d.addDays(-31); }, Time::build(2000, 12, 31, 10, 20, 30)},
        {"add 365 days", [](Time::Date &d) { d.addDays(365); }, Time::build(2002, 1, 31, 10, 20, 30)},
        {"add 1 month", [](Time::Date &d) { d.addMonths(1); }, Time::build(2001, 3, 3, 10, 20, 30)},
        {"add -13 months", [](Time::Date &d) { d.addMonths(-13); }, Time::build(1999, 12, 31, 10, 20, 30)},
        {"add 3 years", [](Time::Date &d) { d.addYears(3); }, Time::build(2004, 1, 31, 10, 20, 30)},
    };
    // Each case starts from a new Date, so the cases do not build on one another.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Time::Date d = Time::create(2001, 1, 31, 10, 20, 30, 0);
        c.change(d);
        EXPECT_EQ(d.getTime(), c.expected);
        // the fields follow the normalised seconds
        EXPECT_EQ(d.getDay(), Time::day(c.expected));
        EXPECT_EQ(d.getMonth(), Time::month(c.expected));
        EXPECT_EQ(d.getYear(), Time::year(c.expected));
        EXPECT_EQ(d.getHour(), Time::hour(c.expected));
    }
    // 29 Feb 2000 plus one year asks for 29 Feb 2001, which rolls over to 1 Mar.
    Time::Date leap = Time::create(2000, 2, 29, 0, 0, 0, 0);
    leap.addYears(1);
    EXPECT_EQ(leap.getTime(), Time::build(2001, 3, 1, 0, 0, 0));
    EXPECT_TRUE(raises<AssertException>([&] { leap.setYear(2038); }, "#v is outside the range (1970..2037)"));
    // a year beyond the calendar raises and leaves the date as it was
    EXPECT_THROW(leap.addYears(INT_MAX), AssertException);
    EXPECT_EQ(leap.getTime(), Time::build(2001, 3, 1, 0, 0, 0));
    EXPECT_EQ(leap.getYear(), 2001);
}

// Calendar arithmetic is in UTC: the days when Oslo moves its clocks are days of 24 hours like any other.
TEST_F(TimeTest, NoShiftAcrossDaylightSavingChanges) {
    // The days are UTC midnights: 31 Mar and 27 Oct 2024 are the European clock changes, and 10
    // Mar and 3 Nov 2024 the American ones. Setting every hour in each zone must give day +
    // hour·3600 + 1800 exactly, which shows that setHour and addDays work on UTC seconds, not on
    // local time.
    for (const char *tz : {"Europe/Oslo", "America/New_York", "UTC"}) {
        zone(tz);
        SCOPED_TRACE(tz);
        // the days of the March and October changes in Europe and in America
        for (int64_t day : {Time::build(2024, 3, 31, 0, 0, 0), Time::build(2024, 10, 27, 0, 0, 0),
                            Time::build(2024, 3, 10, 0, 0, 0), Time::build(2024, 11, 3, 0, 0, 0)}) {
            for (int hour = 0; hour < 24; hour++) {
                Time::Date d = Time::at(day + 30 * 60);
                d.setHour(hour);
                ASSERT_EQ(d.getTime(), day + hour * 3600 + 30 * 60) << "hour " << hour;
                ASSERT_EQ(d.getHour(), hour);
                d.addDays(1);
                ASSERT_EQ(d.getTime(), day + 86400 + hour * 3600 + 30 * 60);
                d.addDays(-2);
                ASSERT_EQ(d.getTime(), day - 86400 + hour * 3600 + 30 * 60);
                ASSERT_EQ(Time::add(day + hour * 3600, 0, 0, 1), day + 86400 + hour * 3600);
                // Because day is a UTC midnight, a remainder modulo 86400 of hour·3600 shows that
                // adding a month keeps the UTC time of day.
                ASSERT_EQ(Time::add(day + hour * 3600, 0, 1, 0) % 86400, hour * 3600);
            }
            Time::Date d = Time::at(day);
            EXPECT_EQ(d.daysTo(Time::at(day + 86400)), 1);
        }
    }
}

// 31 Jan plus one month asks for 31 Feb 2000, which becomes 2 Mar because that February has 29
// days. Adding 100 years from 2037 gives 5283100800, so add is not held to build's 2037 limit.
TEST(Time, AddInUtc) {
    struct Case {
        int64_t from;
        int years, months, days;
        int64_t expected;
    } cases[] = {
        {Time::build(2000, 2, 29, 12, 0, 0), 1, 0, 0, Time::build(2001, 3, 1, 12, 0, 0)},
        {Time::build(2000, 2, 29, 12, 0, 0), 4, 0, 0, Time::build(2004, 2, 29, 12, 0, 0)},
        {Time::build(2000, 1, 31, 0, 0, 0), 0, 1, 0, Time::build(2000, 3, 2, 0, 0, 0)},
        {Time::build(2000, 1, 15, 0, 0, 0), 0, -1, 0, Time::build(1999, 12, 15, 0, 0, 0)},
        {Time::build(2000, 1, 15, 0, 0, 0), 0, 24, 0, Time::build(2002, 1, 15, 0, 0, 0)},
        {Time::build(2000, 1, 1, 0, 0, 0), 0, 0, -1, Time::build(1999, 12, 31, 0, 0, 0)},
        {Time::build(2000, 12, 31, 0, 0, 0), 0, 0, 366, Time::build(2002, 1, 1, 0, 0, 0)},
        {Time::build(2037, 6, 1, 0, 0, 0), 100, 0, 0, 5283100800}, // past 2038 in 64 bits
        {0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " + " << c.years << "y " << c.months << "m " << c.days << "d");
        EXPECT_EQ(Time::add(c.from, c.years, c.months, c.days), c.expected);
    }
    // The assertion texts show the preconditions: the time must not be negative, and the years
    // must not overflow tm_year.
    EXPECT_TRUE(raises<AssertException>([] { Time::add(-1, 0, 0, 1); }, "time >= 0"));
    EXPECT_TRUE(raises<AssertException>([] { Time::add(0, INT_MAX, 0, 0); },
                                        "(years <= INT_MAX - tm.tm_year) && (years >= INT_MIN + tm.tm_year)"));
    EXPECT_THROW(Time::add(0, 0, 0, -1), AssertException); // before the epoch
}

// The difference is rounded to the nearest whole day and its sign is dropped: 43199 s gives 0 and
// 43200 s gives 1 in either order. A result that would pass INT_MAX days raises.
TEST(Time, DaysBetween) {
    struct Case {
        int64_t to, from;
        int days;
    } cases[] = {
        {0, 0, 0},
        {43199, 0, 0},
        {43200, 0, 1},
        {0, 43200, 1},
        {86400 * 10, 0, 10},
        {Time::build(2000, 3, 1, 0, 0, 0), Time::build(2000, 2, 1, 0, 0, 0), 29},
        {Time::build(2001, 3, 1, 0, 0, 0), Time::build(2001, 2, 1, 0, 0, 0), 28},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Time::daysBetween(c.to, c.from), c.days) << c.to << " " << c.from;
    EXPECT_TRUE(raises<AssertException>([] { Time::daysBetween(-1, 0); }, "to >= 0"));
    EXPECT_TRUE(raises<AssertException>([] { Time::daysBetween(0, -1); }, "from >= 0"));
    EXPECT_TRUE(
        raises<AssertException>([] { Time::daysBetween(INT64_MAX, 0); }, "t <= (double)INT_MAX * 86400L"));

    Time::Date a = Time::at(Time::build(2024, 1, 1, 0, 0, 0));
    Time::Date b = Time::at(Time::build(2024, 3, 1, 0, 0, 0));
    // daysTo keeps the sign, unlike daysBetween: 31 January days plus 29 February days in 2024
    // make 60.
    EXPECT_EQ(a.daysTo(b), 60);
    EXPECT_EQ(b.daysTo(a), -60);
}

// Fields are minute, hour, day of month, month and weekday, with 3 for Wednesday. Blanks of any
// kind separate them but are not required. Lists and ranges may overlap. Steps, open ranges,
// letters and any count of fields other than five never match.
TEST_F(TimeTest, CronMatching) {
    struct Case {
        const char *cron;
        bool matches;
    } cases[] = {
        // Wednesday 15 May 2024, 10:30 (UTC here)
        {"* * * * *", true},
        {"*****", true},
        {"30 10 15 5 3", true},
        {"31 10 15 5 3", false},
        {"30 11 15 5 3", false},
        {"30 10 16 5 3", false},
        {"30 10 15 6 3", false},
        {"30 10 15 5 4", false},
        {"0-5,30 * * * *", true},
        {"0-5,31 * * * *", false},
        {"30,30 * * * *", true},       // a field listed twice still matches once
        {"25-35,30 * * * *", true},
        {"* 9-11 * * 1-5", true},
        {"* * * * 0,6", false},
        {"1,2,3,30 * * * *", true},
        {"\t30\r\n10  * *\t*", true},
        {"* * * *", false},            // four fields
        {"* * * * * *", false},        // six fields
        {"", false},
        {"*/5 * * * *", false},
        {"5- * * * *", false},
        {"a * * * *", false},
        {"\xc3\xa9 * * * *", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cron);
        EXPECT_EQ(Time::incron(c.cron, Wednesday), c.matches);
    }
    // A leading comma raises an assertion instead of returning false.
    EXPECT_TRUE(raises<AssertException>([] { Time::incron(",* * * * *", Wednesday); }, "n < 5 && n >= 0"));
    EXPECT_TRUE(raises<AssertException>([] { Time::incron(nullptr, Wednesday); }, "cron"));

    // the expression is matched against local time
    zone("Europe/Oslo");
    // In May Oslo is two hours ahead, so 10:30 UTC matches as 12:30 there and no longer as 10:30.
    EXPECT_TRUE(Time::incron("30 12 15 5 3", Wednesday));
    EXPECT_FALSE(Time::incron("30 10 15 5 3", Wednesday));
    // just after midnight in Oslo it is already the next day there
    EXPECT_TRUE(Time::incron("30 0 1 1 1", Time::build(2023, 12, 31, 23, 30, 0)));
}

TEST(Time, BackoffRetriesUpToTenTimes) {
    for (int succeedAt : {1, 3, 10, 11}) {
        SCOPED_TRACE(succeedAt);
        int calls = 0;
        // The predicate is called until it returns true, at most ten times; for succeedAt 11
        // backoff gives up after the tenth call and returns false.
        bool ok = Time::backoff([&] { return ++calls == succeedAt; });
        EXPECT_EQ(ok, succeedAt <= 10);
        EXPECT_EQ(calls, std::min(succeedAt, 10));
    }
}

TEST(Time, Clocks) {
    int64_t now = Time::now(), milli = Time::milli();
    // now() is read before milli(), so milli / 1000 cannot be below it, and it exceeds it by at
    // most one second that ticked between the two reads.
    EXPECT_GE(milli / 1000, now);
    EXPECT_LE(milli / 1000, now + 1);

    Time::Monotonic a, b;
    Time::monotonic(a);
    Time::monotonic(b);
    // One reading gives the same instant in four units, each truncated from the next finer one.
    EXPECT_EQ(a.milliseconds / 1000, a.seconds);
    EXPECT_EQ(a.microseconds / 1000, a.milliseconds);
    EXPECT_EQ(a.nanoseconds / 1000, a.microseconds);
    // b is read after a, so a monotonic clock cannot give it a smaller value.
    EXPECT_GE(b.nanoseconds, a.nanoseconds);
}

namespace {
// A signal handler may only assign to a volatile sig_atomic_t object under the C standard.
volatile sig_atomic_t alarms = 0;
void onAlarm(int) {
    alarms = alarms + 1;
}

/** SIGALRM every period microseconds, without restarting interrupted calls; restored when it goes. */
class Alarms {
public:
    explicit Alarms(long period) {
        // sa_flags stays zero, so SA_RESTART is not set: an interrupted sleep fails with EINTR
        // instead of resuming, which is what lets Time::usleep return early.
        struct sigaction sa = {};
        sa.sa_handler = onAlarm;
        sigaction(SIGALRM, &sa, &old_);
        // The first expiry comes after period microseconds and then every period after that;
        // period must stay below one second because it fills tv_usec.
        struct itimerval it = {{0, period}, {0, period}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    // The timer stops before the old handler is restored; otherwise a late SIGALRM could meet the
    // default action, which ends the process.
    ~Alarms() {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_;
};
} // namespace

TEST(Time, SleepsAndSignals) {
    EXPECT_EQ(Time::usleep(1000), 0);
    EXPECT_EQ(Time::usleep(0), 0);
    // Zero and negative durations return 0 at once.
    EXPECT_EQ(Time::usleep(-5), 0);
    {
        // With alarms every 20 ms, a 10-second sleep should be cut short by the first one.
        Alarms ticking(20000);
        alarms = 0;
        EXPECT_EQ(Time::usleep(10 * 1000000), -1); // a signal ends the sleep early
        EXPECT_GE(alarms, 1);

        // the complete sleep goes on through the signals and lasts at least what was asked
        Time::Monotonic before, after;
        Time::monotonic(before);
        alarms = 0;
        // 150 ms spans about seven 20 ms alarms, so at least two must have arrived while it kept
        // sleeping.
        Time::usleepComplete(150000);
        Time::monotonic(after);
        EXPECT_GE(after.microseconds - before.microseconds, 150000);
        EXPECT_GE(alarms, 2);
    }
}
