/*
 * Checks the exception kinds raised by the THROW, THROW_PLAIN, VREL_ASSERT and VREL_CHECK_CALL
 * macros: the length cut of their messages, catching by kind, and the location each raise records.
 * Death tests run Exception::abort and uncaught raises in a child process and match its exit code
 * and stderr, whose form depends on ContainerGlobals::Debug and the AbortHandler. The file ends
 * with the Mem allocation macros and the Debug gating of the Error levels.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "base/ContainerGlobals.hpp"
#include "exceptions/Exception.hpp"
#include "base/Error.hpp"
#include "util/Mem.hpp"

using namespace vrel;

TEST(Exception, MessagesAreCutAt511PlainAnd510Formatted) {
    std::string long600(600, 'x');
    try {
        // A 600-character message without formatting keeps 511 characters; the formatted path
        // keeps one fewer, 510.
        THROW_PLAIN(IOException, long600.c_str());
    } catch (const IOException &e) {
        EXPECT_EQ(strlen(e.message()), 511u);
    }
    try {
        THROW(IOException, "%s", long600.c_str());
    } catch (const IOException &e) {
        EXPECT_EQ(strlen(e.message()), 510u);
        EXPECT_STREQ(e.name(), "IOException");
        EXPECT_GT(e.line(), 0);
        // func is the enclosing function's name, here the body method of the test.
        EXPECT_STREQ(e.func(), "TestBody");
    }
}

TEST(Exception, KindsAreCaughtByType) {
    auto raise = [] { THROW(NumberFormatException, "bad %d", 7); };
    EXPECT_THROW(raise(), NumberFormatException);
    try {
        raise();
    } catch (const Exception &e) {
        EXPECT_STREQ(e.name(), "NumberFormatException");
        // what() returns the same text as message(), and the kind is caught both by its own type
        // and through the Exception base.
        EXPECT_STREQ(e.what(), "bad 7");
        EXPECT_TRUE(e.hasMessage());
    }
}

// A bad configuration is its own kind: a handler for broken invariants does not take it.
TEST(Exception, ConfigExceptionIsNoAssertException) {
    auto raise = [] { THROW(ConfigException, "The control file '%s' does not exist", "/none.xml"); };
    EXPECT_THROW(raise(), ConfigException);
    std::string caughtBy;
    try {
        try {
            raise();
        } catch (const AssertException &) {
            caughtBy = "AssertException";
        }
    } catch (const Exception &e) {
        caughtBy = e.name();
        EXPECT_STREQ(e.message(), "The control file '/none.xml' does not exist");
    }
    EXPECT_EQ(caughtBy, "ConfigException");
}

TEST(Exception, AssertCarriesConditionText) {
    auto check = [](const char *s) { VREL_ASSERT(s && *s); };
    try {
        check("");
        FAIL();
    } catch (const AssertException &e) {
        // The message is the asserted condition's source text as written.
        EXPECT_STREQ(e.message(), "s && *s");
    }
}

TEST(Exception, CheckedCallsToleratesTimeout) {
    // The macro takes an error number: 0 and ETIMEDOUT pass, and any other raises AssertException
    // with the number's name and strerror text.
    EXPECT_NO_THROW(VREL_CHECK_CALL(0));
    EXPECT_NO_THROW(VREL_CHECK_CALL(ETIMEDOUT));
    try {
        VREL_CHECK_CALL(EINVAL);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "EINVAL -- Invalid argument");
    }
}

// A handler raising inside a catch still releases what the block holds: cleanup is in destructors.
TEST(Exception, RaiseInsideHandlerStillReleases) {
    int released = 0;
    struct Guard {
        int &n;
        ~Guard() { ++n; }
    };
    try {
        Guard outer{released};
        try {
            Guard inner{released};
            THROW(IOException, "first");
        } catch (const IOException &) {
            THROW(AssertException, "second");
        }
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "second");
    }
    // The inner guard is released when "first" unwinds into its handler and the outer one when
    // "second" unwinds, which makes two.
    EXPECT_EQ(released, 2);
}

using ExceptionDeathTest = ::testing::Test;

// An abort handler that prints its message, then exits with code 3, so a death test can tell it
// from the default exit code 1.
static void exitThree(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    _exit(3);
}

TEST(ExceptionDeathTest, AbortFormats) {
    ContainerGlobals::Debug = 0;
    // With Debug 0 and a message, only "Kind: message" is printed. With a null message, an address
    // and the " raised in" line follow, with "?" for the null function.
    EXPECT_EXIT(Exception::abort(IOException("gone", "f", "x.cpp", 3)), ::testing::ExitedWithCode(1),
                "^IOException: gone\n$");
    EXPECT_EXIT(Exception::abort(IOException(nullptr, nullptr, "x.cpp", 3)), ::testing::ExitedWithCode(1),
                "IOException: 0x.*\n raised in \\? at x.cpp:3\n");
    EXPECT_EXIT(
        {
            ContainerGlobals::Debug = 1;
            ContainerGlobals::AbortHandler = &exitThree;
            Exception::abort(IOException("gone", "f", "x.cpp", 3));
        },
        ::testing::ExitedWithCode(3), "IOException: gone\n raised in f at x.cpp:3\n");
}

// A kind raised without a message prints the kind's address: the same for every raise of that kind,
// wherever the exception object lives.
TEST(ExceptionDeathTest, MessagelessRaisePrintsTheKindsAddress) {
    ContainerGlobals::Debug = 0;
    char kind[64];
    // The address printed is that of the kind's type_info, so it is the same for a stack object
    // and a heap object.
    snprintf(kind, sizeof kind, "0x%p", (const void *)&typeid(IOException));
    const std::string expected = std::string("^IOException: ") + kind + "\n raised in f at x\\.cpp:3\n$";
    EXPECT_EXIT(Exception::abort(IOException(nullptr, "f", "x.cpp", 3)), ::testing::ExitedWithCode(1), expected);
    auto *onTheHeap = new IOException(nullptr, "f", "x.cpp", 3);
    EXPECT_EXIT(Exception::abort(*onTheHeap), ::testing::ExitedWithCode(1), expected);
    delete onTheHeap;
}

// What nobody catches reaches the abort handler with its name and message: through the top-level
// catch of a thread body, and through the terminate handler where no catch stands (a thread that
// lets it escape, a noexcept frame).
TEST(ExceptionDeathTest, UncaughtExceptionsReachTheAbortHandler) {
    ContainerGlobals::Debug = 0;
    // The terminate handler must be installed for the escapes through a thread or a noexcept frame
    // to reach the abort path.
    Exception::installTerminateHandler();
    struct Case {
        const char *label;
        void (*run)();
        const char *logged;
    } cases[] = {
        {"a thread's top-level catch",
         [] {
             std::thread([] {
                 try {
                     THROW(IOException, "peer %s gone", "agent");
                 } catch (...) {
                     Exception::abortCurrent();
                 }
             }).join();
         },
         "^IOException: peer agent gone\n$"},
        {"escaping a thread", [] { std::thread([] { THROW(ServletException, "no such host"); }).join(); },
         "^ServletException: no such host\n$"},
        {"escaping a noexcept frame",
         [] {
             void (*raise)() = [] { THROW_PLAIN(AssertException, "B"); };
             [raise]() noexcept { raise(); }();
         },
         "^AssertException: B\n$"},
        {"a standard exception", [] { std::thread([] { throw std::runtime_error("lost"); }).join(); },
         "^std::exception: lost\n$"},
        {"something that is no exception", [] { std::thread([] { throw 42; }).join(); }, "^unknown: \n$"},
        {"terminate without an exception", [] { std::terminate(); }, "^terminate called without an active exception\n$"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case runs in its own child, which must exit with 1 and print the expected line.
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(1), c.logged);
    }
}

TEST(Mem, ChecksArgumentsAndOverflow) {
    try {
        // A zero-byte request breaks the nbytes > 0 assertion.
        ALLOC(0);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "nbytes > 0");
    }
    // INT64_MAX / 2 times 4 overflows the product of count and size, and this is reported as a
    // MemoryException.
    EXPECT_THROW(CALLOC(INT64_MAX / 2, 4), MemoryException);
    void *p = CALLOC(4, 8);
    // CALLOC zeroes the memory, so the last of its 32 bytes is 0.
    EXPECT_EQ(((char *)p)[31], 0);
    RESIZE(p, 64);
    FREE(p);
    // FREE sets the variable to null, which makes the second FREE a no-op.
    EXPECT_EQ(p, nullptr);
    FREE(p); // free of null does nothing
}

TEST(Error, LevelsAreGatedByDebug) {
    ContainerGlobals::Debug = 0;
    testing::internal::CaptureStdout();
    Error::debug("debug %d\n", 1);
    Error::verbose("verbose\n");
    Error::info("info\n");
    ContainerGlobals::Debug = 1;
    Error::debug("debug %d\n", 2);
    Error::verbose("verbose\n");
    ContainerGlobals::Debug = 2;
    Error::verbose("verbose %s\n", "2");
    Error::info(nullptr);
    ContainerGlobals::Debug = 0;
    // Debug 0 passes only info, 1 adds debug but still not verbose, and 2 adds verbose;
    // info(nullptr) prints nothing, and Debug goes back to 0 before the check.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "info\ndebug 2\nverbose 2\n");
}
