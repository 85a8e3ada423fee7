/*
 * Walks a context's filters in order, then calls the servlet's handler for the request's HTTP
 * method. Each filter call moves a shared cursor forward, so a filter that never calls doFilter
 * ends the request there.
 */
#include "kernel/FilterChain.hpp"

#include "exceptions/Exception.hpp"
#include "kernel/Filter.hpp"
#include "http/Http.hpp"
#include "http/HttpRequest.hpp"
#include "kernel/Wrapper.hpp"

namespace vrel {

FilterChain::FilterChain(const std::vector<std::unique_ptr<Filter>> &filters, Wrapper *servlet) : filters_(filters), servlet_(servlet) {
    VREL_ASSERT(servlet);
}

const char *FilterChain::servletName() const noexcept { return servlet_->getName(); }

// Example: with two filters, the first call runs filter 0 and sets next_ to 1, that filter's own
// doFilter call runs filter 1, and the third call reaches the servlet.
void FilterChain::doFilter(HttpRequest *request, HttpResponse *response) {
    if (next_ < filters_.size()) {
        Filter *filter = filters_[next_++].get();
        filter->doFilter(request, response, this);
        return;
    }
    switch (request->method()) {
    case HTTP_GET: servlet_->doGet(request, response); break;
    case HTTP_POST: servlet_->doPost(request, response); break;
    case HTTP_HEAD: servlet_->doHead(request, response); break;
    case HTTP_PUT: servlet_->doPut(request, response); break;
    case HTTP_DELETE: servlet_->doDelete(request, response); break;
    case HTTP_TRACE: servlet_->doTrace(request, response); break;
    case HTTP_OPTIONS: servlet_->doOptions(request, response); break;
    default: break; // a method the server does not know reaches no handler
    }
}

} // namespace vrel
