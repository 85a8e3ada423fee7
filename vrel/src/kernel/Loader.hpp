#pragma once
// A context's servlets by name: compiled-in ones that the program creates, and ".clazz" files from
// the context's WEB-INF/classes directory. It calls init at start and destroy at stop, and in a
// reloadable context loads a servlet file again when its modification time changed. The context
// owns it; the mapping looks servlets up on processor threads.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrel {

class Arena;
class Context;
class Wrapper;

class Loader {
public:
    explicit Loader(Arena *arena = nullptr);
    /** Frees every servlet still registered (without destroy: stop does that). */
    ~Loader();
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    void setContext(Context *context);
    Context *getContext() const noexcept { return context_; }

    /** Unloads a servlet of that name, then registers a new compiled-in one with the name. */
    Wrapper *createServlet(const char *name);
    /** The registered servlet or null; never loads a new one, but reloads a changed file. */
    Wrapper *lookup(const char *name);
    /** The registered servlet as it stands, or null: no load, no reload, nothing waited for. */
    Wrapper *peek(const char *name) const { return name ? find(name) : nullptr; }
    /** The registered servlet, else the servlet file of that name loaded and registered; null when none. */
    Wrapper *load(const char *name);
    /** Loads every servlet file of the context. */
    void loadAll();
    /** Destroys, closes, unregisters and frees the servlet; false when there is none of that name. */
    bool unLoad(const char *name);
    /** Loads the files and calls every servlet's init; a servlet whose init raises is unloaded. */
    void start();
    /** Destroys, closes and frees every servlet. */
    void stop();

    /** Number of registered servlets. */
    int size() const;

private:
    Wrapper *find(const char *name) const;
    Wrapper *findServlet(const char *name);
    Wrapper *reload(Wrapper *servlet);
    bool changed(const Wrapper *servlet) const;
    void discard(std::unique_ptr<Wrapper> servlet);

    Arena *arena_;
    /** Serialises registration, removal and reloading; recursive because loading a file maps it, and
     *  the mapping looks the servlet up. */
    std::recursive_mutex mutex_;
    /** Guards the table itself: readers are the lookups of processor threads. */
    mutable std::shared_mutex table_;
    /** Looks names up as they come, without making a string of each. */
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, std::unique_ptr<Wrapper>, NameHash, std::equal_to<>> servlets_;
    /** Wrappers whose reload failed: requests may still hold them, so they live as long as the loader. */
    std::vector<std::unique_ptr<Wrapper>> retired_;
    Context *context_ = nullptr;
};

} // namespace vrel
