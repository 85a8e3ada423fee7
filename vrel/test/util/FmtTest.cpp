/*
 * Tests Fmt's parser value and its printers bytes2str and time2str. value returns a number plus a
 * unit flag. Byte units scale by powers of 1000 or 1024, duration units convert to milliseconds,
 * and any other suffix leaves the rounded number with the flag false. The printers write into
 * caller buffers of BytesStrSize and TimeStrSize and assert on null buffers and out-of-range
 * values. A round-trip test feeds time2str's output back into value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "util/Fmt.hpp"

using namespace vrel;

TEST(Fmt, ValueWithEveryUnit) {
    // A case gives the text, the expected integer, and whether a unit was recognised.
    struct Case {
        const char *text;
        int64_t value;
        bool unit;
    } cases[] = {
        // bytes
        {"10 B", 10, true},
        {"10bytes", 10, true},
        {"10 KB", 10000, true},
        {"10 KiB", 10240, true},
        {"10 MB", 10000000, true},
        {"10MiB", 10485760, true},
        {"10 mb", 10000000, true},
        {"10 mIb", 10485760, true},
        {"2 GB", 2000000000, true},
        {"1.5GiB", 1610612736, true},
        {"3 TB", 3000000000000, true},
        {"1 TiB", 1099511627776, true},
        {"2 PB", 2000000000000000, true},
        {"1 PiB", 1125899906842624, true},
        {"9000 PB", 9000000000000000000, true},
        // durations in milliseconds
        {"250ms", 250, true},
        {"250 MS", 250, true},
        {"3 milli seconds", 3, true},
        {"3 milliseconds", 3, true},
        {"3 millis", 3, true},
        {"30s", 30000, true},
        {"30 sec", 30000, true},
        {"30 Seconds", 30000, true},
        {"5 m", 300000, true},
        {"5 min", 300000, true},
        {"5 minutes", 300000, true},
        {"2 hours", 7200000, true},
        {"2h", 7200000, true},
        {"1 d", 86400000, true},
        {"7 days", 604800000, true},
        {"1 y", 31556952000, true},
        {"2 years", 63113904000, true},
        // no unit: the number as it is
        {"42", 42, false},
        {"1.5k", 2, false},
        {"1.4 K", 1, false},
        {"5 G", 5, false},
        {"7 T", 7, false},
        {"8 P", 8, false},
        {"3 foo", 3, false},
        {"1e3", 1000, false},
        {"2.5e3 ms", 2500, true},
        // white space anywhere is dropped, text before the number skipped
        {" 1 0 M B ", 10000000, true},
        {"size=5MB", 5000000, true},
        // a sign or a decimal point just before the first digit is part of the number
        {".5s", 500, true},
        {"-5", -5, false},
        {"-1.5 KiB", -1536, true},
        {"+2s", 2000, true},
    };
    // Units ignore case, and a bare k, G, T or P is not a unit, so "1.5k" rounds to 2. "m" alone
    // means minutes, while "mb" means megabytes. A year is 365.2425 days: 31556952000 / 86400000.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Fmt::Value v = Fmt::value(c.text);
        EXPECT_EQ(v.value, c.value);
        EXPECT_EQ(v.unit, c.unit);
    }
}

TEST(Fmt, ValueRejectsNonNumbersAndOverflow) {
    // Null and empty text both report "null" as the input.
    EXPECT_TRUE(raises<NumberFormatException>([] { Fmt::value(nullptr); }, "For input string null"));
    EXPECT_TRUE(raises<NumberFormatException>([] { Fmt::value(""); }, "For input string null"));
    // Each rejected text must appear in the message after "For input string ". 10000 PB is 1e19,
    // above INT64_MAX (about 9.22e18), while 9000 PB fits. 300000000 years is about 9.47e18 ms.
    const char *bad[] = {
        "abc", "   ", "MB", "-", ".",
        "1e999",                      // beyond a double
        "10000 PB", "-10000 PB",      // beyond 64 bits after the unit
        "300000000 years",
        "99999999999999999999",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        std::string message = std::string("For input string ") + text;
        EXPECT_TRUE(raises<NumberFormatException>([&] { Fmt::value(text); }, message.c_str()));
    }
}

// Each step up divides by 1024, and the value prints with at most one decimal, dropping ".0". 1e23
// / 1024^7 is 84.7, and 2.25 GiB prints as 2.2.
TEST(Fmt, BytesToText) {
    struct Case {
        double bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {100, "100 B"},
        {1023, "1023 B"},
        {1024, "1 kB"},
        {1536, "1.5 kB"},
        {-1536, "-1.5 kB"},
        {1048576, "1 MB"},
        {1073741824.0 * 2.25, "2.2 GB"},
        {1099511627776.0, "1 TB"},
        {1125899906842624.0 * 3, "3 PB"},
        {1152921504606846976.0, "1 EB"},
        {1e23, "84.7 ZB"},
        {0.5, "0.5 B"},
    };
    for (const Case &c : cases) {
        char buffer[Fmt::BytesStrSize];
        EXPECT_STREQ(Fmt::bytes2str(buffer, c.bytes), c.text) << c.bytes;
    }
    char buffer[Fmt::BytesStrSize];
    EXPECT_TRUE(raises<AssertException>([] { Fmt::bytes2str(nullptr, 1); }, "s"));
    // The bound applies to both signs, and NaN fails it too, since no comparison with NaN is true.
    EXPECT_TRUE(raises<AssertException>([&] { Fmt::bytes2str(buffer, 1e24); }, "bytes < 1e+24"));
    EXPECT_TRUE(raises<AssertException>([&] { Fmt::bytes2str(buffer, -1e24); }, "bytes < 1e+24"));
    EXPECT_TRUE(raises<AssertException>([&] { Fmt::bytes2str(buffer, NAN); }, "bytes < 1e+24"));
}

// Whole values print bare and others with three decimals. Units change at 1000 ms, 60 s, 60 m, 24
// h and 365 days (31536000000 ms), so 364 days stays in d.
TEST(Fmt, TimeToText) {
    struct Case {
        double milli;
        const char *text;
    } cases[] = {
        {0, "0 ms"},
        {250, "250 ms"},
        {0.5, "0.500 ms"},
        {999, "999 ms"},
        {1000, "1 s"},
        {1500, "1.500 s"},
        {-1500, "-1.500 s"},
        {60000, "1 m"},
        {90000, "1.500 m"},
        {3600000, "1 h"},
        {5400000, "1.500 h"},
        {86400000, "1 d"},
        {86400000.0 * 364, "364 d"},
        {31536000000.0, "1 y"},
        {31536000000.0 * 99.5, "99.500 y"},
    };
    for (const Case &c : cases) {
        char buffer[Fmt::TimeStrSize];
        EXPECT_STREQ(Fmt::time2str(buffer, c.milli), c.text) << c.milli;
    }
    char buffer[Fmt::TimeStrSize];
    EXPECT_TRUE(raises<AssertException>([] { Fmt::time2str(nullptr, 1); }, "s"));
    // 3.14e12 ms is about 99.57 printer years, just past the 99.5 y case.
    EXPECT_TRUE(raises<AssertException>([&] { Fmt::time2str(buffer, 3.14e12); }, "milli < 3.14e+12"));
    EXPECT_TRUE(raises<AssertException>([&] { Fmt::time2str(buffer, -3.14e12); }, "milli < 3.14e+12"));
}

// Parsing what the printer wrote gives the value back, to the printer's precision.
TEST(Fmt, PrintedDurationsParseBack) {
    // Each value prints exactly to three decimals, so parsing restores the same integer: 5400000
    // prints "1.500 h", and 1.5 h is 5400000 ms.
    for (double milli : {250.0, 1500.0, 60000.0, 5400000.0, 86400000.0 * 3}) {
        char buffer[Fmt::TimeStrSize];
        Fmt::time2str(buffer, milli);
        Fmt::Value v = Fmt::value(buffer);
        EXPECT_TRUE(v.unit) << buffer;
        EXPECT_EQ(v.value, (int64_t)milli) << buffer;
    }
}
