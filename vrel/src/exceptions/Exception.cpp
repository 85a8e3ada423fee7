/*
 * Builds the exception objects every module raises, copying the message into the object's own
 * buffer, and reports the ones nobody caught. abort and abortCurrent pass the name, the message
 * and, where shown, the location to the container's abort handler, and then the process ends; the
 * terminate handler routes an escaped exception through abortCurrent.
 */
#include "exceptions/Exception.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <unistd.h>

#include "base/ContainerGlobals.hpp"

namespace vrel {

Exception::Exception(const char *message, const char *func, const char *file, int line) noexcept
    : hasMessage_(message != nullptr), func_(func), file_(file), line_(line) {
    message_[0] = 0;
    if (message) {
        // strnlen stops at MessageMax, so a longer message is cut to 511 characters and the
        // terminator still fits in message_[MessageMax].
        size_t n = strnlen(message, MessageMax);
        memcpy(message_, message, n);
        message_[n] = 0;
    }
}

std::string Exception::format(const char *format, ...) noexcept {
    if (!format)
        return {};
    char buf[FormattedMax + 1];
    va_list ap;
    va_start(ap, format);
    // vsnprintf writes at most FormattedMax characters and a terminator into buf, cutting longer
    // output.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // Building the string may throw bad_alloc, which must not leave this noexcept function; the
    // raise then gets an empty message.
    try {
        return std::string(buf);
    } catch (...) {
        return {};
    }
}

void Exception::abort(const std::exception &e) noexcept {
    auto *x = dynamic_cast<const Exception *>(&e);
    if (!x) {
        ContainerGlobals::AbortHandler("%s: %s\n", "std::exception", e.what());
    } else {
        const char *func = x->func_ ? x->func_ : "?";
        const char *file = x->file_ ? x->file_ : "?";
        // The kind's own address: a kind is a type here, and its type_info is its one object.
        if (!x->hasMessage_)
            ContainerGlobals::AbortHandler("%s: 0x%p\n raised in %s at %s:%d\n", x->name(), (const void *)&typeid(*x), func,
                                           file, x->line_);
        else if (ContainerGlobals::Debug == 0)
            ContainerGlobals::AbortHandler("%s: %s\n", x->name(), x->message_);
        else
            ContainerGlobals::AbortHandler("%s: %s\n raised in %s at %s:%d\n", x->name(), x->message_, func, file, x->line_);
    }
    _exit(1); // the handler never returns; this only guards a handler that does
}

void Exception::abortCurrent() noexcept {
    try {
        // Rethrowing inside the try sorts the handled exception: a std::exception goes to abort,
        // anything else is reported as "unknown".
        throw;
    } catch (const std::exception &e) {
        abort(e);
    } catch (...) {
        ContainerGlobals::AbortHandler("%s: %s\n", "unknown", "");
    }
    _exit(1);
}

namespace {

[[noreturn]] void terminated() noexcept {
    // Rethrowing the escaped exception inside a try gives abortCurrent the catch block it needs.
    if (std::exception_ptr escaped = std::current_exception()) {
        try {
            std::rethrow_exception(escaped);
        } catch (...) {
            Exception::abortCurrent();
        }
    }
    ContainerGlobals::AbortHandler("%s\n", "terminate called without an active exception");
    _exit(1);
}

} // namespace

void Exception::installTerminateHandler() noexcept { std::set_terminate(&terminated); }

void checkSystemCall(int error, const char *call, const char *func, const char *file, int line) {
    if (error == 0 || error == ETIMEDOUT)
        return;
    char text[256];
    // The GNU strerror_r returns a pointer to the message, which may be a static string rather
    // than text.
    const char *reason = strerror_r(error, text, sizeof text);
    throw AssertException(Exception::format("%s -- %s", call, reason), func, file, line);
}

} // namespace vrel
