/*
 * String helpers that work in the "C" locale whatever locale is set: in-place edits that keep the
 * caller's pointer and mostly accept null, null-safe tests that mostly ignore case, number parsing
 * that raises NumberFormatException, and copies, formatting and replacement into the heap through
 * ALLOC or into a std::pmr memory resource. Each numeric parser first tries a fast reader of plain
 * decimals and falls back to the strto* family, which gives the same values. Allocation and
 * formatting failures throw. The hash and cmp pair serves string-keyed hash tables.
 */
#include "util/Str.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <new>
#include <openssl/crypto.h>
#include <regex.h>

#include "exceptions/Exception.hpp"
#include "util/Mem.hpp"

namespace vrel::Str {

namespace {

// Character classes and case of the "C" locale, independent of whatever locale is set.
constexpr bool space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Shifting by 32 maps only ASCII letters; bytes of 128 and above keep their value, so multibyte
// text passes through unchanged.
constexpr unsigned char upper(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
constexpr unsigned char lower(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// 1 for every byte that is not an ASCII letter or digit; 0 for those and for the terminator.
constexpr struct NonAlnum {
    unsigned char table[256];
    // Index 0 stays 0 from table(), and the loop starts at 1.
    constexpr NonAlnum() : table() {
        for (int c = 1; c < 256; c++)
            table[c] = !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    }
} nonalnum;

// Used by unquote: blanks and both kinds of quote are stripped alike, in any mix.
bool quoteOrSpace(unsigned char c) noexcept { return space(c) || c == '"' || c == '\''; }

/** Case-insensitive comparison of n bytes. */
bool sameIgnoringCase(const char *a, const char *b, size_t n) noexcept {
    // Reads exactly n bytes of each side, so callers first check that both hold n bytes; a
    // terminator inside them is compared like any other byte.
    for (size_t i = 0; i < n; i++)
        if (upper((unsigned char)a[i]) != upper((unsigned char)b[i]))
            return false;
    return true;
}

/** Removes every byte for which drop() holds, keeping the others in order. */
template <class Drop>
char *removeBytes(char *s, Drop drop) noexcept {
    if (s) {
        // One pass with a writer that never passes the reader, so no second buffer is needed; for
        // example, wstrim turns "a b\tc" into "abc".
        char *w = s;
        for (const char *r = s; *r; r++)
            if (!drop((unsigned char)*r))
                *w++ = *r;
        *w = 0;
    }
    return s;
}

[[noreturn]] void notANumber(const char *s) {
    if (!s || !*s)
        THROW_PLAIN(NumberFormatException, "For input string null");
    THROW(NumberFormatException, "For input string %s", s);
}

/** Runs a strto* conversion and raises on null input, nothing consumed or a range error. */
template <class T, class Convert>
T parse(const char *s, Convert convert) {
    if (!s || !*s)
        notANumber(s);
    char *end = nullptr;
    // errno is cleared first so that a value left by earlier calls cannot fail this conversion.
    errno = 0;
    T value = convert(s, &end);
    if (errno || end == s)
        notANumber(s);
    return value;
}

// Plain decimals ("-12", "0.67", the bulk of an agent report's numbers) are read here without the
// strto* functions; anything else (blanks, an exponent, a hexadecimal or named value, too many digits)
// goes to them. Every value read here is the one they give: an integer of at most 18 digits fits, and a
// fraction of few enough digits is an exact integer divided by an exact power of ten, which IEEE
// division rounds correctly, as strtod and strtof do.

constexpr bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

/** A sign and 1 to 18 digits, then no digit: true with the value. */
bool plainInteger(const char *s, long long &value) noexcept {
    // Example: "-42" sets negative, skips the sign, reads 4 and 2 and gives -42; "+" alone or "-x"
    // fails at the first digit test.
    bool negative = *s == '-';
    s += negative || *s == '+';
    if (!digit(*s))
        return false;
    long long v = 0;
    const char *first = s;
    // Stops after 18 digits, which stay below 10^18 and fit a long long; a 19th digit makes the
    // next test fail and sends the text to strtol or strtoll.
    while (digit(*s) && s - first < 18)
        v = v * 10 + (*s++ - '0');
    if (digit(*s))
        return false;
    value = negative ? -v : v;
    return true;
}

/** A sign, digits and an optional fraction, at most max digits in all and no exponent after them: true
 *  with the digits as an integer and the count of fraction digits. */
bool plainDecimal(const char *s, int max, bool &negative, long long &mantissa, int &scale) noexcept {
    negative = *s == '-';
    s += negative || *s == '+';
    if (!digit(*s))
        return false;
    long long m = 0;
    // Leading zeros count toward max, so "0.000000001" with max 7 is left to strtof. Example:
    // "0.67" with max 15 reads 0, 6 and 7, giving mantissa 67 and scale 2.
    int digits = 0, fraction = 0;
    // One digit past max is read at most, so m cannot overflow.
    for (; digit(*s) && digits <= max; s++, digits++)
        m = m * 10 + (*s - '0');
    if (*s == '.')
        for (s++; digit(*s) && digits <= max; s++, digits++, fraction++)
            m = m * 10 + (*s - '0');
    // Too many digits, an exponent or a hexadecimal value are strtod's.
    if (digits > max || digit(*s) || *s == 'e' || *s == 'E' || *s == 'x' || *s == 'X')
        return false;
    mantissa = m;
    scale = fraction;
    return true;
}

// Indexed by scale, which plainDecimal keeps at or below max, and the callers pass at most 15.
constexpr double Tens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

/** Length of a formatted text; an output error raises. */
size_t formattedLength(const char *format, va_list ap) {
    // vsnprintf consumes the va_list it is given, so measuring on a copy leaves ap fresh for the
    // writing call in vcat.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0)
        THROW(AssertException, "vsnprintf -- %s", strerror(errno));
    return (size_t)n;
}

char *allocate(std::pmr::memory_resource *A, size_t n) {
    try {
        // Alignment 1 suffices for chars. The resource's bad_alloc becomes the MemoryException
        // that heap allocation raises as well.
        return static_cast<char *>(A->allocate(n, 1));
    } catch (const std::bad_alloc &) {
        THROW(MemoryException, "%s", strerror(ENOMEM));
    }
}

// to must hold n + 1 bytes, and s need not be terminated within its first n bytes.
char *copyInto(char *to, const char *s, size_t n) noexcept {
    memcpy(to, s, n);
    to[n] = 0;
    return to;
}

char *arenaCopy(std::pmr::memory_resource *A, const char *s, size_t n) { return copyInto(allocate(A, n + 1), s, n); }

char *heapCopy(const char *s, size_t n) { return copyInto(static_cast<char *>(ALLOC((int64_t)n + 1)), s, n); }

/** Length of the entity starting at an ampersand ("&amp;", "&#169;"), or 0 when none starts there. */
size_t entityLength(const char *s) noexcept {
    // Starts past the ampersand and accepts letters, digits and '#'; a name of at least one
    // character must end in ';'. Example: "&amp;x" stops at n = 4 on ';' and gives 5, while "&;"
    // and "& x" give 0.
    size_t n = 1;
    while (s[n] && (!nonalnum.table[(unsigned char)s[n]] || s[n] == '#'))
        n++;
    return (n > 1 && s[n] == ';') ? n + 1 : 0;
}

const char *entityOf(char c) noexcept {
    // The quotes get numeric references and the others get named ones; nullptr leaves a byte as it
    // is.
    switch (c) {
    case '"': return "&#34;";
    case '\'': return "&#39;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    default: return nullptr;
    }
}

} // namespace

namespace detail {

// old must be nonempty, or the search would never advance. Matches do not overlap: the search
// resumes after each whole match, so "aaaa" holds "aa" twice.
size_t occurrences(const char *s, const char *old, size_t oldLength) noexcept {
    size_t count = 0;
    for (const char *p = strstr(s, old); p; p = strstr(p + oldLength, old))
        count++;
    return count;
}

// to may equal s when newLength <= oldLength, or may lie before s when the caller has made room.
// Kept spans move with memmove because source and target can overlap. Returns the result's length.
size_t replaceInto(char *to, const char *s, const char *old, size_t oldLength, const char *new_, size_t newLength) noexcept {
    char *w = to;
    const char *r = s;
    for (const char *p = strstr(r, old); p; p = strstr(r, old)) {
        size_t keep = (size_t)(p - r);
        memmove(w, r, keep);
        w += keep;
        memcpy(w, new_, newLength);
        w += newLength;
        r = p + oldLength;
    }
    size_t rest = strlen(r);
    // The tail moves together with its terminator.
    memmove(w, r, rest + 1);
    return (size_t)(w - to) + rest;
}

} // namespace detail

// ---- In-place editing

char *chomp(char *s) noexcept {
    // Cuts at the first CR or LF anywhere, not only at the end: "a\r\nb" becomes "a".
    if (s)
        s[strcspn(s, "\r\n")] = 0;
    return s;
}

// rtrim runs first, so ltrim's memmove does not carry the trailing blanks.
char *trim(char *s) noexcept { return ltrim(rtrim(s)); }

char *ltrim(char *s) noexcept {
    if (s && space((unsigned char)*s)) {
        size_t skip = 0;
        while (space((unsigned char)s[skip]))
            skip++;
        // The text is shifted down instead of advancing the pointer, so a heap string stays
        // freeable through the same pointer.
        memmove(s, s + skip, strlen(s + skip) + 1);
    }
    return s;
}

char *rtrim(char *s) noexcept {
    if (s) {
        size_t n = strlen(s);
        while (n > 0 && space((unsigned char)s[n - 1]))
            n--;
        s[n] = 0;
    }
    return s;
}

// Removes whitespace inside the text as well: "a b" becomes "ab".
char *wstrim(char *s) noexcept { return removeBytes(s, space); }

char *unquote(char *s) noexcept {
    if (s) {
        size_t n = strlen(s);
        // Strips any run of blanks and quotes from each end without pairing them: "'x\"" becomes
        // x. A string made only of quotes becomes empty.
        while (n > 0 && quoteOrSpace((unsigned char)s[n - 1]))
            n--;
        size_t skip = 0;
        while (skip < n && quoteOrSpace((unsigned char)s[skip]))
            skip++;
        memmove(s, s + skip, n - skip);
        s[n - skip] = 0;
    }
    return s;
}

char *toLower(char *s) noexcept {
    if (s)
        for (char *p = s; *p; p++)
            *p = (char)lower((unsigned char)*p);
    return s;
}

char *toUpper(char *s) noexcept {
    if (s)
        for (char *p = s; *p; p++)
            *p = (char)upper((unsigned char)*p);
    return s;
}

char *toalnum(char *s) noexcept {
    // Drops every byte the table marks, including bytes of 128 and above.
    return removeBytes(s, [](unsigned char c) { return nonalnum.table[c] != 0; });
}

char *replaceChar(char *s, char old, char new_) noexcept {
    if (s)
        for (char *p = s; *p; p++)
            if (*p == old)
                *p = new_;
    return s;
}

char *trunc(char *s, int n) {
    VREL_ASSERT(n >= 0);
    // strnlen with bound n + 1 tells whether s is longer than n without scanning the rest.
    // Example: "abcdefgh" with n = 6 becomes "abc..."; with n of 2 or less the text is cut without
    // dots.
    if (s && strnlen(s, (size_t)n + 1) > (size_t)n) {
        if (n > 2)
            memcpy(s + n - 3, "...", 3);
        s[n] = 0;
    }
    return s;
}

char *curtail(char *s, const char *text) noexcept {
    // Cuts at the first case-insensitive match of text: curtail on "Mail FROM x" with "from"
    // leaves "Mail ".
    if (const char *at = sub(s, text))
        s[at - s] = 0;
    return s;
}

// ---- Tests

bool isEqual(const char *a, const char *b) noexcept {
    if (!a || !b)
        return false;
    // Compares folded bytes until they differ; a terminator reached on both sides at once gives
    // true, so strings of unequal length never match.
    for (; upper((unsigned char)*a) == upper((unsigned char)*b); a++, b++)
        if (!*a)
            return true;
    return false;
}

// Unlike isEqual, case matters; two nulls are not equal.
bool isByteEqual(const char *a, const char *b) noexcept { return a && b && strcmp(a, b) == 0; }

bool startsWith(const char *s, const char *prefix) noexcept {
    // An empty s or an empty prefix gives false.
    if (!s || !*s || !prefix || !*prefix)
        return false;
    for (; *prefix; s++, prefix++)
        if (upper((unsigned char)*s) != upper((unsigned char)*prefix))
            return false; // also where s ends first
    return true;
}

bool endsWith(const char *s, const char *suffix) noexcept {
    if (!s || !suffix)
        return false;
    size_t n = strlen(s), m = strlen(suffix);
    // m <= n keeps s + n - m inside s. An empty suffix matches any string, including an empty one.
    return m <= n && sameIgnoringCase(s + n - m, suffix, m);
}

const char *sub(const char *s, const char *text) noexcept {
    if (!s || !*s || !text || !*text)
        return nullptr;
    size_t m = strlen(text);
    // The folded first byte filters candidates cheaply, and strnlen(s, m) confirms that m bytes
    // remain before the full comparison.
    unsigned char first = upper((unsigned char)*text);
    for (; *s; s++)
        if (upper((unsigned char)*s) == first && strnlen(s, m) == m && sameIgnoringCase(s, text, m))
            return s;
    return nullptr;
}

// True when s holds any byte of set; an empty set gives false.
bool has(const char *s, const char *set) noexcept { return s && set && *set && strpbrk(s, set); }

bool member(const char *s, const char *const array[]) noexcept {
    // array ends with a null entry, and the match ignores case.
    if (!s || !*s || !array)
        return false;
    for (; *array; array++)
        if (isEqual(s, *array))
            return true;
    return false;
}

int countChar(const char *s, char c) noexcept {
    int n = 0;
    if (s)
        for (; *s; s++)
            n += (*s == c);
    return n;
}

bool isalnum(const char *s) noexcept {
    if (!s || !*s)
        return false;
    for (; *s; s++)
        if (nonalnum.table[(unsigned char)*s])
            return false;
    return true;
}

bool isInt(const char *s) noexcept {
    if (!s || !*s)
        return false;
    char *end = nullptr;
    // Only a leading number is needed: strtol stops at the first non-digit, so "12abc" counts,
    // while "abc" and out-of-range values do not.
    errno = 0;
    (void)strtol(s, &end, 10);
    return errno == 0 && end != s;
}

bool lim(const char *s, int limit) {
    VREL_ASSERT(limit >= 0);
    // True when s is longer than limit; strnlen reads at most limit + 1 bytes.
    return s && strnlen(s, (size_t)limit + 1) > (size_t)limit;
}

bool match(const char *pattern, const char *s) {
    VREL_ASSERT(pattern);
    if (!s || !*s)
        return false;
    regex_t re;
    // The pattern is compiled on every call and freed on every path. With REG_NOSUB, regexec only
    // reports whether s matches anywhere.
    int status = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
    if (status != 0) {
        char error[256];
        regerror(status, &re, error, sizeof error);
        regfree(&re);
        THROW(AssertException, "regular expression error -- %s", error);
    }
    bool matched = regexec(&re, s, 0, nullptr, 0) == 0;
    regfree(&re);
    return matched;
}

int authcompare(const char *a, const char *b) noexcept {
    // Null or empty arguments never match, and a length mismatch returns early. Equal lengths go
    // to CRYPTO_memcmp, whose running time does not depend on where the first difference lies. The
    // result is 0 or -1, never positive.
    if (!a || !*a || !b || !*b)
        return -1;
    size_t n = strlen(a);
    if (n != strlen(b))
        return -1;
    return CRYPTO_memcmp(a, b, n) == 0 ? 0 : -1;
}

// ---- Parsing

int parseInt(const char *s) {
    long long plain;
    // Both paths share the int range check below, so "3000000000" passes the fast reader but
    // raises here.
    long value = s && plainInteger(s, plain) ? (long)plain
                                             : parse<long>(s, [](const char *p, char **end) { return strtol(p, end, 10); });
    if (value < INT_MIN || value > INT_MAX)
        notANumber(s);
    return (int)value;
}

long long parseLLong(const char *s) {
    long long plain;
    // Values of 19 or more digits, and text with leading blanks, go to strtoll, whose overflow
    // parse turns into an exception.
    if (s && plainInteger(s, plain))
        return plain;
    return parse<long long>(s, [](const char *p, char **end) { return strtoll(p, end, 10); });
}

float parseFloat(const char *s) {
    bool negative;
    long long mantissa;
    int scale;
    // 7 digits stay below 2^24 and 10^7, both exact floats.
    if (s && plainDecimal(s, 7, negative, mantissa, scale)) {
        // Example: "-2.5" gives mantissa 25 and scale 1; 25 / 10 = 2.5, which is then negated.
        float value = (float)mantissa / (float)Tens[scale];
        return negative ? -value : value;
    }
    return parse<float>(s, strtof);
}

double parseDouble(const char *s) {
    bool negative;
    long long mantissa;
    int scale;
    // 15 digits stay below 2^53 and 10^15, both exact doubles.
    if (s && plainDecimal(s, 15, negative, mantissa, scale)) {
        double value = (double)mantissa / Tens[scale];
        return negative ? -value : value;
    }
    // Exponents, hexadecimal values, inf, nan, leading blanks and more than 15 digits reach strtod
    // here.
    return parse<double>(s, strtod);
}

bool parseBool(const char *s) noexcept {
    if (!s)
        return false;
    // After leading blanks the word must end the text or be followed by a blank, so "on" and " Yes
    // please" are true, while "online" and "0" are false.
    while (space((unsigned char)*s))
        s++;
    for (const char *word : {"1", "true", "yes", "on", "enable", "enabled"}) {
        size_t n = strlen(word);
        if (strnlen(s, n) == n && sameIgnoringCase(s, word, n) && (s[n] == 0 || space((unsigned char)s[n])))
            return true;
    }
    return false;
}

// ---- Copies and formatting on the heap

char *copy(char *dest, const char *src, int n) {
    VREL_ASSERT(dest);
    if (!src || n <= 0) {
        *dest = 0;
        return dest;
    }
    // dest must hold n + 1 bytes: up to n bytes of src are copied, then the terminator. A null src
    // or n <= 0 leaves dest empty.
    return copyInto(dest, src, strnlen(src, (size_t)n));
}

// The copy comes from ALLOC and is released with FREE; only a null s gives null.
char *dup(const char *s) { return s ? heapCopy(s, strlen(s)) : nullptr; }

char *ndup(const char *s, int n) {
    VREL_ASSERT(n >= 0);
    return s ? heapCopy(s, strnlen(s, (size_t)n)) : nullptr;
}

char *joinArray(char *dest, int n, const char *const parts[], size_t count) {
    VREL_ASSERT(dest);
    // dest must hold n + 1 bytes. Parts are appended in order, null ones are skipped, and the part
    // that reaches the limit is cut short. Example: n = 5 with "abc" and "def" gives "abcde".
    size_t room = n > 0 ? (size_t)n : 0, used = 0;
    for (size_t i = 0; i < count && used < room; i++)
        if (parts[i]) {
            size_t length = strnlen(parts[i], room - used);
            memcpy(dest + used, parts[i], length);
            used += length;
        }
    dest[used] = 0;
    return dest;
}

char *cat(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *s = vcat(format, ap);
    va_end(ap);
    return s;
}

char *vcat(const char *format, va_list ap) {
    if (!format)
        return nullptr;
    // Measures on a copy of ap, then writes into an exactly sized block, so the text is never cut.
    size_t n = formattedLength(format, ap);
    char *s = static_cast<char *>(ALLOC((int64_t)n + 1));
    vsnprintf(s, n + 1, format, ap);
    return s;
}

char *cats(char *s, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vcats(s, size, format, ap);
    va_end(ap);
    return s;
}

char *vcats(char *s, size_t size, const char *format, va_list ap) {
    VREL_ASSERT(s);
    VREL_ASSERT(format);
    // On an output error s is emptied. Longer output is cut to size - 1 bytes plus the terminator,
    // and size 0 leaves s untouched.
    if (size > 0 && vsnprintf(s, size, format, ap) < 0)
        *s = 0;
    return s;
}

char *replace(char **s, const char *old, const char *new_) {
    VREL_ASSERT(s);
    // A null s, a null or empty old, or a null new_ leaves the text as it is.
    if (!*s || !old || !*old || !new_)
        return *s;
    size_t oldLength = strlen(old), newLength = strlen(new_);
    // When the replacement is no longer than old, the result fits in place and is written over the
    // text front to back.
    if (newLength <= oldLength) {
        detail::replaceInto(*s, *s, old, oldLength, new_, newLength);
        return *s;
    }
    size_t count = detail::occurrences(*s, old, oldLength);
    if (count > 0) {
        // Enlarge once, move the text to the end of the new room and write the result from the
        // start: the writer never overtakes the text still to be read.
        size_t length = strlen(*s), shift = count * (newLength - oldLength);
        char *t = *s;
        // RESIZE may move the block, so *s is refreshed from t before anything is written.
        // Example: "aXbX" with X replaced by YYY has length 4, count 2 and shift 4. The block
        // grows to 9 bytes, the text moves to offset 4, and "aYYYbYYY" is written from offset 0.
        RESIZE(t, (int64_t)(length + shift + 1));
        *s = t;
        memmove(t + shift, t, length + 1);
        detail::replaceInto(t, t + shift, old, oldLength, new_, newLength);
    }
    return *s;
}

// ---- Arena variants

char *dup(std::pmr::memory_resource *A, const char *s) {
    VREL_ASSERT(A);
    return s ? arenaCopy(A, s, strlen(s)) : nullptr;
}

char *ndup(std::pmr::memory_resource *A, const char *s, int n) {
    VREL_ASSERT(A);
    VREL_ASSERT(n >= 0);
    return s ? arenaCopy(A, s, strnlen(s, (size_t)n)) : nullptr;
}

char *cat(std::pmr::memory_resource *A, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *s = vcat(A, format, ap);
    va_end(ap);
    return s;
}

char *vcat(std::pmr::memory_resource *A, const char *format, va_list ap) {
    VREL_ASSERT(A);
    if (!format)
        return nullptr;
    // Most texts are short: one formatting pass into the stack, a second only for long ones.
    char local[256];
    va_list copy;
    va_copy(copy, ap);
    // vsnprintf returns the full length even when it cuts, so n both sizes the block and tells
    // whether local already holds everything. A copy of ap is used so the second pass can still
    // read ap.
    int n = vsnprintf(local, sizeof local, format, copy);
    va_end(copy);
    if (n < 0)
        THROW(AssertException, "vsnprintf -- %s", strerror(errno));
    char *s = allocate(A, (size_t)n + 1);
    // n < 256 means the whole text and its terminator fit in local.
    if ((size_t)n < sizeof local)
        return copyInto(s, local, (size_t)n);
    vsnprintf(s, (size_t)n + 1, format, ap);
    return s;
}

const char *escape(std::pmr::memory_resource *A, const char *set, const char *s) {
    VREL_ASSERT(A);
    if (!s)
        return nullptr;
    size_t extra = 0, n = 0;
    for (; s[n]; n++)
        extra += set && *set && strchr(set, s[n]) != nullptr;
    if (extra == 0)
        return arenaCopy(A, s, n);
    char *e = allocate(A, n + extra + 1), *w = e;
    for (const char *r = s; *r; r++) {
        // Each byte found in set gets a backslash before it: with set holding a double quote, the
        // text a"b becomes a\"b.
        if (strchr(set, *r))
            *w++ = '\\';
        *w++ = *r;
    }
    *w = 0;
    return e;
}

char *replace(std::pmr::memory_resource *A, const char *s, const char *old, const char *new_) {
    VREL_ASSERT(A);
    if (!s)
        return nullptr;
    // Without a usable old or new_, the result is still a fresh copy in A.
    if (!old || !*old || !new_)
        return arenaCopy(A, s, strlen(s));
    size_t oldLength = strlen(old), newLength = strlen(new_);
    size_t count = detail::occurrences(s, old, oldLength);
    // Example: "aXbX" with X replaced by YY gives count 2 and 4 - 2 + 4 + 1 = 7 bytes, enough for
    // "aYYbYY" and its terminator.
    char *r = allocate(A, strlen(s) - count * oldLength + count * newLength + 1);
    detail::replaceInto(r, s, old, oldLength, new_, newLength);
    return r;
}

const char *entityify(std::pmr::memory_resource *A, const char *s) {
    VREL_ASSERT(A);
    if (!s)
        return nullptr;
    // An ampersand that already starts an entity is kept, so a second pass changes nothing more:
    // "a&amp;b<" becomes "a&amp;b&lt;".
    auto replacement = [](const char *p) -> const char * {
        return (*p == '&' && entityLength(p)) ? nullptr : entityOf(*p);
    };
    // Two passes with the same rule: one sizes the block and one writes into it.
    size_t n = 0;
    for (const char *p = s; *p; p++) {
        const char *entity = replacement(p);
        n += entity ? strlen(entity) : 1;
    }
    char *e = allocate(A, n + 1), *w = e;
    for (const char *p = s; *p; p++) {
        if (const char *entity = replacement(p)) {
            size_t m = strlen(entity);
            memcpy(w, entity, m);
            w += m;
        } else {
            *w++ = *p;
        }
    }
    *w = 0;
    return e;
}

// ---- Hash-table support

uint64_t hash(const void *x) {
    VREL_ASSERT(x);
    // Mixes in each byte after shifting h by four bits. Whenever bits 28 to 31 become set, they
    // are folded into bits 4 to 7 and then cleared.
    uint64_t h = 0;
    for (const signed char *p = static_cast<const signed char *>(x); *p; p++) {
        // Bytes count as signed: a byte of 128 or more adds a negative number.
        h = (h << 4) + (uint64_t)(int64_t)*p;
        uint64_t g = h & 0xF0000000u;
        if (g)
            h = (h ^ (g >> 24)) & ~g;
    }
    return h;
}

// Byte order through strcmp, so case matters here as it does in hash, and strings that compare
// equal also hash alike.
int cmp(const void *x, const void *y) {
    VREL_ASSERT(x);
    VREL_ASSERT(y);
    return strcmp(static_cast<const char *>(x), static_cast<const char *>(y));
}

} // namespace vrel::Str
