// A servlet on the request template for the interface's tests, built as probe.clazz and loaded by the
// running server from its default context's WEB-INF/classes. It is shaped like the interface's servlets:
// the end of the URI chooses the entry point ("/service", "/data", "/page", "/post", "/do"), GET with no
// known end renders its default page and POST answers 404. Request parameters choose what the servlet's
// functions do, so one servlet gives every row of the template's failure table:
//   json=1          errors as JSON             admin=1      administrators only
//   raise=<kind>    the service raises <kind> with the text of "message"
//   print=<n>       the service prints n bytes first (gzip=1: compressed)
//   check=raise     the check raises; check=false: it returns false; check=fields: the input-field walk
//                   over "name" (required, at most 5 characters) and "note" (at most 3)
//   exhaust=1       every connection of the pool is taken while the request runs
//   template=<path> the page; value=<text> is added to it as "Probe.Value" by the service
//   redirect=<path> doPost's target
//   hold=<vigilid>  the agent's host borrowed for writing until the file "until" exists; the file
//                   "held" is made once it is borrowed
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cache/host/HostObject.hpp"

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/SQLException.hpp"
#include "serverpages/ServerPage.hpp"
#include "services/Services.hpp"
#include "template/Service.hpp"
#include "util/Str.hpp"

using namespace vrel;
using corvan::ServiceContext;
namespace Service = corvan::Service;

namespace {

void raise(const char *kind, const char *message) {
    if (!kind || !*kind)
        return;
    if (strcmp(kind, "ServletException") == 0)
        THROW(ServletException, "%s", message);
    if (strcmp(kind, "IOException") == 0)
        THROW(IOException, "%s", message);
    if (strcmp(kind, "AssertException") == 0)
        THROW(AssertException, "%s", message);
    if (strcmp(kind, "NumberFormatException") == 0)
        THROW(NumberFormatException, "%s", message);
    if (strcmp(kind, "MemoryException") == 0)
        THROW(MemoryException, "%s", message);
    if (strcmp(kind, "SQLException") == 0)
        THROW(marlo::SQLException, "%s", message);
    if (strcmp(kind, "Number") == 0)
        Str::parseInt(message); // a real NumberFormatException from the runtime
}

const char *param(const ServiceContext &t, const char *name) { return t.req->getParameter("%s", name); }

void hold(const char *vigilid, const char *held, const char *until) {
    corvan::HostObject::Write host = corvan::HostObject::getByVigilId(vigilid);
    if (!host)
        THROW(ServletException, "no host of %s", vigilid);
    if (held)
        std::ofstream(held) << "held\n";
    while (until && access(until, F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void service(ServiceContext &t) {
    OutputStream *out = t.res->getOutputStream();
    if (const char *vigilid = param(t, "hold"))
        hold(vigilid, param(t, "held"), param(t, "until"));
    if (const char *gzip = param(t, "gzip"); gzip && *gzip == '1')
        out->startCompress(Service::GzipLevel);
    if (const char *print = param(t, "print")) {
        // Letters that gzip cannot shrink much, so that compressed output is flushed too.
        static const char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        long n = atol(print);
        unsigned r = 12345;
        out->print("{\"records\":[");
        std::string chunk(100, ' ');
        for (long i = 0; i < n; i += 100) {
            for (char &c : chunk)
                c = Letters[(r = r * 1103515245u + 12345u) >> 26];
            out->print("\"%s\",", chunk.c_str());
        }
    }
    if (t.page) {
        if (const char *value = param(t, "value"))
            t.page->add("Probe.Value", value);
    }
    raise(param(t, "raise"), param(t, "message") ? param(t, "message") : "");
    if (!t.page)
        out->print("{\"ok\":true,\"userid\":%lld,\"connection\":%s}", t.userid, t.db ? "true" : "false");
}

bool check(ServiceContext &t) {
    const char *how = param(t, "check");
    if (Str::isByteEqual(how, "raise"))
        THROW_PLAIN(ServletException, "check: refused");
    if (Str::isByteEqual(how, "false"))
        return false;
    return Service::checkInputFields(t);
}

void handle(HttpRequest *req, HttpResponse *res, bool post) {
    corvan::InputField fields[] = {
        {"name", req->getParameter("name"), true, 5}, {"note", req->getParameter("note"), false, 3}, {}};
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.json = Str::isByteEqual(req->getParameter("json"), "1");
    t.adminOnly = Str::isByteEqual(req->getParameter("admin"), "1");
    t.template_ = req->getParameter("template");
    t.redirect = req->getParameter("redirect");
    t.service = service;
    t.data = fields;
    if (req->getParameter("check"))
        t.check = check;
    // Every connection of the pool taken, so that the template finds none to lend.
    std::vector<marlo::Connection> held;
    if (Str::isByteEqual(req->getParameter("exhaust"), "1") && corvan::Connection_Pool)
        for (marlo::Connection c; (c = corvan::Connection_Pool->getConnection());)
            held.push_back(std::move(c));
    const char *uri = req->getRequestURI();
    if (Str::endsWith(uri, "/service"))
        Service::doService(t);
    else if (Str::endsWith(uri, "/data"))
        Service::doData(t);
    else if (Str::endsWith(uri, "/page"))
        Service::doPage(t);
    else if (Str::endsWith(uri, "/post"))
        Service::doPost(t);
    else if (Str::endsWith(uri, "/do"))
        Service::do_(t);
    else if (!post) {
        t.template_ = "/probe/index.csp";
        t.service = nullptr;
        Service::doPage(t);
    } else {
        t.json = true;
        Service::sendError(t, 404, "No such service\n");
    }
}

} // namespace

extern "C" {

void doGet(HttpRequest *req, HttpResponse *res) { handle(req, res, false); }
void doPost(HttpRequest *req, HttpResponse *res) { handle(req, res, true); }

} // extern "C"
