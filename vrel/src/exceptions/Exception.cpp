#include "exceptions/Exception.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/ContainerGlobals.hpp"

namespace vrel {

Exception::Exception(const char *message, const char *func, const char *file, int line) noexcept
    : hasMessage_(message != nullptr), func_(func), file_(file), line_(line) {
    message_[0] = 0;
    if (message) {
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
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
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
        if (!x->hasMessage_)
            ContainerGlobals::AbortHandler("%s: 0x%p\n raised in %s at %s:%d\n", x->name(), (const void *)x, func, file, x->line_);
        else if (ContainerGlobals::Debug == 0)
            ContainerGlobals::AbortHandler("%s: %s\n", x->name(), x->message_);
        else
            ContainerGlobals::AbortHandler("%s: %s\n raised in %s at %s:%d\n", x->name(), x->message_, func, file, x->line_);
    }
    _exit(1); // the handler never returns; this only guards a handler that does
}

void checkSystemCall(int error, const char *call, const char *func, const char *file, int line) {
    if (error == 0 || error == ETIMEDOUT)
        return;
    char text[256];
    const char *reason = strerror_r(error, text, sizeof text);
    throw AssertException(Exception::format("%s -- %s", call, reason), func, file, line);
}

} // namespace vrel
