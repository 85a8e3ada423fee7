#include "kernel/Wrapper.hpp"

#include "exceptions/Exception.hpp"
#include "kernel/Context.hpp"
#include "kernel/ServletConfig.hpp"

namespace vrel {

namespace {
/** Handlers the calling thread is inside; a reload noticed there must not wait for a code lock. */
thread_local int handlerDepth = 0;
} // namespace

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

bool Wrapper::allows(int method) const noexcept {
    Handler Wrapper::*slot = nullptr;
    switch (method) {
    case 0: slot = &Wrapper::doGet_; break;
    case 1: slot = &Wrapper::doPost_; break;
    case 2: slot = &Wrapper::doHead_; break;
    case 3: slot = &Wrapper::doPut_; break;
    case 4: slot = &Wrapper::doDelete_; break;
    case 5: slot = &Wrapper::doTrace_; break;
    case 6: slot = &Wrapper::doOptions_; break;
    default: return false;
    }
    if (virtual_)
        return this->*slot != nullptr;
    std::shared_lock code(code_);
    return this->*slot != nullptr;
}

void Wrapper::addParameter(const char *name, const char *value) { config_->setInitParameter(name, value); }

const char *Wrapper::getParameter(const char *name) const noexcept { return config_->getInitParameter(name); }

void Wrapper::clearSlots() noexcept {
    init_ = nullptr;
    destroy_ = nullptr;
    doGet_ = doPut_ = doHead_ = doPost_ = doDelete_ = doTrace_ = doOptions_ = nullptr;
}

bool Wrapper::inHandler() noexcept { return handlerDepth > 0; }

} // namespace vrel
