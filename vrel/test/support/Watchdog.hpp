#pragma once
// Test support: ends the test program with a message when a stress run does not finish in time, so a
// deadlock shows as a failure with a name instead of a hang until ctest's time-out.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

class Watchdog {
public:
    Watchdog(const char *what, std::chrono::seconds limit) : thread_([this, what, limit] {
        std::unique_lock lock(mutex_);
        if (!cond_.wait_for(lock, limit, [this] { return done_; })) {
            fprintf(stderr, "watchdog: %s did not finish within %lld s\n", what, (long long)limit.count());
            fflush(stderr);
            _exit(2);
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    std::thread thread_;
};
