#include "thread/AtomicThread.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "base/Error.hpp"

namespace vrel {

int Sem::timeWait(std::condition_variable &cond, std::unique_lock<std::mutex> &lock, int64_t microseconds) {
    VREL_ASSERT(lock.owns_lock());
    // libstdc++ waits on the steady clock for wait_for
    return cond.wait_for(lock, std::chrono::microseconds(microseconds)) == std::cv_status::timeout ? ETIMEDOUT : 0;
}

AtomicThread::~AtomicThread() {
    if (value_.joinable())
        value_.join();
}

void AtomicThread::create(Function threadFunc, void *arg) {
    VREL_ASSERT(threadFunc);
    VREL_ASSERT(active_.load() == false);
    // The previous thread has finished its function; joining waits only for its last instructions, and
    // must happen before active is raised again so its ending cannot clear the flag of the new thread.
    if (value_.joinable())
        value_.join();
    active_.store(true);
    try {
        value_ = std::thread([this, threadFunc, arg] {
            try {
                threadFunc(arg);
            } catch (...) {
                Caught c = Caught::current();
                Error::error("AtomicThread: thread function failed -- %s: %s\n", c.name, c.message);
            }
            active_.store(false);
        });
    } catch (const std::system_error &e) {
        active_.store(false);
        THROW(AssertException, "%s -- %s", "std::thread(threadFunc, arg)", e.what());
    }
}

void AtomicThread::join() {
    if (value_.joinable() && value_.get_id() != std::this_thread::get_id())
        value_.join();
}

int AtomicThread::wait(std::unique_lock<std::mutex> &lock, int64_t microseconds) {
    VREL_ASSERT(lock.owns_lock() && lock.mutex() == &mutex_);
    return Sem::timeWait(sem_, lock, microseconds);
}

} // namespace vrel
