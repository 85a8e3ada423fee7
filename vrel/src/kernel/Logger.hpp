#pragma once
// A log file: lines appended with an optional time stamp, optionally buffered with a flush every ten
// seconds, optionally rotated at the start of each day, week or month. One of them is the process's
// error log, installed as the error reporter's sink; each host has one for its log and one for its access
// log; contexts, requests and the HTTP connector write through them.
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

#include "http/RequestContext.hpp"

namespace vrel {

class FileOutputStream;
class Timer;

class Logger : public LogSink {
public:
    /** Buffer of a buffered logger, and the period of its flush timer. */
    static constexpr int BufferSize = 32768;
    static constexpr int FlushInterval = 10000; // milliseconds
    /** Rotation periods. */
    enum { Day = 1, Week = 2, Month = 3 };

    /** Opens the file for appending; IOException when it cannot be opened. Buffered, with time stamps. */
    explicit Logger(const char *filename);
    /** Cancels the timers and closes the file. */
    ~Logger() override;
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    const char *getFileName() const noexcept { return fileName_.c_str(); }
    /** Every write goes to the file at once; no flush timer. */
    void setUnbuffered();
    /** "day", "week" or "month" in any case; schedules the first rotation. */
    void setRotate(const char *period);
    bool getRotate() const noexcept { return rotate_; }
    void setTimestamp(bool timestamp) noexcept { timestamp_ = timestamp; }
    bool getTimestamp() const noexcept { return timestamp_; }
    /** A strftime format for the time stamps. */
    void setTimeStampFormat(const char *format);
    const char *getTimeStampFormat() const noexcept { return timestampFormat_.c_str(); }
    /** True while the file cannot be written; the logger tries to reopen it at its next flush. */
    bool inError() const noexcept { return error_; }

    /** One write under the logger's lock; the caller supplies the line end. Any thread. */
    void log(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void vlog(const char *format, va_list ap) override __attribute__((format(printf, 2, 0)));
    /** The same without the lock: only on the reactor thread, where the timers also run. */
    void flog(const char *format, ...) __attribute__((format(printf, 2, 3)));
    /** Writes the buffer; a logger in error first tries to reopen its file. */
    void flush();

    /** Opens the error log (unbuffered), replacing one already open, and installs it as the error
     *  reporter's sink: error-level texts go there too. */
    static void openErrorLog(const char *errorLogFile);
    /** Closes the error log when one is open. */
    static void closeErrorLog();
    /** The error log, or null. */
    static Logger *errorLog() noexcept;

private:
    void open_();
    bool reopen_();
    void write_(const char *format, va_list ap);
    void scheduleRotation_();
    void rotateNow_();
    void stopTimer_(int &id) noexcept;
    static void onFlush_(Timer *timer);
    static void onRotate_(Timer *timer);

    std::unique_ptr<FileOutputStream> stream_;
    bool error_ = false;
    bool rotate_ = false;
    bool closing_ = false;
    int rotateTimer_ = -1;
    int flushTimer_ = -1;
    int period_ = 0;
    std::string timestampFormat_ = "%Y-%m-%d %H:%M:%S";
    std::string fileName_;
    bool buffered_ = true;
    bool timestamp_ = true;
    long lastReopen_ = 0; // monotonic seconds of the last reopen attempt of an unbuffered logger
    // Recursive: a failure inside a locked section is reported through the error reporter, which writes
    // to this logger when it is the error log. busy_ makes such a report skip the file.
    std::recursive_mutex mutex_;
    bool busy_ = false;
    struct Busy;
};

} // namespace vrel
