/*
 * Converts between text and numbers with units. value() drops all whitespace and reads the number
 * with strtod from its first digit. It then multiplies by the factor of the first units entry
 * whose prefix starts the rest of the text, ignoring case, and rounds to a 64-bit integer.
 * bytes2str() and time2str() take the sign apart and scale the magnitude to the largest fitting
 * unit. print() then writes the result into the caller's buffer and returns it.
 */
#include "util/Fmt.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exceptions/Exception.hpp"

namespace vrel::Fmt {

namespace {

struct Unit {
    const char *prefix; // upper case; the first match in this order wins
    double factor;
};

// Longer prefixes come before shorter rivals: "5MB" matches MB as bytes, while "5min" passes MIB,
// MB, MILLI and MS and matches M, giving 5 × 60000 = 300000 ms.
constexpr Unit units[] = {
    {"KIB", 1024.0},          {"KB", 1e3},
    {"MIB", 1048576.0},       {"MB", 1e6},
    {"GIB", 1073741824.0},    {"GB", 1e9},
    {"TIB", 1099511627776.0}, {"TB", 1e12},
    {"PIB", 1125899906842624.0}, {"PB", 1e15},
    {"MILLI", 1},             {"MS", 1},
    {"B", 1},                 {"S", 1e3},
    {"M", 6e4},               {"H", 3.6e6},
    {"D", 8.64e7},            {"Y", 31556952000.0},
};

// Only the prefix's length is compared, so "bytes" matches B and "hours" matches H; clearing bit
// 0x20 folds ASCII lower case onto upper case.
bool startsWith(const char *text, const char *upperPrefix) noexcept {
    for (; *upperPrefix; text++, upperPrefix++)
        if (!*text || (*text & ~0x20) != *upperPrefix)
            return false;
    return true;
}

bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/** Prints a magnitude with its unit, whole numbers without decimals. */
char *print(char *s, size_t size, bool negative, double v, int decimals, const char *unit) {
    if (std::fabs(v - std::round(v)) < 1e-6)
        snprintf(s, size, "%s%.0lf %s", negative ? "-" : "", v, unit);
    else
        snprintf(s, size, "%s%.*lf %s", negative ? "-" : "", decimals, v, unit);
    return s;
}

} // namespace

Value value(const char *text) {
    if (!text || !*text)
        THROW_PLAIN(NumberFormatException, "For input string null");
    std::string copy;
    for (const char *p = text; *p; p++)
        if (!isSpace(*p))
            copy += *p;
    // Text before the first digit is skipped. For " -.5 s" the copy is "-.5s": start steps back
    // over '.' and '-', strtod reads -0.5, and S gives -500 ms.
    size_t start = copy.find_first_of("0123456789");
    if (start == std::string::npos)
        THROW(NumberFormatException, "For input string %s", text);
    // A decimal point and a sign just before the first digit belong to the number.
    if (start > 0 && copy[start - 1] == '.')
        start--;
    if (start > 0 && (copy[start - 1] == '-' || copy[start - 1] == '+'))
        start--;
    const char *number = copy.c_str() + start;
    char *end;
    errno = 0;
    double v = strtod(number, &end);
    if (end == number || errno == ERANGE)
        THROW(NumberFormatException, "For input string %s", text);
    Value result{false, 0};
    for (const Unit &u : units) {
        if (startsWith(end, u.prefix)) {
            result.unit = true;
            v *= u.factor;
            break;
        }
    }
    // The range test is negated so that a NaN fails too; the bounds are ±2^63, the int64_t range,
    // checked before llround.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
        THROW(NumberFormatException, "For input string %s", text);
    result.value = llround(v);
    return result;
}

char *bytes2str(char *s, double bytes) {
    VREL_ASSERT(s);
    bool negative = bytes < 0;
    bytes = std::fabs(bytes);
    VREL_ASSERT(bytes < 1e+24);
    static const char *const names[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
    size_t i = 0;
    // Divides by 1024 until below 1024: 1536 becomes 1.5 with i = 1, printed as "1.5 kB"; 2048
    // gives exactly 2, printed "2 kB".
    while (bytes >= 1024) {
        bytes /= 1024;
        if (++i == sizeof names / sizeof *names) {
            *s = 0;
            return s;
        }
    }
    return print(s, BytesStrSize, negative, bytes, 1, names[i]);
}

char *time2str(char *s, double milli) {
    VREL_ASSERT(s);
    bool negative = milli < 0;
    milli = std::fabs(milli);
    VREL_ASSERT(milli < 3.14e+12);
    static const struct {
        double below, factor;
        const char *name;
    } scales[] = {{1e3, 1, "ms"}, {6e4, 1e3, "s"}, {3.6e6, 6e4, "m"}, {8.64e7, 3.6e6, "h"}, {3.1536e10, 8.64e7, "d"}};
    // The first scale whose bound exceeds the value wins: 1500 ms prints "1.500 s", while 60000 is
    // not below 6e4 and prints "1 m".
    for (const auto &scale : scales)
        if (milli < scale.below)
            return print(s, TimeStrSize, negative, milli / scale.factor, 3, scale.name);
    double years = milli / 3.1536e10;
    if (years >= 999) {
        *s = 0;
        return s;
    }
    return print(s, TimeStrSize, negative, years, 3, "y");
}

} // namespace vrel::Fmt
