/*
 * Throttles repeated error lines per kind with two atomics: a count of occurrences and the time
 * the last line was written. Any thread may count; a compare-exchange on that time picks the one
 * caller that writes when a line is due.
 */
#include "http/CountedLog.hpp"

#include "base/Error.hpp"
#include "util/Time.hpp"

namespace vrel {

bool CountedLog::add(int64_t &since) noexcept {
    count_.fetch_add(1, std::memory_order_relaxed);
    int64_t now = Time::monotonicMilli();
    int64_t last = reported_.load();
    // The first line is due at once; otherwise a minute must pass. The compare-exchange fails for
    // every racing thread but one, so only one of them writes.
    if ((last != 0 && now - last < Interval) || !reported_.compare_exchange_strong(last, now))
        return false;
    // Taking the count and resetting it to 0 gives the number since the last line, this one
    // included.
    since = count_.exchange(0);
    return true;
}

const char *CountedLog::due(const char *format, std::string &counted) {
    int64_t since = 0;
    if (!add(since))
        return nullptr;
    // A since of 1 means no other was counted, so the format is written unchanged.
    if (since <= 1)
        return format;
    // The count goes into the format as digits, so the caller's arguments are escaped as in any line.
    counted = format;
    // The newline is removed before the count text, which supplies its own, so the line does not
    // break in two.
    if (!counted.empty() && counted.back() == '\n')
        counted.pop_back();
    counted += " -- " + std::to_string(since) + " of these since the last report, this the last\n";
    return counted.c_str();
}

void CountedLog::error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    verror(format, ap);
    va_end(ap);
}

void CountedLog::verror(const char *format, va_list ap) {
    std::string counted;
    if (const char *line = due(format, counted))
        Error::verror(line, ap);
}

void CountedLog::log(CountedLog *kind, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    if (kind)
        kind->verror(format, ap);
    else
        Error::verror(format, ap);
    va_end(ap);
}

} // namespace vrel
