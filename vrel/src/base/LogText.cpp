/*
 * Re-parses printf formats itself so that text arguments can be escaped before they reach the
 * output. It walks the format, copies the literal text, and reads each conversion's flags, width,
 * precision and length. Text and character arguments are escaped and padded here. Numeric
 * conversions are rebuilt as a single spec and passed to snprintf. Arguments are read from a copy
 * of the caller's list, in format order, so each read must match the type the caller passed.
 */
#include "base/LogText.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace vrel::LogText {

namespace {

// Bytes of 0x80 and above count as plain, so UTF-8 text passes through unchanged; only control
// bytes, DEL and the backslash are rewritten.
bool plain(unsigned char c) noexcept { return c >= 0x20 && c != 0x7f && c != '\\'; }

void append(std::string &out, std::string_view text) {
    for (unsigned char c : text) {
        if (plain(c)) {
            out.push_back((char)c);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default: {
            char hex[5];
            // For example, the byte 0x1b becomes the four characters \x1b, which fits in hex
            // together with the terminator.
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        }
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
/** Appends one conversion that takes no text, spec being its whole "%...X" with the numbers written out. */
template <class T>
void appendNumber(std::string &out, const std::string &spec, T value) {
    char buffer[512];
    // snprintf returns the length it would have written, so any output past 511 bytes is cut to
    // what the buffer holds; a negative or zero return appends nothing.
    int n = snprintf(buffer, sizeof buffer, spec.c_str(), value);
    if (n > 0)
        out.append(buffer, std::min<size_t>((size_t)n, sizeof buffer - 1));
}
#pragma GCC diagnostic pop

} // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append(out, text);
    return out;
}

std::string vformat(const char *format, va_list ap) {
    std::string out;
    if (!format)
        return out;
    va_list args;
    va_copy(args, ap);
    for (const char *p = format; *p;) {
        const char *percent = strchr(p, '%');
        if (!percent) {
            out.append(p);
            break;
        }
        out.append(p, (size_t)(percent - p));
        const char *q = percent + 1;
        if (*q == '%') {
            out.push_back('%');
            p = q + 1;
            continue;
        }
        std::string flags;
        int width = -1, precision = -1;
        while (*q && strchr("-+ #0'", *q))
            flags.push_back(*q++);
        if (*q == '*') {
            // As in printf, a negative width from * means left-justify with the absolute width.
            width = va_arg(args, int);
            if (width < 0) {
                flags.push_back('-');
                width = -width;
            }
            q++;
        } else if (*q >= '0' && *q <= '9')
            for (width = 0; *q >= '0' && *q <= '9';)
                width = width * 10 + (*q++ - '0');
        if (*q == '.') {
            q++;
            precision = 0;
            if (*q == '*') {
                // A negative precision from * fails both later "precision >= 0" tests, so it
                // counts as no precision, as in printf.
                precision = va_arg(args, int);
                q++;
            } else
                while (*q >= '0' && *q <= '9')
                    precision = precision * 10 + (*q++ - '0');
        }
        const char *length = q;
        while (*q && strchr("hlLqjzt", *q))
            q++;
        const std::string lengthText(length, (size_t)(q - length));
        const char conversion = *q;
        // When the format ends in the middle of a conversion, that unfinished tail is copied
        // literally, starting from its '%'.
        if (!conversion) {
            out.append(percent);
            break;
        }
        p = q + 1;
        if (conversion == 's' || conversion == 'c') {
            std::string text;
            if (conversion == 'c')
                text.push_back((char)va_arg(args, int));
            else {
                // A wide text (%ls) does not occur in this system's logs; it is taken as the pointer it is.
                const char *s = lengthText == "l" ? "(wide text)" : va_arg(args, const char *);
                if (lengthText == "l")
                    (void)va_arg(args, const wchar_t *);
                if (!s)
                    s = "(null)";
                // The precision limits how many bytes are read from the argument, through strnlen,
                // before any escaping. The width then counts the escaped text: %5s of "a\n"
                // escapes to 3 characters and gets 2 spaces of padding.
                text.assign(s, precision >= 0 ? strnlen(s, (size_t)precision) : strlen(s));
            }
            std::string escaped;
            append(escaped, text);
            size_t pad = width > 0 && (size_t)width > escaped.size() ? (size_t)width - escaped.size() : 0;
            if (flags.find('-') == std::string::npos)
                out.append(pad, ' ');
            out += escaped;
            if (flags.find('-') != std::string::npos)
                out.append(pad, ' ');
            continue;
        }
        // Width and precision are written out as numbers, so snprintf is never given a *. For
        // example, %*d with width 4 becomes %4d.
        std::string spec = "%" + flags + (width >= 0 ? std::to_string(width) : "") +
                           (precision >= 0 ? "." + std::to_string(precision) : "") + lengthText + conversion;
        // The type of zero selects which type va_arg reads, so each branch below has to name the
        // promoted type the caller passed.
        auto put = [&](auto zero) { appendNumber(out, spec, va_arg(args, decltype(zero))); };
        const bool isSigned = conversion == 'd' || conversion == 'i';
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (lengthText == "ll" || lengthText == "q")
                isSigned ? put(0LL) : put(0ULL);
            else if (lengthText == "l")
                isSigned ? put(0L) : put(0UL);
            else if (lengthText == "z" || lengthText == "t" || lengthText == "j")
                isSigned ? put(ptrdiff_t{}) : put(size_t{});
            else
                isSigned ? put(0) : put(0U); // hh and h arrive promoted to int
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // A float argument arrives promoted to double, so only L needs long double.
            lengthText == "L" ? put((long double)0) : put(0.0);
            break;
        case 'p':
            put((void *)nullptr);
            break;
        default:
            // %n and unknown conversions are not written: nothing in a log stores through an argument.
            out.append(percent, (size_t)(p - percent));
            break;
        }
    }
    va_end(args);
    return out;
}

std::string format(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    return text;
}

} // namespace vrel::LogText
