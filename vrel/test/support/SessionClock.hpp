#pragma once
// Test support: the clock sessions read, set by the test while an instance lives, so expiry is
// checked at chosen moments instead of by sleeping.
#include <atomic>
#include <cstdint>

#include "kernel/HttpSession.hpp"

class SessionClock {
public:
    explicit SessionClock(int64_t start) {
        time() = start;
        vrel::HttpSession::Now = [] { return time().load(); };
    }
    ~SessionClock() { vrel::HttpSession::Now = nullptr; }
    SessionClock(const SessionClock &) = delete;
    SessionClock &operator=(const SessionClock &) = delete;

    void set(int64_t seconds) { time() = seconds; }
    void advance(int64_t seconds) { time() += seconds; }
    int64_t now() const { return time(); }

private:
    static std::atomic<int64_t> &time() {
        static std::atomic<int64_t> t{0};
        return t;
    }
};
