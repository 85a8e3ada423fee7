#include "base/Error.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <shared_mutex>

#include "base/ContainerGlobals.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/Logger.hpp"

namespace vrel::Error {

namespace {
std::atomic<Sink> errorSink{nullptr};

void vprint(FILE *stream, const char *format, va_list ap) {
    vfprintf(stream, format, ap); // stream errors are deliberately ignored
}
} // namespace

void setErrorSink(Sink sink) noexcept { errorSink.store(sink); }

namespace {
Logger *errorLogger = nullptr;
std::shared_mutex errorLoggerLock; // readers write a line; destroy waits for them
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

void init(const char *errorLogFile) {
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
    setErrorSink(errorLogSink);
}

void destroy() {
    Logger *logger;
    {
        std::unique_lock lock(errorLoggerLock);
        logger = errorLogger;
        errorLogger = nullptr;
    }
    Sink ours = errorLogSink;
    errorSink.compare_exchange_strong(ours, nullptr);
    delete logger;
}

Logger *getLogger() noexcept {
    std::shared_lock lock(errorLoggerLock);
    return errorLogger;
}

void verror(const char *format, va_list ap) {
    if (!format)
        return;
    if (Sink sink = errorSink.load()) {
        va_list copy;
        va_copy(copy, ap);
        sink(format, copy);
        va_end(copy);
    }
    vprint(stderr, format, ap);
}

void error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    verror(format, ap);
    va_end(ap);
}

#define VREL_ERROR_LEVEL(fn, stream, gate)                                                              \
    void fn(const char *format, ...) {                                                                  \
        if (!format || !(gate))                                                                         \
            return;                                                                                     \
        va_list ap;                                                                                     \
        va_start(ap, format);                                                                           \
        vprint(stream, format, ap);                                                                     \
        va_end(ap);                                                                                     \
    }

VREL_ERROR_LEVEL(warn, stderr, true)
VREL_ERROR_LEVEL(info, stdout, true)
VREL_ERROR_LEVEL(debug, stdout, ContainerGlobals::Debug >= 1)
VREL_ERROR_LEVEL(verbose, stdout, ContainerGlobals::Debug >= 2)

} // namespace vrel::Error
