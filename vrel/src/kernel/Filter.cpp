/*
 * Builds a filter from a name and a callable, both checked when it is constructed, and hands each
 * request to that callable together with the chain.
 */
#include "kernel/Filter.hpp"

#include <utility>

#include "exceptions/Exception.hpp"

namespace vrel {

namespace {
// These helpers let the checks run inside the initializer list, before any member is built.
const char *requireName(const char *name) {
    VREL_ASSERT(name);
    return name;
}
Filter::Function requireFunction(Filter::Function doFilter) {
    VREL_ASSERT(doFilter);
    return doFilter;
}
} // namespace

Filter::Filter(const char *name, Function doFilter)
    : name_(requireName(name)), doFilter_(requireFunction(std::move(doFilter))) {}

void Filter::doFilter(HttpRequest *request, HttpResponse *response, FilterChain *chain) {
    VREL_ASSERT(doFilter_);
    doFilter_(request, response, chain);
}

} // namespace vrel
