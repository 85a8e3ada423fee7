#pragma once
// One servlet: its name, one handler per HTTP method, optional init and destroy, its configuration
// and, for a servlet loaded from a ".clazz" shared object, the object's handle, path and time. The
// loader makes and owns wrappers; the filter chain calls their handlers on processor threads, or on
// the connector's loop for a servlet that runs there.
//
// Handlers of a loaded servlet are counted in and out through a gate: to swap the code on a reload
// the loader closes the gate and waits until no handler runs, so no handler runs while its object is
// being unloaded, and new calls wait for the new code instead of starving the reload.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace vrel {

class Context;
class HttpRequest;
class HttpResponse;
class Loader;
class ServletConfig;

class Wrapper {
public:
    using InitHandler = void (*)(ServletConfig *config);
    using DestroyHandler = void (*)();
    using Handler = void (*)(HttpRequest *request, HttpResponse *response);

    /** A compiled-in ("virtual") servlet with a new configuration and no handlers. */
    Wrapper();
    /** The shared object, if any, is closed by the loader, not here. */
    ~Wrapper();
    Wrapper(const Wrapper &) = delete;
    Wrapper &operator=(const Wrapper &) = delete;

    /** Also the configuration's servlet name. */
    void setName(const char *name);
    const char *getName() const noexcept { return name_.c_str(); }
    void setHandle(void *handle) noexcept { handle_ = handle; }
    void *getHandle() const noexcept { return handle_; }
    void setFilePath(const char *path) { filePath_ = path ? path : ""; }
    /** Null for a compiled-in servlet. */
    const char *getFilePath() const noexcept { return filePath_.empty() ? nullptr : filePath_.c_str(); }
    void setVirtual(bool isVirtual) noexcept { virtual_ = isVirtual; }
    bool isVirtual() const noexcept { return virtual_; }
    /** The handlers wait on nothing but memory and local files: the connector may run them on the loop
     *  that read the request instead of handing it to a processor. Off by default. */
    void setRunsOnLoop(bool on) noexcept { runsOnLoop_ = on; }
    bool runsOnLoop() const noexcept { return runsOnLoop_; }
    /** The handlers mostly wait on nothing, and tell when they would (HttpRequest::moveOffLoop): the
     *  connector runs them on the loop, behind a login that it can take there, and hands a request
     *  they move off to a processor. Off by default. */
    void setTriesLoop(bool on) noexcept { triesLoop_ = on; }
    bool triesLoop() const noexcept { return triesLoop_; }
    /** Whether the handlers read a request's body. One that reads none (static files): where nothing
     *  before it reads the body either, the connector counts what the body carries and keeps none of it.
     *  On by default. */
    void setReadsBody(bool on) noexcept { readsBody_ = on; }
    bool readsBody() const noexcept { return readsBody_; }
    /** The kinds of body the handlers take, a bit (1 << kind) for each HttpContentKind; a request whose
     *  body is of another kind is answered 415 on its head, before anything of the body is read, stored
     *  or inflated. Every kind by default. */
    void setBodyKinds(unsigned kinds) noexcept { bodyKinds_ = kinds; }
    bool takesBody(int kind) const noexcept { return kind >= 0 && kind < 32 && ((bodyKinds_ >> kind) & 1u); }
    /** Also gives the configuration the context's servlet context. */
    void setContext(Context *context);
    Context *getContext() const noexcept { return context_; }
    void setLastModified(time_t seconds) noexcept { lastModified_.store(seconds, std::memory_order_relaxed); }
    time_t getLastModified() const noexcept { return lastModified_.load(std::memory_order_relaxed); }
    ServletConfig *getServletConfig() const noexcept { return config_.get(); }
    bool isInitialized() const noexcept { return initialized_; }

    void setInit(InitHandler init) noexcept { init_ = init; }
    void setDestroy(DestroyHandler destroy) noexcept { destroy_ = destroy; }
    void setDoGet(Handler handler) noexcept { doGet_ = handler; }
    void setDoPut(Handler handler) noexcept { doPut_ = handler; }
    void setDoHead(Handler handler) noexcept { doHead_ = handler; }
    void setDoPost(Handler handler) noexcept { doPost_ = handler; }
    void setDoDelete(Handler handler) noexcept { doDelete_ = handler; }
    void setDoTrace(Handler handler) noexcept { doTrace_ = handler; }
    void setDoOptions(Handler handler) noexcept { doOptions_ = handler; }

    /** Calls init once per loading of the code, when there is one. */
    void doInit();
    /** Calls destroy once per loading of the code, when there is one. */
    void doDestroy();

    /** Each calls its handler; a method without one is answered 405 and the connection closed. */
    void doGet(HttpRequest *request, HttpResponse *response);
    void doPut(HttpRequest *request, HttpResponse *response);
    void doHead(HttpRequest *request, HttpResponse *response);
    void doPost(HttpRequest *request, HttpResponse *response);
    void doDelete(HttpRequest *request, HttpResponse *response);
    void doTrace(HttpRequest *request, HttpResponse *response);
    void doOptions(HttpRequest *request, HttpResponse *response);

    /** The configuration's init parameters. */
    void addParameter(const char *name, const char *value);
    const char *getParameter(const char *name) const noexcept;

    /** Empties every slot: the code they pointed into is gone. */
    void clearSlots() noexcept;

    /** True while the calling thread runs a handler of any servlet. */
    static bool inHandler() noexcept;

    /** Holds the gate of a loaded servlet closed while it lives: no handler runs meanwhile. */
    class Swap {
    public:
        /** Closes the gate and waits until running handlers have left; with wait false, closes it only
         *  when none runs right now. */
        Swap(Wrapper *servlet, bool wait);
        ~Swap();
        Swap(const Swap &) = delete;
        Swap &operator=(const Swap &) = delete;
        bool acquired() const noexcept { return acquired_; }

    private:
        Wrapper *servlet_;
        bool acquired_ = false;
    };

private:
    friend class Loader;
    class Entry;

    void call(Handler Wrapper::*slot, HttpRequest *request, HttpResponse *response);

    std::string name_;
    void *handle_ = nullptr;
    std::string filePath_;
    bool virtual_ = true;
    bool runsOnLoop_ = false;
    bool triesLoop_ = false;
    bool readsBody_ = true;
    unsigned bodyKinds_ = ~0u;
    Context *context_ = nullptr;
    /** Read without a lock by lookups that compare it with the file's time. */
    std::atomic<time_t> lastModified_{0};
    bool initialized_ = false;
    bool destroyed_ = false;
    /** Set when a reload failed: the code is gone and requests that still hold the wrapper get 404. */
    bool retired_ = false;
    std::unique_ptr<ServletConfig> config_;
    /** The gate: handlers running, and whether the loader is swapping the code. */
    mutable std::mutex gateMutex_;
    mutable std::condition_variable gate_;
    mutable int running_ = 0;
    bool swapping_ = false;
    DestroyHandler destroy_ = nullptr;
    InitHandler init_ = nullptr;
    Handler doGet_ = nullptr;
    Handler doPut_ = nullptr;
    Handler doHead_ = nullptr;
    Handler doPost_ = nullptr;
    Handler doDelete_ = nullptr;
    Handler doTrace_ = nullptr;
    Handler doOptions_ = nullptr;
};

} // namespace vrel
