#pragma once
// Shared objects: open one, look its symbols up, close it, and read the file's modification time so a
// caller can tell when to load it again. The servlet loader builds its ".clazz" servlets on this.
#include <ctime>

namespace vrel::Dso {

/** Opens the shared object at path, its symbols bound now and kept to itself; null when it cannot be
 *  opened (error() then says why). */
void *open(const char *path) noexcept;
/** The address of the named symbol in the object, or null when it has none. */
void *symbol(void *handle, const char *name) noexcept;
/** Closes the object; true for a null handle; false when the system refused (error() then says why). */
bool close(void *handle) noexcept;
/** Why this thread's last open or close failed; "unknown error" when the system gives no reason. */
const char *error() noexcept;
/** The modification time of the file at path, or -1 when it cannot be read. */
time_t mtime(const char *path) noexcept;

} // namespace vrel::Dso
