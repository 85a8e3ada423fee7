#pragma once
// Names the exception being handled. Background threads (workers, the write-behind thread, observers,
// loop callbacks) log what a unit of work raised and carry on; this gives them the kind and the message.
#include <exception>

namespace vrel {

struct Caught {
    /** Call only inside a catch block: describes the exception being handled, whatever its type. */
    static Caught current() noexcept;

    /** The kind's name ("IOException"), "std::exception" for other standard ones, "unknown" otherwise. */
    const char *name;
    char message[512];
};

} // namespace vrel
