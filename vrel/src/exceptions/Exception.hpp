#pragma once
// Every module raises and catches these. A kind is a C++ type; the kind's name, the message and the
// location of the raise travel with the object. Cleanup on every path is the job of destructors.
#include <exception>
#include <string>
#include <string_view>

namespace vrel {

class Exception : public std::exception {
public:
    /** Longest message kept from a plain raise; a formatted raise keeps one character less. */
    static constexpr size_t MessageMax = 511;
    static constexpr size_t FormattedMax = 510;

    /** message may be null: the raise then has no message. */
    Exception(const char *message, const char *func, const char *file, int line) noexcept;
    Exception(const std::string &message, const char *func, const char *file, int line) noexcept
        : Exception(message.c_str(), func, file, line) {}

    virtual const char *name() const noexcept { return "Exception"; }
    const char *what() const noexcept override { return message_; }
    const char *message() const noexcept { return message_; }
    bool hasMessage() const noexcept { return hasMessage_; }
    const char *func() const noexcept { return func_; }
    const char *file() const noexcept { return file_; }
    int line() const noexcept { return line_; }

    /** printf-style formatting cut to FormattedMax characters; a null format gives no message. */
    static std::string format(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

    /** Hands an exception that no one caught to the container's abort handler. Never returns. A kind
     *  raised without a message prints with the kind's address, the same for every raise of it. */
    [[noreturn]] static void abort(const std::exception &e) noexcept;
    /** abort() for the exception being handled, whatever its type: the one top-level catch (...) of
     *  main and of each thread body calls it. Call only inside a catch block. */
    [[noreturn]] static void abortCurrent() noexcept;
    /** Makes std::terminate report the exception that escaped (a thread body, a noexcept frame)
     *  through abortCurrent, so its name and message are logged before the process ends. Once per
     *  process; the container's set-up calls it. */
    static void installTerminateHandler() noexcept;

private:
    char message_[MessageMax + 1];
    bool hasMessage_;
    const char *func_;
    const char *file_;
    int line_;
};

#define VREL_EXCEPTION_KIND(Kind)                                                   \
    class Kind : public ::vrel::Exception {                                         \
    public:                                                                         \
        using ::vrel::Exception::Exception;                                         \
        const char *name() const noexcept override { return #Kind; }                \
    }

VREL_EXCEPTION_KIND(AssertException);
VREL_EXCEPTION_KIND(IOException);
VREL_EXCEPTION_KIND(MemoryException);
VREL_EXCEPTION_KIND(NumberFormatException);
VREL_EXCEPTION_KIND(ServletException);
/** A configuration that cannot be used: server.xml, web.xml or the home's layout. Kept apart from
 *  AssertException so a bad installation is told from a broken invariant. */
VREL_EXCEPTION_KIND(ConfigException);

/** Raises AssertException with "%s -- %s" of the call text and strerror(error); ETIMEDOUT counts as success. */
void checkSystemCall(int error, const char *call, const char *func, const char *file, int line);

} // namespace vrel

/** THROW(Kind, "format", ...) raises Kind with a formatted message and the raising location. */
#define THROW(Kind, ...) throw Kind(::vrel::Exception::format(__VA_ARGS__), __func__, __FILE__, __LINE__)
/** THROW_PLAIN(Kind, message) raises with an unformatted message (null for none). */
#define THROW_PLAIN(Kind, message) throw Kind((const char *)(message), __func__, __FILE__, __LINE__)
/** Argument and invariant checks: AssertException carrying the condition's source text. */
#define VREL_ASSERT(e)                                                                   \
    do {                                                                                 \
        if (!(e)) [[unlikely]]                                                           \
            throw ::vrel::AssertException(#e, __func__, __FILE__, __LINE__);             \
    } while (0)
/** A thread or system call that must not fail: its result is an error number (0 success). */
#define VREL_CHECK_CALL(call) ::vrel::checkSystemCall((call), #call, __func__, __FILE__, __LINE__)
