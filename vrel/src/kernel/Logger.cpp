#include "kernel/Logger.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <shared_mutex>

#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "io/FileOutputStream.hpp"
#include "base/Error.hpp"
#include "base/LogText.hpp"
#include "system/System.hpp"

namespace vrel {

namespace {

long monotonicSeconds() noexcept {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec;
}

Logger *errorLogger = nullptr;
std::shared_mutex errorLoggerLock; // readers write a line; closeErrorLog waits for them
thread_local bool inErrorLog = false;

void errorLogSink(const char *format, va_list ap) {
    if (inErrorLog)
        return; // the error log reporting its own failure: standard error has it
    inErrorLog = true;
    {
        std::shared_lock lock(errorLoggerLock);
        if (errorLogger)
            errorLogger->vlog(format, ap);
    }
    inErrorLog = false;
}

} // namespace

struct Logger::Busy {
    explicit Busy(Logger *L) : L_(L) { L_->busy_ = true; }
    ~Busy() { L_->busy_ = false; }
    Logger *L_;
};

Logger::Logger(const char *filename) {
    VREL_ASSERT(filename && *filename);
    fileName_ = filename;
    open_();
    Error::debug("Log file '%s' opened\n", fileName_.c_str());
    if (buffered_) {
        Timer *timer = Reactor::getInstance()->createTimer();
        timer->setData(this);
        timer->setHandler(onFlush_);
        flushTimer_ = Reactor::getInstance()->scheduleTimer(timer, FlushInterval, FlushInterval);
    }
}

Logger::~Logger() {
    {
        // The timer handlers take this lock and reschedule nothing once closing is set, so the ids read
        // here are final. The reactor's lock must not be taken while holding ours: cancel after.
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    stopTimer_(rotateTimer_);
    stopTimer_(flushTimer_);
    if (stream_) {
        try {
            stream_->close();
        } catch (const Exception &e) {
            if (!error_)
                Error::error("Error flushing Logger %s -- %s\n", fileName_.c_str(), e.message());
        }
        stream_.reset();
    }
    Error::debug("Log file '%s' closed\n", fileName_.c_str());
}

void Logger::stopTimer_(int &id) noexcept {
    if (id >= 0) {
        Reactor::getInstance()->cancelTimer(id);
        id = -1;
    }
}

// Opens the file for appending with the buffering in force. Raises IOException.
void Logger::open_() {
    File file("%s", fileName_.c_str());
    stream_ = std::make_unique<FileOutputStream>(file);
    stream_->setTimeout(0);
    stream_->setBufferSize(buffered_ ? BufferSize : 0);
}

// A logger that could not write tries its file again instead of staying silent: the file may have been
// moved back, the disk freed or the directory made again. Caller holds the lock.
bool Logger::reopen_() {
    if (stream_) {
        try {
            stream_->close();
        } catch (const Exception &) {
            // the failure that set the error is already reported
        }
        stream_.reset();
    }
    try {
        open_();
    } catch (const Exception &) {
        return false;
    }
    error_ = false;
    Error::error("Logger %s -- log file reopened\n", fileName_.c_str());
    if (rotate_ && rotateTimer_ < 0 && !closing_)
        scheduleRotation_();
    return true;
}

void Logger::setUnbuffered() {
    int timer;
    {
        std::lock_guard lock(mutex_);
        Busy busy(this);
        buffered_ = false;
        if (stream_) {
            try {
                stream_->flush();
            } catch (const Exception &) {
                error_ = true;
            }
            stream_->setBufferSize(0);
        }
        timer = flushTimer_;
        flushTimer_ = -1;
    }
    // Not under our lock: the timer's handler takes it while the reactor holds its own.
    stopTimer_(timer);
}

void Logger::setRotate(const char *period) {
    int p = 0;
    if (period) {
        if (strcasecmp(period, "day") == 0)
            p = Day;
        else if (strcasecmp(period, "week") == 0)
            p = Week;
        else if (strcasecmp(period, "month") == 0)
            p = Month;
    }
    if (!p)
        THROW(AssertException, "Invalid period %s", period ? period : "null");
    std::lock_guard lock(mutex_);
    period_ = p;
    rotate_ = true;
    if (!error_ && rotateTimer_ < 0)
        scheduleRotation_();
}

void Logger::setTimeStampFormat(const char *format) {
    VREL_ASSERT(format);
    std::lock_guard lock(mutex_);
    timestampFormat_ = format;
}

// Caller holds the lock. The next start of a day, week (Sunday) or month in UTC.
void Logger::scheduleRotation_() {
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    switch (period_) {
    case Day: tm.tm_mday += 1; break;
    case Week: tm.tm_mday += 7 - tm.tm_wday; break;
    default:
        tm.tm_mday = 1;
        tm.tm_mon += 1;
        break;
    }
    time_t next = timegm(&tm);
    uint64_t delay = next > now ? (uint64_t)(next - now) * 1000 : 1000;
    Reactor *reactor = Reactor::getInstance();
    Timer *timer = reactor->createTimer();
    timer->setData(this);
    timer->setHandler(onRotate_);
    rotateTimer_ = reactor->scheduleTimer(timer, delay, 0);
}

void Logger::onRotate_(Timer *timer) {
    Logger *L = static_cast<Logger *>(timer->getData());
    std::lock_guard lock(L->mutex_);
    Busy busy(L);
    L->rotateTimer_ = -1; // fired: the id may be handed out again
    if (L->closing_)
        return;
    L->rotateNow_();
}

// Caller holds the lock.
void Logger::rotateNow_() {
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    std::string rotated = fileName_;
    char date[32];
    snprintf(date, sizeof date, ".%d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    rotated += date;
    if (stream_) {
        try {
            stream_->close();
        } catch (const Exception &e) {
            Error::error("Error flushing Logger %s -- %s\n", fileName_.c_str(), e.message());
        }
        stream_.reset();
    }
    if (!File::rename(fileName_.c_str(), rotated.c_str()))
        Error::error("Logger: Could not rename logfile %s to %s -- %s\n", fileName_.c_str(), rotated.c_str(),
                     System::getLastError());
    try {
        open_();
    } catch (const IOException &e) {
        Error::error("Logger: Could not reopen log file %s -- %s\n", fileName_.c_str(), e.message());
        error_ = true;
    } catch (const MemoryException &e) {
        Error::error("Logger %s -- %s\n", fileName_.c_str(), e.message());
    }
    if (!error_)
        scheduleRotation_();
}

void Logger::onFlush_(Timer *timer) {
    Logger *L = static_cast<Logger *>(timer->getData());
    std::lock_guard lock(L->mutex_);
    Busy busy(L);
    if (L->closing_)
        return;
    if (L->error_) {
        L->reopen_();
        return;
    }
    try {
        L->stream_->flush();
    } catch (const Exception &e) {
        L->error_ = true;
        Error::error("Error flushing Logger %s -- %s\n", L->fileName_.c_str(), e.message());
    }
}

void Logger::flush() {
    std::lock_guard lock(mutex_);
    Busy busy(this);
    if (error_) {
        reopen_();
        return;
    }
    try {
        stream_->flush();
    } catch (const Exception &e) {
        error_ = true;
        Error::error("Error flushing Logger %s -- %s\n", fileName_.c_str(), e.message());
    }
}

// One write. Errors are reported through the error reporter, which may write to this very logger when it
// is the error log: the error flag is set first, so that report is not written here again.
void Logger::write_(const char *format, va_list ap) {
    if (!format || !*format)
        return;
    if (error_) {
        // An unbuffered logger has no flush timer: each write counts as its flush, at most once a second.
        long now = monotonicSeconds();
        if (buffered_ || now == lastReopen_)
            return;
        lastReopen_ = now;
        if (!reopen_())
            return;
    }
    try {
        if (timestamp_) {
            char stamp[256];
            time_t now = time(nullptr);
            struct tm tm;
            localtime_r(&now, &tm);
            size_t n = strftime(stamp, sizeof stamp, timestampFormat_.c_str(), &tm);
            if (n > 0)
                stream_->print("%s ", stamp);
        }
        std::string text = LogText::vformat(format, ap);
        stream_->write(text.data(), (ssize_t)text.size());
        if (!buffered_)
            stream_->flush();
    } catch (const IOException &e) {
        error_ = true;
        lastReopen_ = monotonicSeconds();
        Error::error("Logger %s -- %s\n", fileName_.c_str(), e.message());
    } catch (const MemoryException &e) {
        Error::error("Logger %s -- %s\n", fileName_.c_str(), e.message());
    }
}

void Logger::log(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog(format, ap);
    va_end(ap);
}

void Logger::vlog(const char *format, va_list ap) {
    std::lock_guard lock(mutex_);
    if (busy_)
        return; // this logger's own failure, reported while it writes: standard error has it
    Busy busy(this);
    write_(format, ap);
}

void Logger::flog(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    if (!busy_) {
        Busy busy(this);
        write_(format, ap);
    }
    va_end(ap);
}

void Logger::openErrorLog(const char *errorLogFile) {
    VREL_ASSERT(errorLogFile);
    auto logger = std::make_unique<Logger>(errorLogFile);
    logger->setUnbuffered();
    Logger *previous;
    {
        std::unique_lock lock(errorLoggerLock);
        previous = errorLogger;
        errorLogger = logger.release();
    }
    delete previous;
    Error::setErrorSink(errorLogSink);
}

void Logger::closeErrorLog() {
    Logger *logger;
    {
        std::unique_lock lock(errorLoggerLock);
        logger = errorLogger;
        errorLogger = nullptr;
    }
    Error::clearErrorSink(errorLogSink);
    delete logger;
}

Logger *Logger::errorLog() noexcept {
    std::shared_lock lock(errorLoggerLock);
    return errorLogger;
}

} // namespace vrel
