#pragma once
// NUL-terminated byte strings, used by every layer: in-place editing, comparisons (mostly
// case-insensitive), number parsing, copies on the heap or in an arena, escaping, regular
// expressions and the hash of string keys. The process runs in the "C" locale: whitespace and
// case are ASCII only and bytes from 128 up are never letters, digits or whitespace.
// A null string is tolerated where noted: it gives null, false or 0 instead of an error.
// Included everywhere, so kept free of heavy headers.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Forward declaration only: the arena variants need the type, not <memory_resource>.
namespace std::pmr {
class memory_resource;
}

namespace vrel::Str {

// ---- In-place editing: each returns its argument; null gives null.

/** Cuts at the first carriage return or line feed. */
char *chomp(char *s) noexcept;
/** Removes trailing, then leading whitespace. */
char *trim(char *s) noexcept;
char *ltrim(char *s) noexcept;
char *rtrim(char *s) noexcept;
/** Removes every whitespace byte. */
char *wstrim(char *s) noexcept;
/** Removes the leading and the trailing run of whitespace, double and single quotes. */
char *unquote(char *s) noexcept;
char *toLower(char *s) noexcept;
char *toUpper(char *s) noexcept;
/** Keeps only ASCII letters and digits. */
char *toalnum(char *s) noexcept;
char *replaceChar(char *s, char old, char new_) noexcept;
/** Cuts a string longer than n to n bytes, the last three being "..." when n > 2. */
char *trunc(char *s, int n);
/** Cuts at the first case-insensitive occurrence of text. */
char *curtail(char *s, const char *text) noexcept;

// ---- Tests: null gives false unless noted.

/** Case-insensitive equality. */
bool isEqual(const char *a, const char *b) noexcept;
bool isByteEqual(const char *a, const char *b) noexcept;
/** Case-insensitive; false for an empty s or prefix. */
bool startsWith(const char *s, const char *prefix) noexcept;
/** Case-insensitive; an empty suffix gives true. */
bool endsWith(const char *s, const char *suffix) noexcept;
/** First case-insensitive occurrence of text in s, or null (also when s or text is empty). */
const char *sub(const char *s, const char *text) noexcept;
/** True when s holds any byte of set. */
bool has(const char *s, const char *set) noexcept;
/** True when s equals, case-insensitively, an entry of the null-terminated array. */
bool member(const char *s, const char *const array[]) noexcept;
/** member() over an argument list: vmember(s, "a", "b"). */
template <class... Words>
bool vmember(const char *s, Words... words) noexcept {
    const char *const array[] = {static_cast<const char *>(words)..., nullptr};
    return member(s, array);
}
int countChar(const char *s, char c) noexcept;
/** True when s is non-empty and made only of ASCII letters and digits. */
bool isalnum(const char *s) noexcept;
/** True when a base-10 integer starts s (after whitespace); trailing text is accepted. */
bool isInt(const char *s) noexcept;
/** True when s is longer than limit bytes. */
bool lim(const char *s, int limit);
/** True when the extended regular expression matches anywhere in s; false for null or empty s. */
bool match(const char *pattern, const char *s);
/** 0 when both are non-empty, of equal length and equal (compared in constant time); else -1. */
int authcompare(const char *a, const char *b) noexcept;

// ---- Parsing. Base 10; leading whitespace and a sign accepted, trailing text ignored.
// Null or empty input, nothing consumed or a value out of the type's range raise
// NumberFormatException.

int parseInt(const char *s);
long long parseLLong(const char *s);
float parseFloat(const char *s);
double parseDouble(const char *s);
/** True for "1", "true", "yes", "on", "enable" or "enabled" followed by the end or whitespace. */
bool parseBool(const char *s) noexcept;

// ---- Copies and formatting on the heap: results are freed with FREE; null input gives null.

/** Copies at most n bytes and terminates dest, which holds n + 1 bytes. */
char *copy(char *dest, const char *src, int n);
char *dup(const char *s);
char *ndup(const char *s, int n);
/** Copies the parts one after another into dest, at most n bytes in all (dest holds n + 1). */
char *joinArray(char *dest, int n, const char *const parts[], size_t count);
template <class... Parts>
char *join(char *dest, int n, Parts... parts) {
    const char *const array[] = {static_cast<const char *>(parts)..., nullptr};
    return joinArray(dest, n, array, sizeof...(parts));
}
/** Formatted heap string of exactly its length; a null format gives null. */
char *cat(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *vcat(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
/** Formats into s of size bytes, cut to size - 1; an output error leaves s empty. */
char *cats(char *s, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
char *vcats(char *s, size_t size, const char *format, va_list ap) __attribute__((format(printf, 3, 0)));
/** Replaces every occurrence of old by new_ in the heap string *s, enlarging it when needed. */
char *replace(char **s, const char *old, const char *new_);

// ---- The same in an arena (A must not be null); null input gives null. Every other result is a new
// string in A, never s itself, so that it lives exactly as long as A whatever s's own lifetime.

char *dup(std::pmr::memory_resource *A, const char *s);
char *ndup(std::pmr::memory_resource *A, const char *s, int n);
char *cat(std::pmr::memory_resource *A, const char *format, ...) __attribute__((format(printf, 2, 3)));
char *vcat(std::pmr::memory_resource *A, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
/** Puts a backslash before each byte of s found in set. */
const char *escape(std::pmr::memory_resource *A, const char *set, const char *s);
/** As replace(), into a new arena string; s is left as it was. */
char *replace(std::pmr::memory_resource *A, const char *s, const char *old, const char *new_);
/** HTML escaping of " ' < > &, leaving existing entities. */
const char *entityify(std::pmr::memory_resource *A, const char *s);

// ---- Hash-table support for string keys.

/** The key hash of string-keyed tables; their iteration order follows from it. */
uint64_t hash(const void *x);
/** strcmp of two string keys: 0 means equal. */
int cmp(const void *x, const void *y);

namespace detail {
// The replacement loop, shared with StringBuffer.
/** Non-overlapping occurrences of old (oldLength > 0) in s, counted left to right. */
size_t occurrences(const char *s, const char *old, size_t oldLength) noexcept;
/** Writes s with each occurrence of old replaced by new_ into to and returns the length written.
 *  to may be s itself when new_ is not longer than old, or may start before s in the same
 *  buffer by at least the growth. */
size_t replaceInto(char *to, const char *s, const char *old, size_t oldLength, const char *new_, size_t newLength) noexcept;
} // namespace detail

} // namespace vrel::Str
