/*
 * Thin null-tolerant wrappers over dlopen, dlsym, dlclose and dlerror, plus stat for a file's
 * modification time.
 */
#include "system/Dso.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

namespace vrel::Dso {

void *open(const char *path) noexcept {
    if (!path)
        return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void *symbol(void *handle, const char *name) noexcept {
    if (!handle || !name)
        return nullptr;
    return dlsym(handle, name);
}

// A null handle counts as closed, so the result of a failed open can be passed here.
bool close(void *handle) noexcept { return !handle || dlclose(handle) == 0; }

const char *error() noexcept {
    const char *reason = dlerror();
    return reason ? reason : "unknown error";
}

// -1 also covers a null path.
time_t mtime(const char *path) noexcept {
    struct stat st;
    return path && stat(path, &st) == 0 ? st.st_mtime : -1;
}

} // namespace vrel::Dso
