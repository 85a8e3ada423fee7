#include "system/Dso.hpp"

#include <dlfcn.h>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "kernel/Wrapper.hpp"
#include "base/Error.hpp"

namespace vrel::Dso {

namespace {

template <class Slot>
Slot symbol(void *handle, const char *name) noexcept {
    return reinterpret_cast<Slot>(dlsym(handle, name));
}

/** Records the file's time, opens it and fills the slots; false (logged) when it cannot be opened. */
bool open(Wrapper *servlet) {
    const char *path = servlet->getFilePath();
    if (!path || !File::isFile(path)) {
        Error::error("Loader: Error loading servlet '%s' -- No such file\n", path ? path : "null");
        return false;
    }
    servlet->setLastModified(File::mtime(path));
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *reason = dlerror();
        Error::error("Loader: Error loading servlet '%s' -- %s\n", path, reason ? reason : "unknown error");
        return false;
    }
    servlet->setHandle(handle);
    servlet->setInit(symbol<Wrapper::InitHandler>(handle, "init"));
    servlet->setDestroy(symbol<Wrapper::DestroyHandler>(handle, "destroy"));
    servlet->setDoDelete(symbol<Wrapper::Handler>(handle, "doDelete"));
    servlet->setDoGet(symbol<Wrapper::Handler>(handle, "doGet"));
    servlet->setDoHead(symbol<Wrapper::Handler>(handle, "doHead"));
    servlet->setDoPost(symbol<Wrapper::Handler>(handle, "doPost"));
    servlet->setDoPut(symbol<Wrapper::Handler>(handle, "doPut"));
    servlet->setDoTrace(symbol<Wrapper::Handler>(handle, "doTrace"));
    servlet->setDoOptions(symbol<Wrapper::Handler>(handle, "doOptions"));
    return true;
}

} // namespace

std::unique_ptr<Wrapper> load(const char *path, const char *name) {
    VREL_ASSERT(name);
    if (!path || !File::isFile(path))
        return nullptr;
    auto servlet = std::make_unique<Wrapper>();
    servlet->setName(name);
    servlet->setFilePath(path);
    servlet->setVirtual(false);
    if (!open(servlet.get()))
        return nullptr;
    return servlet;
}

bool unLoad(Wrapper *servlet) {
    VREL_ASSERT(servlet);
    void *handle = servlet->getHandle();
    servlet->clearSlots();
    servlet->setHandle(nullptr);
    if (handle && dlclose(handle) != 0) {
        const char *reason = dlerror();
        Error::error("Loader: Error unloading Servlet '%s' -- %s\n", servlet->getFilePath() ? servlet->getFilePath() : "null",
                     reason ? reason : "unknown error");
        return false;
    }
    return true;
}

Wrapper *reLoad(Wrapper *servlet) {
    VREL_ASSERT(servlet);
    if (!unLoad(servlet))
        return nullptr;
    return open(servlet) ? servlet : nullptr;
}

} // namespace vrel::Dso
