/*
 * Routes each HTTP method of a servlet to its handler slot and, for a servlet loaded as shared
 * code, counts handler calls in and out through a gate so that a reload swaps the code only while
 * no handler runs. Each doX goes through call, which builds an Entry: it waits while a Swap holds
 * the gate closed, then raises running_, and its destructor lowers it and wakes the waiting Swap
 * at zero. A thread-local stack of entered servlets lets a thread already inside a servlet enter
 * it again without waiting. Compiled-in servlets skip the gate.
 */
#include "kernel/Wrapper.hpp"

#include <algorithm>
#include <vector>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Context.hpp"
#include "kernel/ServletConfig.hpp"

namespace vrel {

namespace {
/** The servlets whose handlers the calling thread is inside, innermost last. */
thread_local std::vector<const Wrapper *> entered;
} // namespace

/** One handler call through the gate: it waits while the code is being swapped, unless the calling
 *  thread is already inside this servlet (a forward to itself), which the swap is waiting for anyway. */
class Wrapper::Entry {
public:
    explicit Entry(const Wrapper *servlet) : servlet_(servlet) {
        // Reserving before running_ is raised means the later push_back cannot throw and leave
        // running_ raised with no destructor to lower it.
        entered.reserve(entered.size() + 1);
        if (!servlet->virtual_) {
            std::unique_lock lock(servlet->gateMutex_);
            // A thread already inside this servlet is one the Swap is waiting for, so waiting here
            // as well would block both forever.
            if (std::find(entered.begin(), entered.end(), servlet) == entered.end())
                servlet->gate_.wait(lock, [servlet] { return !servlet->swapping_; });
            servlet->running_++;
        }
        entered.push_back(servlet);
    }
    ~Entry() {
        // Entries nest like the calls, so the last element is the one this Entry pushed.
        entered.pop_back();
        if (!servlet_->virtual_) {
            std::lock_guard lock(servlet_->gateMutex_);
            // The last handler out wakes a Swap waiting for running_ to reach 0.
            if (--servlet_->running_ == 0)
                servlet_->gate_.notify_all();
        }
    }
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

private:
    const Wrapper *servlet_;
};

Wrapper::Swap::Swap(Wrapper *servlet, bool wait) : servlet_(servlet) {
    std::unique_lock lock(servlet->gateMutex_);
    // With wait false and a handler running, it gives up at once; acquired_ stays false and the
    // destructor does nothing.
    if (!wait && servlet->running_ > 0)
        return;
    // Setting swapping_ before the wait makes new entries block, so a steady stream of calls
    // cannot keep running_ above 0.
    servlet->swapping_ = true;
    acquired_ = true;
    servlet->gate_.wait(lock, [servlet] { return servlet->running_ == 0; });
}

Wrapper::Swap::~Swap() {
    if (!acquired_)
        return;
    std::lock_guard lock(servlet_->gateMutex_);
    servlet_->swapping_ = false;
    servlet_->gate_.notify_all();
}

Wrapper::Wrapper() : config_(std::make_unique<ServletConfig>()) {}

Wrapper::~Wrapper() = default;

void Wrapper::setName(const char *name) {
    name_ = name ? name : "";
    config_->setServletName(name);
}

void Wrapper::setContext(Context *context) {
    VREL_ASSERT(context);
    context_ = context;
    config_->setServletContext(context->getServletContext());
}

void Wrapper::doInit() {
    if (init_ && !initialized_) {
        // The flag is set before the call, so an init that throws is not called a second time.
        initialized_ = true;
        init_(config_.get());
    }
}

void Wrapper::doDestroy() {
    if (destroy_ && !destroyed_) {
        destroyed_ = true;
        destroy_();
    }
}

// slot picks the method's handler; doPost, for example, passes &Wrapper::doPost_.
void Wrapper::call(Handler Wrapper::*slot, HttpRequest *request, HttpResponse *response) {
    Entry entry(this);
    if (retired_) {
        // Its reload failed after the request had found it: the servlet is gone.
        response->sendError(404, "The requested URL was not found on this server");
        return;
    }
    // The slot is read only after the Entry is in, so a swap cannot change it while the handler
    // runs.
    Handler handler = this->*slot;
    if (!handler) {
        response->setKeepAlive(false);
        response->sendError(405, "Method: %s not allowed for this URL", request->getMethod());
        return;
    }
    handler(request, response);
}

void Wrapper::doGet(HttpRequest *request, HttpResponse *response) { call(&Wrapper::doGet_, request, response); }
void Wrapper::doPut(HttpRequest *request, HttpResponse *response) { call(&Wrapper::doPut_, request, response); }
void Wrapper::doHead(HttpRequest *request, HttpResponse *response) { call(&Wrapper::doHead_, request, response); }
void Wrapper::doPost(HttpRequest *request, HttpResponse *response) { call(&Wrapper::doPost_, request, response); }
void Wrapper::doDelete(HttpRequest *request, HttpResponse *response) { call(&Wrapper::doDelete_, request, response); }
void Wrapper::doTrace(HttpRequest *request, HttpResponse *response) { call(&Wrapper::doTrace_, request, response); }
void Wrapper::doOptions(HttpRequest *request, HttpResponse *response) { call(&Wrapper::doOptions_, request, response); }

void Wrapper::addParameter(const char *name, const char *value) { config_->setInitParameter(name, value); }

const char *Wrapper::getParameter(const char *name) const noexcept { return config_->getInitParameter(name); }

void Wrapper::clearSlots() noexcept {
    init_ = nullptr;
    destroy_ = nullptr;
    doGet_ = doPut_ = doHead_ = doPost_ = doDelete_ = doTrace_ = doOptions_ = nullptr;
}

// entered holds every servlet the thread is inside, of any wrapper, so any non-empty stack means a
// handler is running.
bool Wrapper::inHandler() noexcept { return !entered.empty(); }

} // namespace vrel
