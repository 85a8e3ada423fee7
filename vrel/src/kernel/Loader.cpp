/*
 * Keeps a table of servlet wrappers by name, each either compiled-in or opened as a shared object
 * from docBase/WEB-INF/classes/<name>.clazz with its C symbols bound into the wrapper's slots. Two
 * locks cooperate: the recursive mutex_ serialises registration, removal and reloading, and table_
 * guards only the map, so processor threads can look names up concurrently. When the context is
 * reloadable, lookup and load compare the file's modification time and reload the same wrapper in
 * place. A failed reload moves the wrapper into retired_ instead of freeing it. start loads every
 * file and calls init; stop unloads every name, which calls destroy.
 */
#include "kernel/Loader.hpp"

#include <cstdio>
#include <cstring>

#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "io/Dir.hpp"
#include "io/File.hpp"
#include "kernel/Context.hpp"
#include "kernel/Wrapper.hpp"
#include "system/Dso.hpp"
#include "base/Error.hpp"

namespace vrel {

namespace {

// Stored without the dot; findServlet and loadAll add it. loadAll strips strlen(Extension) + 1
// characters, so "Hello.clazz" (11) becomes "Hello" (11 - 5 - 1 = 5).
constexpr const char *Extension = "clazz";

/** Calls destroy; a destroy that raises is logged, and unloading goes on. */
void destroyQuietly(Wrapper *servlet) noexcept {
    try {
        // Catches everything because an exception leaving this noexcept function would terminate
        // the process.
        servlet->doDestroy();
    } catch (...) {
        Caught e = Caught::current();
        Error::error("%s when calling servlet '%s' destroy method -- %s\n", e.name, servlet->getName(), e.message);
    }
}

template <class Slot>
Slot symbol(void *handle, const char *name) noexcept {
    // Casts the untyped address from the shared object to the function-pointer type of the slot.
    return reinterpret_cast<Slot>(Dso::symbol(handle, name));
}

/** Records the file's time, opens it and fills the slots from its C symbols; false (logged) when it
 *  cannot be opened. */
bool openServlet(Wrapper *servlet) {
    const char *path = servlet->getFilePath();
    if (!path || !File::isFile(path)) {
        Error::error("Loader: Error loading servlet '%s' -- No such file\n", path ? path : "null");
        return false;
    }
    // Recorded before opening, so that changed() compares against the time of the file that was
    // actually opened.
    servlet->setLastModified(Dso::mtime(path));
    void *handle = Dso::open(path);
    if (!handle) {
        Error::error("Loader: Error loading servlet '%s' -- %s\n", path, Dso::error());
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

/** A new servlet named name from the file at path, or null (logged, unless the file is simply not there). */
std::unique_ptr<Wrapper> loadServlet(const char *path, const char *name) {
    VREL_ASSERT(name);
    if (!path || !File::isFile(path))
        return nullptr;
    auto servlet = std::make_unique<Wrapper>();
    servlet->setName(name);
    servlet->setFilePath(path);
    servlet->setVirtual(false);
    if (!openServlet(servlet.get()))
        return nullptr;
    return servlet;
}

/** Closes the servlet's shared object and empties its slots; false (logged) when closing failed. */
bool unloadServlet(Wrapper *servlet) {
    VREL_ASSERT(servlet);
    void *handle = servlet->getHandle();
    // Slots and handle are emptied before closing, so the wrapper never points into a closed
    // object, even when close fails.
    servlet->clearSlots();
    servlet->setHandle(nullptr);
    if (!Dso::close(handle)) {
        Error::error("Loader: Error unloading Servlet '%s' -- %s\n", servlet->getFilePath() ? servlet->getFilePath() : "null",
                     Dso::error());
        return false;
    }
    return true;
}

/** Closes and opens the file again in the same wrapper; false when it could not be loaded again (it is
 *  then unusable and the caller disposes of it). */
bool reloadServlet(Wrapper *servlet) {
    VREL_ASSERT(servlet);
    // Short-circuits: when closing fails, the file is not opened again and the result is false.
    return unloadServlet(servlet) && openServlet(servlet);
}

} // namespace

Loader::Loader(Arena *arena) : arena_(arena) {}

Loader::~Loader() {
    // Compiled-in (virtual) servlets have no shared object to close; destroy is not called here.
    for (auto &entry : servlets_)
        if (!entry.second->isVirtual())
            unloadServlet(entry.second.get());
}

void Loader::setContext(Context *context) {
    VREL_ASSERT(context);
    context_ = context;
}

int Loader::size() const {
    std::shared_lock table(table_);
    return (int)servlets_.size();
}

Wrapper *Loader::find(const char *name) const {
    std::shared_lock table(table_);
    // The transparent NameHash with equal_to<> lets a string_view search the map without building
    // a std::string.
    auto it = servlets_.find(std::string_view(name));
    return it == servlets_.end() ? nullptr : it->second.get();
}

bool Loader::changed(const Wrapper *servlet) const {
    // Compiled-in servlets, a missing context and a non-reloadable context never count as changed.
    // Any differing time counts, including an older one.
    if (servlet->isVirtual() || !context_ || !context_->getReloadable())
        return false;
    return Dso::mtime(servlet->getFilePath()) != servlet->getLastModified();
}

Wrapper *Loader::createServlet(const char *name) {
    VREL_ASSERT(name);
    std::lock_guard guard(mutex_);
    // unLoad takes mutex_ again, which the recursive mutex permits. An existing servlet of that
    // name is destroyed and closed before it is replaced.
    unLoad(name);
    auto servlet = std::make_unique<Wrapper>();
    servlet->setName(name);
    Wrapper *made = servlet.get();
    std::unique_lock table(table_);
    // Lock order is mutex_ then table_, as in every writer below.
    servlets_[name] = std::move(servlet);
    return made;
}

Wrapper *Loader::lookup(const char *name) {
    if (!name)
        return nullptr;
    Wrapper *servlet = find(name);
    // find takes only the shared table lock; reload itself takes mutex_.
    if (servlet && changed(servlet))
        return reload(servlet);
    return servlet;
}

Wrapper *Loader::load(const char *name) {
    if (!name)
        return nullptr;
    std::lock_guard guard(mutex_);
    // Checking under mutex_ keeps two threads from opening and registering the same file twice.
    if (Wrapper *servlet = find(name))
        return changed(servlet) ? reload(servlet) : servlet;
    return findServlet(name);
}

Wrapper *Loader::findServlet(const char *name) {
    const char *docBase = context_ ? context_->getDocBase() : nullptr;
    // A servlet name is a file name in the classes directory, never a path to elsewhere.
    if (!docBase || !*name || strchr(name, '/'))
        return nullptr;
    char path[1024];
    // E.g. docBase "/srv/app" and name "Hello" give "/srv/app/WEB-INF/classes/Hello.clazz". An
    // encoding error or a truncated path is rejected.
    int n = snprintf(path, sizeof path, "%s%sWEB-INF%sclasses%s%s.%s", docBase, "/", "/", "/", name, Extension);
    if (n < 0 || n >= (int)sizeof path)
        return nullptr;
    if (!File::isFile(path)) {
        Error::debug("Servlet '%s' does not exist at '%s'\n", name, path);
        return nullptr;
    }
    Error::debug("Found servlet: %s\n", path);
    Error::debug("Loading servlet: %s\n", path);
    std::unique_ptr<Wrapper> servlet = loadServlet(path, name);
    if (!servlet)
        return nullptr;
    Wrapper *loaded = servlet.get();
    {
        std::unique_lock table(table_);
        // Registered before the default mapping is created, because creating the mapping looks the
        // servlet up by name.
        servlets_[name] = std::move(servlet);
    }
    loaded->setContext(context_);
    context_->createDefaultMapping(name);
    return loaded;
}

Wrapper *Loader::reload(Wrapper *servlet) {
    // A thread inside a handler (a forward or include that maps again) never waits here: the reload
    // could be waiting for that very handler. It tries once and otherwise serves the code it has.
    const bool nested = Wrapper::inHandler();
    std::unique_lock guard(mutex_, std::defer_lock);
    if (nested) {
        if (!guard.try_lock())
            return servlet;
    } else {
        guard.lock();
    }
    // Rechecked under mutex_, because another thread may have reloaded or retired the wrapper
    // while this one waited.
    if (find(servlet->getName()) != servlet)
        return find(servlet->getName()); // another thread's reload failed and removed it
    if (!changed(servlet))
        return servlet; // another thread reloaded it already: one change, one reload
    VREL_ASSERT(servlet->isVirtual() == false);
    // Only a thread outside a handler passes true; when the swap is not acquired, the old code
    // keeps serving.
    Wrapper::Swap swap(servlet, !nested);
    if (!swap.acquired())
        return servlet;
    // The old code's destroy runs before its object is closed.
    destroyQuietly(servlet);
    if (reloadServlet(servlet)) {
        // Reset so that the reloaded code counts as neither initialised nor destroyed before
        // doInit.
        servlet->initialized_ = false;
        servlet->destroyed_ = false;
        try {
            servlet->doInit();
            return servlet;
        } catch (...) {
            Caught e = Caught::current();
            Error::error("%s when calling servlet '%s' init method -- %s\n", e.name, servlet->getName(), e.message);
            destroyQuietly(servlet);
            unloadServlet(servlet);
        }
    }
    // Reached when close, open or init failed. Requests may still hold this pointer, so the
    // wrapper is kept in retired_ and the caller gets null.
    servlet->retired_ = true;
    std::unique_lock table(table_);
    auto it = servlets_.find(servlet->getName());
    // The entry must exist: mutex_ is held and find matched this wrapper above.
    retired_.push_back(std::move(it->second));
    servlets_.erase(it);
    return nullptr;
}

void Loader::loadAll() {
    const char *docBase = context_ ? context_->getDocBase() : nullptr;
    VREL_ASSERT(docBase);
    std::unique_ptr<Dir> files = Dir::glob("%s%sWEB-INF%sclasses%s*.%s", docBase, "/", "/", "/", Extension);
    if (!files)
        return;
    std::vector<std::string> names;
    while (File *file = files->next())
        if (File::isFile(file->getPath())) {
            std::string base = File::basename(file->getPath());
            // Names are collected first, and load runs only after the directory walk ends.
            names.push_back(base.substr(0, base.size() - strlen(Extension) - 1));
        }
    for (const std::string &name : names)
        load(name.c_str());
}

void Loader::discard(std::unique_ptr<Wrapper> servlet) {
    if (!servlet->isVirtual()) {
        // Passes true, like a non-nested reload, before the shared object is closed.
        Wrapper::Swap swap(servlet.get(), true);
        unloadServlet(servlet.get());
    }
}

bool Loader::unLoad(const char *name) {
    VREL_ASSERT(name);
    std::lock_guard guard(mutex_);
    Wrapper *servlet = find(name);
    if (!servlet)
        return false;
    // destroy runs while the servlet is still registered; it is erased from the table only
    // afterwards.
    destroyQuietly(servlet);
    std::unique_ptr<Wrapper> taken;
    {
        std::unique_lock table(table_);
        auto it = servlets_.find(name);
        taken = std::move(it->second);
        servlets_.erase(it);
    }
    // Closing happens after the table lock is released, so readers are not blocked while it runs.
    discard(std::move(taken));
    return true;
}

void Loader::start() {
    VREL_ASSERT(context_);
    Error::debug("Loader for Context '%s' started\n", context_->getContextPath());
    // Without a docBase, only compiled-in servlets are initialised.
    if (context_->getDocBase())
        loadAll();
    // Names are copied under the shared lock, because unLoad erases entries and needs the
    // exclusive lock.
    std::vector<std::string> names;
    {
        std::shared_lock table(table_);
        for (auto &entry : servlets_)
            names.push_back(entry.first);
    }
    for (const std::string &name : names) {
        Wrapper *servlet = find(name.c_str());
        try {
            servlet->doInit();
        } catch (...) {
            Caught e = Caught::current();
            Error::error("%s when calling servlet '%s' init method -- %s\n", e.name, name.c_str(), e.message);
            // unLoad calls destroy on the failed servlet too, then closes and frees it.
            unLoad(name.c_str());
        }
    }
}

void Loader::stop() {
    VREL_ASSERT(context_);
    std::vector<std::string> names;
    {
        std::shared_lock table(table_);
        for (auto &entry : servlets_)
            names.push_back(entry.first);
    }
    for (const std::string &name : names) {
        Error::debug("Unloading servlet %s\n", name.c_str());
        // Each unLoad takes its own locks, destroys, closes and frees one servlet.
        unLoad(name.c_str());
    }
    Error::debug("Loader for Context '%s' stopped\n", context_->getContextPath());
}

} // namespace vrel
