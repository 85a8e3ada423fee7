/*
 * Describes the exception in flight by rethrowing it and catching it by type, copying its text
 * into a fixed buffer so nothing is allocated.
 */
#include "exceptions/Caught.hpp"

#include <cstdio>

#include "exceptions/Exception.hpp"

namespace vrel {

Caught Caught::current() noexcept {
    Caught c;
    c.name = "unknown";
    c.message[0] = 0;
    try {
        // Only valid during handling; a kind that is neither type stays "unknown" with an empty
        // message.
        throw;
    } catch (const Exception &e) {
        c.name = e.name();
        snprintf(c.message, sizeof c.message, "%s", e.message());
    } catch (const std::exception &e) {
        c.name = "std::exception";
        snprintf(c.message, sizeof c.message, "%s", e.what());
    } catch (...) {
    }
    return c;
}

} // namespace vrel
