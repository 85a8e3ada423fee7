#pragma once
// Test support: waiting for a condition that other threads bring about, with a generous bound so that a
// loaded machine still passes and a broken one fails instead of hanging.
#include <chrono>
#include <functional>
#include <thread>

inline bool waitUntil(const std::function<bool()> &done, double seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
