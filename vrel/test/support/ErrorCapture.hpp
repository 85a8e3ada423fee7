/*
 * While an instance lives, it is vrel::Error's error sink, and each reported error is appended to
 * one static string behind a static mutex. Tests read that string with text or contains; each new
 * instance clears it first.
 */
#pragma once
// Test support: collects what the code under test reports at level error, while an instance lives.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/Error.hpp"

class ErrorCapture {
public:
    ErrorCapture() {
        std::lock_guard lock(mutex());
        store().clear();
        vrel::Error::setErrorSink(&sink);
    }
    // Sets the sink back to null, but the captured text stays until the next instance clears it.
    ~ErrorCapture() { vrel::Error::setErrorSink(nullptr); }
    ErrorCapture(const ErrorCapture &) = delete;
    ErrorCapture &operator=(const ErrorCapture &) = delete;

    std::string text() const {
        std::lock_guard lock(mutex());
        return store();
    }
    bool contains(const std::string &part) const { return text().find(part) != std::string::npos; }

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::string &store() {
        static std::string s;
        return s;
    }
    // Formats into 1024 bytes, so a longer message is cut to 1023 characters; the lock is taken
    // only to append.
    static void sink(const char *format, va_list ap) {
        char line[1024];
        vsnprintf(line, sizeof line, format, ap);
        std::lock_guard lock(mutex());
        store() += line;
    }
};
