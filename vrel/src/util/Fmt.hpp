#pragma once
// Numbers with units, both ways: server.xml reads sizes ('10 MB', '1.5GiB') and durations ('30s',
// '2 hours') with value(); log lines and diagnostics print byte counts and durations with bytes2str()
// and time2str() ('1.5 MB', '250 ms').
#include <cstddef>
#include <cstdint>

namespace vrel::Fmt {

/** Buffer sizes of bytes2str() and time2str(). */
inline constexpr size_t BytesStrSize = 10;
inline constexpr size_t TimeStrSize = 11;

struct Value {
    /** A unit was recognised after the number. */
    bool unit;
    /** The number times the unit's factor (bytes or milliseconds), rounded. */
    int64_t value;
};

/** Parses a number with an optional unit, matched case-insensitively by its first letters: B, KB, KiB,
 *  MB, MiB, GB, GiB, TB, TiB, PB, PiB in bytes; MS or milli..., S, M..., H, D, Y in milliseconds. Without
 *  a unit the value is the number itself. NumberFormatException for a text without a number or a value
 *  outside the 64-bit range. */
Value value(const char *text);
/** A byte count as '100 B', '1.5 kB', '1 MB' (steps of 1024) into a buffer of BytesStrSize bytes. */
char *bytes2str(char *s, double bytes);
/** A duration in milliseconds as '250 ms', '1.500 s', '1 m', '3 h', '2 d', '1 y' into TimeStrSize bytes. */
char *time2str(char *s, double milli);

} // namespace vrel::Fmt
