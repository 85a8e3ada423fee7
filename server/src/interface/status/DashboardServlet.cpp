/*
 * Renders the "/index.csp" template for GET and POST alike: CreateDashboardServlet points both
 * wrapper handlers at one function that fills a ServiceContext and calls Service::doPage.
 */
#include "interface/status/DashboardServlet.hpp"

#include "exceptions/Exception.hpp"
#include "kernel/Wrapper.hpp"
#include "template/Service.hpp"

using namespace vrel;

namespace corvan {

namespace {

void page(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.template_ = "/index.csp";
    Service::doPage(t);
}

} // namespace

void CreateDashboardServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(page);
    wrapper->setDoPost(page);
}

} // namespace corvan
