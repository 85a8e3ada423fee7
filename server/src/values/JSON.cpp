/*
 * Writes JSON pieces: a bit set as a named array of quoted numbers, a loose boolean reading of
 * request values, and Text's formatting steps, which append to one growing std::string that
 * writeTo sends to a stream in a single write.
 */
#include "values/JSON.hpp"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <strings.h>

#include "exceptions/Exception.hpp"
#include "io/OutputStream.hpp"
#include "util/Bit.hpp"
#include "values/String.hpp"

namespace corvan::JSON {

void printArray(vrel::OutputStream &out, const char *name, const vrel::Bit &set) {
    VREL_ASSERT(name);
    out.print("\"%s\":[", name);
    const char *separator = "";
    // The separator becomes "," after the first member, so an empty set prints only the brackets.
    set.map([&](int64_t n) {
        out.print("%s\"%lld\"", separator, static_cast<long long>(n));
        separator = ",";
    });
    out.print("]");
}

bool parseBoolParameterValue(const char *value) noexcept {
    if (!value)
        return false;
    for (const char *word : {"true", "on", "1"})
        if (strcasecmp(value, word) == 0)
            return true;
    return false;
}

Text &Text::number(long long n) {
    char digits[24];
    // 24 bytes hold any long long, the longest being 20 characters with the sign.
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, n);
    text_.append(digits, static_cast<size_t>(end - digits));
    return *this;
}

// to_chars with a precision gives what printf gives in the "C" locale: -1 is "-1.0", inf is "inf".
Text &Text::fixed1(double d) {
    char digits[400]; // the longest double in fixed notation has 309 digits before the point
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::fixed, 1);
    VREL_ASSERT(error == std::errc());
    text_.append(digits, static_cast<size_t>(end - digits));
    return *this;
}

Text &Text::escaped(const char *s) {
    String::appendJSON(text_, s);
    return *this;
}

Text &Text::print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    char small[256];
    // The first pass formats into a stack buffer and returns the full length needed. A longer
    // result is formatted again from the copy straight into text_, with room for the terminator
    // that the second resize then cuts off. A negative or zero result appends nothing.
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        text_.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        size_t at = text_.size();
        text_.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(text_.data() + at, static_cast<size_t>(n) + 1, format, again);
        text_.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
    return *this;
}

void Text::writeTo(vrel::OutputStream &out) const { out.write(text_.data(), text_.size()); }

} // namespace corvan::JSON
