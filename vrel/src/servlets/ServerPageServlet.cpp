#include "servlets/ServerPageServlet.hpp"

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Wrapper.hpp"
#include "serverpages/ServerPage.hpp"

namespace vrel {

namespace {

// GET, POST and HEAD alike: a HEAD answer has the status and head of the GET answer, and the response
// sends no body with it.
void doPage(HttpRequest *request, HttpResponse *response) {
    if (!(request && response))
        THROW_PLAIN(AssertException, "req && res");
    response->setContentType("text/html");
    if (ServerPage *page = ServerPage::getServerPage(response, request->getServletPath()))
        page->write();
    else
        response->sendError(404, "The requested URL was not found on this server");
}

} // namespace

void CreateServerPageServlet(Wrapper *servlet) {
    VREL_ASSERT(servlet);
    servlet->setDoGet(doPage);
    servlet->setDoHead(doPage);
    servlet->setDoPost(doPage);
    // A page waits on nothing but its template files and memory; a hand-off to a processor would cost a
    // small page more than rendering it.
    servlet->setRunsOnLoop(true);
}

} // namespace vrel
