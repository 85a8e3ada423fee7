// The browser's values live as session attributes named "session." and the value's name, apart from
// the framework's own attributes, which are never shown or changed here. "/get" lists them with the
// session's CSRF token (the framework's, never the session id, which stays in its HttpOnly cookie);
// "/put", "/delete" and "/invalidate" change the session and answer only POST. What one session may
// keep is bounded: its values travel with every stored session row.
#include "interface/session/SessionServlet.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Wrapper.hpp"
#include "template/Service.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"

using namespace vrel;

namespace corvan {

namespace {

constexpr const char *Prefix = "session.";
constexpr size_t PrefixLength = 8;
/** The name "/get" gives the CSRF token; no stored value may take it. */
constexpr const char *TokenName = "CSRFToken";
constexpr size_t NameLimit = 64;
constexpr size_t ValueLimit = 4096;
constexpr int ValuesLimit = 64;

// A put counts the session's values and adds its own in one step, so two puts at once cannot pass the
// bound together.
std::mutex putting;

bool isValueName(const char *name) noexcept {
    size_t n = strlen(name);
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
            return false;
    }
    return true;
}

struct Listing {
    HttpRequest *req;
    std::vector<const char *> keys;
    StringBuffer *out;
    const char *separator;
};

bool wanted(const std::vector<const char *> &keys, const char *name) {
    if (keys.empty())
        return true;
    for (const char *k : keys)
        if (Str::isEqual(k, name))
            return true;
    return false;
}

void print(Listing &l, const char *name, const char *value) {
    l.out->append("%s\"%s\":\"%s\"", l.separator, Service::json(l.req->getArena(), name), Service::json(l.req->getArena(), value));
    l.separator = ",";
}

void applyGet(const char *name, const char *value, void *argument) {
    Listing &l = *static_cast<Listing *>(argument);
    if (strncmp(name, Prefix, PrefixLength) != 0 || !wanted(l.keys, name + PrefixLength))
        return;
    print(l, name + PrefixLength, value);
}

void countValue(const char *name, const char *, void *argument) {
    if (strncmp(name, Prefix, PrefixLength) == 0)
        ++*static_cast<int *>(argument);
}

std::string attributeName(const char *name) { return std::string(Prefix) + name; }

void get(ServiceContext &t, HttpSession *session) {
    StringBuffer out(1024);
    Listing l{t.req, t.req->getParameterValues("key"), &out, ""};
    out.append("{");
    if (wanted(l.keys, TokenName))
        print(l, TokenName, session->getCSRFToken());
    session->map(applyGet, &l);
    out.append("}");
    t.res->getOutputStream()->write(out.toString(), out.length());
}

void put(ServiceContext &t, HttpSession *session) {
    std::vector<std::pair<const char *, const char *>> values;
    for (const char *name : t.req->getParameterNames()) {
        // The framework's check reads the token from this parameter; it is never a value of the session.
        if (strcmp(name, TokenName) == 0)
            continue;
        if (strlen(name) > NameLimit) {
            Service::sendError(t, 413, "Value name too long (max %zu characters)\n", NameLimit);
            return;
        }
        if (!isValueName(name)) {
            Service::sendError(t, 400, "Invalid value name -- use letters, digits, '.', '_' and '-'\n");
            return;
        }
        const char *value = t.req->getParameter("%s", name);
        if (value && strlen(value) > ValueLimit) {
            Service::sendError(t, 413, "Value of %s too long (max %zu bytes)\n", name, ValueLimit);
            return;
        }
        values.emplace_back(name, value ? value : "");
    }
    std::lock_guard lock(putting);
    int count = 0;
    session->map(countValue, &count);
    for (auto &[name, value] : values)
        if (!session->hasAttribute(attributeName(name).c_str()))
            count++;
    if (count > ValuesLimit) {
        Service::sendError(t, 413, "Too many session values (max %d)\n", ValuesLimit);
        return;
    }
    for (auto &[name, value] : values)
        session->setAttribute(attributeName(name).c_str(), "%s", value);
}

void remove(ServiceContext &t, HttpSession *session) {
    std::vector<const char *> keys = t.req->getParameterValues("key");
    if (keys.empty()) {
        session->removeAttributeNames(Prefix);
        return;
    }
    for (const char *key : keys)
        session->removeAttribute(attributeName(key).c_str());
}

void session(ServiceContext &t) {
    HttpSession *session = t.req->getSession(false);
    if (!session) {
        Service::sendError(t, 404, "Session not found\n");
        return;
    }
    const char *uri = t.req->getRequestURI();
    bool post = strcmp(t.req->getMethod(), "POST") == 0;
    if (Str::endsWith(uri, "/get")) {
        get(t, session);
        return;
    }
    bool changes = Str::endsWith(uri, "/put") || Str::endsWith(uri, "/delete") || Str::endsWith(uri, "/invalidate");
    if (!changes) {
        Service::sendError(t, 405, "No such service\n");
        return;
    }
    if (!post) {
        Service::sendError(t, 405, "Method: %s not allowed for this URL\n", t.req->getMethod());
        return;
    }
    if (Str::endsWith(uri, "/put"))
        put(t, session);
    else if (Str::endsWith(uri, "/delete"))
        remove(t, session);
    else
        Service::logout(t);
}

void doService(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.json = true;
    t.service = session;
    Service::doService(t);
}

} // namespace

void CreateSessionServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doService);
    wrapper->setDoPost(doService);
}

} // namespace corvan
