#pragma once
// Carries an exception across code that must not be unwound: a C library's callback or a generated
// parser's action catches everything, keeps it here and makes the C code return; the caller raises it
// again once control is back in our own frames. The XML and JSON parsers use it.
#include <exception>

namespace vrel {

class Boundary {
public:
    /** Keeps the first failure; later ones are consequences of it. */
    void keep(std::exception_ptr failure) noexcept {
        if (!failure_)
            failure_ = failure;
    }

    /** Runs f, keeping what it raises; false when it raised. */
    template <typename F> bool guard(F &&f) noexcept {
        try {
            f();
            return true;
        } catch (...) {
            keep(std::current_exception());
            return false;
        }
    }

    bool failed() const noexcept { return failure_ != nullptr; }

    /** Raises the kept failure, if any, and forgets it. */
    void rethrow() {
        if (failure_) {
            std::exception_ptr failure = failure_;
            failure_ = nullptr;
            std::rethrow_exception(failure);
        }
    }

private:
    std::exception_ptr failure_;
};

} // namespace vrel
