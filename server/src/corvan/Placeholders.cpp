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

void passOn(HttpRequest *request, HttpResponse *response, FilterChain *chain) { chain->doFilter(request, response); }

} // namespace

std::unique_ptr<Filter> CreateOnBoardingFilter() { return std::make_unique<Filter>("OnBoarding", passOn); }

void CreateMapServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateSessionServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateReportsAnalyticsServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateReportsUptimeServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateAdminGeneralServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateAdminSettingsServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateAdminAlertServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateAdminAlertServiceServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateAdminAlertMessagesServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateAdminAlertMailServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateAdminAlertJabberServlet(Wrapper *wrapper) { placeholder(wrapper); }
void CreateWelcomeServlet(Wrapper *wrapper) { placeholder(wrapper); }

} // namespace corvan
