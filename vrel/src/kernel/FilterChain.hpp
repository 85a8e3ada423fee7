#pragma once
// Where a request is on its way through a context's filters to the servlet at the end. Context::invoke
// makes one on its stack for each request; a filter passes the request on by calling doFilter.
#include <cstddef>
#include <memory>
#include <vector>

namespace vrel {

class Filter;
class HttpRequest;
class HttpResponse;
class Wrapper;

class FilterChain {
public:
    /** A chain at the first of filters, ending in servlet (which must be given). */
    FilterChain(const std::vector<std::unique_ptr<Filter>> &filters, Wrapper *servlet);

    /** Name of the servlet at the end of the chain. */
    const char *servletName() const noexcept;
    /** Runs the next filter, or after the last one the servlet's handler for the request's method. */
    void doFilter(HttpRequest *request, HttpResponse *response);

private:
    const std::vector<std::unique_ptr<Filter>> &filters_;
    size_t next_ = 0;
    Wrapper *servlet_;
};

} // namespace vrel
