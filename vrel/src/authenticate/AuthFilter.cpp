#include "authenticate/AuthFilter.hpp"

#include "authenticate/Authenticator.hpp"
#include "kernel/Filter.hpp"
#include "kernel/FilterChain.hpp"

namespace vrel {

std::unique_ptr<Filter> CreateAuthFilter(const ConnectorView &connector) {
    return std::make_unique<Filter>("Auth", [&connector](HttpRequest *request, HttpResponse *response, FilterChain *chain) {
        if (!Authenticator::invoke(request, response, connector))
            chain->doFilter(request, response);
    });
}

} // namespace vrel
