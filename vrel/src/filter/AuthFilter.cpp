#include "filter/AuthFilter.hpp"

#include "filter/Filter.hpp"
#include "filter/FilterChain.hpp"

namespace vrel {

namespace {
// Every request passes on for now: the authenticator that applies the context's constraints and
// logs users in plugs in here, and until it does no constraint is enforced.
void doFilter(HttpRequest *request, HttpResponse *response, FilterChain *chain) { chain->doFilter(request, response); }
} // namespace

std::unique_ptr<Filter> CreateAuthFilter() { return std::make_unique<Filter>("Auth", &doFilter); }

} // namespace vrel
