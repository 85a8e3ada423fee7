/*
 * Builds the "Auth" filter, which sends a request on down the chain only when the authenticator
 * has not answered it.
 */
#include "authenticate/AuthFilter.hpp"

#include "authenticate/Authenticator.hpp"
#include "kernel/Filter.hpp"
#include "kernel/FilterChain.hpp"

namespace vrel {

std::unique_ptr<Filter> CreateAuthFilter() {
    return std::make_unique<Filter>("Auth", [](HttpRequest *request, HttpResponse *response, FilterChain *chain) {
        // A true result means the response is already sent, so no later filter or servlet runs.
        if (!Authenticator::invoke(request, response))
            chain->doFilter(request, response);
    });
}

} // namespace vrel
