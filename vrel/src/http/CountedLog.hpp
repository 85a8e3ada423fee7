#pragma once
// An error-log line that a client can cause at will (a refused head, body or report, a missing file):
// each kind is counted, and written at most once an Interval, the first at once so that an operator
// sees it; a line written after others were counted names the last one's address and request as usual
// and says how many there were since the line before. One address could otherwise write gigabytes of
// log a day. A fault of the server's own that an operator must see each time (a 500, a lost report)
// is written one line each, never through here.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace vrel {

class CountedLog {
public:
    /** Milliseconds between two lines of one kind. */
    static constexpr int64_t Interval = 60000;

    /** Counts one; true, with the count since the last line (this one included), when a line is due:
     *  for a caller that writes a line of its own. */
    bool add(int64_t &since) noexcept;
    /** Counts one and, when a line is due, writes it at error level as formatted, followed by how many
     *  there were since the last one when more than this one. */
    void error(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void verror(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
    /** The line counted in kind as error does; without a kind (a fault of the server's own), written
     *  each time. */
    static void log(CountedLog *kind, const char *format, ...) __attribute__((format(printf, 2, 3)));

    /** Counts one; the format to write the due line with (the count appended when others were counted
     *  since the last line, kept in counted), or null when none is due: for a line written to another log. */
    const char *due(const char *format, std::string &counted);

private:

    std::atomic<int64_t> count_{0};
    std::atomic<int64_t> reported_{0}; // monotonic ms of the last line, 0 before the first
};

} // namespace vrel
