#include "corvan/Placeholders.hpp"

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Filter.hpp"
#include "kernel/FilterChain.hpp"
#include "kernel/Wrapper.hpp"

using namespace vrel;

namespace corvan {

namespace {

void notYet(HttpRequest *request, HttpResponse *response) {
    response->sendError(503, "%s is not available yet", request->getRequestURI());
}

// Every method answers 503, so a client learns that the page exists but is not built.
void placeholder(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    for (auto set : {&Wrapper::setDoGet, &Wrapper::setDoPost, &Wrapper::setDoHead, &Wrapper::setDoPut,
                     &Wrapper::setDoDelete, &Wrapper::setDoOptions})
        (wrapper->*set)(notYet);
}

} // namespace


} // namespace corvan
