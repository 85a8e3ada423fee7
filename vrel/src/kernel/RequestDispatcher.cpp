/*
 * Creates a dispatcher in the parent request's arena that pairs the wrapped request with the
 * parent's response, after copying the parent's path parts into the wrapped request's attributes.
 * forward and include both end in run. run flags the response as forwarding or including, hands
 * the wrapped request to its own context's invoke, and clears the flag again on the way out.
 */
#include "kernel/RequestDispatcher.hpp"

#include <new>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Context.hpp"
#include "util/Arena.hpp"

namespace vrel {

RequestDispatcher *RequestDispatcher::alloc(HttpRequest *parent, HttpRequest *wrapped) {
    VREL_ASSERT(parent);
    VREL_ASSERT(wrapped);
    Arena *arena = Arena::require(parent->getArena(), __func__, __FILE__, __LINE__);
    auto *dispatcher = new (arena->allocate(sizeof(RequestDispatcher), alignof(RequestDispatcher)))
        RequestDispatcher(wrapped, parent->getResponse());
    wrapped->setAttribute("servlet.request_uri", "%s", parent->getRequestURI());
    wrapped->setAttribute("servlet.context_path", "%s", parent->getContextPath());
    wrapped->setAttribute("servlet.servlet_path", "%s", parent->getServletPath());
    // Path info and query string may be null, so their attributes are set only when there is a
    // value.
    if (const char *pathInfo = parent->getPathInfo())
        wrapped->setAttribute("servlet.path_info", "%s", pathInfo);
    if (const char *query = parent->getQueryString())
        wrapped->setAttribute("servlet.query_string", "%s", query);
    return dispatcher;
}

void RequestDispatcher::run(bool forwarding) {
    VREL_ASSERT(response_);
    Context *context = request_->getContext();
    VREL_ASSERT(context);
    // The flag is cleared in a destructor so that an exception thrown out of invoke still leaves
    // the response unflagged.
    struct Mark {
        HttpResponse *response;
        bool forwarding;
        ~Mark() { forwarding ? response->setProcessingForward(false) : response->setProcessingInclude(false); }
    } mark{response_, forwarding};
    forwarding ? response_->setProcessingForward(true) : response_->setProcessingInclude(true);
    context->invoke(request_, response_);
}

bool RequestDispatcher::forward() {
    VREL_ASSERT(response_);
    if (response_->isCommited())
        return false;
    // What the parent had already buffered is dropped, so the forwarded servlet writes the only
    // body.
    response_->resetBuffer();
    run(true);
    return true;
}

bool RequestDispatcher::include() {
    run(false);
    return true;
}

} // namespace vrel
