#include "authenticate/AuthFilter.hpp"

#include "authenticate/Authenticator.hpp"
#include "kernel/Filter.hpp"
#include "kernel/FilterChain.hpp"

namespace vrel {

namespace {
void doFilter(HttpRequest *request, HttpResponse *response, FilterChain *chain) {
    if (!Authenticator::invoke(request, response))
        chain->doFilter(request, response);
}
} // namespace

std::unique_ptr<Filter> CreateAuthFilter() { return std::make_unique<Filter>("Auth", &doFilter); }

} // namespace vrel
