#pragma once
// Stand-ins for what the message layer reaches through its interfaces: the context a request is
// mapped to, its sessions, the connector and an error-page renderer. The kernel and the container are
// not part of this layer; these answer as each test sets them, and count the references they hand out.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "http/RequestContext.hpp"
#include "store/Principal.hpp"

namespace vrel::test {

struct TestSession final : RequestSession {
    TestSession(const char *id, bool fresh, Principal *principal = nullptr) : id(id), fresh(fresh), principal(principal) {}

    const char *getId() const noexcept override { return id; }
    bool isNew() const noexcept override { return fresh; }
    void invalidate() noexcept override { invalidated = true; }
    Ref<Principal> acquirePrincipal() const override { return Ref<Principal>(principal); }
    const char *getAuthType() const noexcept override { return authType; }
    void increment() noexcept override { references++; }
    void decrement() override { references--; }
    const char *getCSRFToken() override { return token; }

    const char *id;
    bool fresh;
    Principal *principal;
    const char *authType = "FORM";
    const char *token = "token-of-the-session";
    bool invalidated = false;
    int references = 0;
};

struct TestContext final : RequestContext {
    const char *getContextPath() const noexcept override { return path; }
    const char *getRealPath(const char *p, char *buffer) override {
        return docBase.empty() ? nullptr : strcpy(buffer, (docBase + p).c_str());
    }
    const char *getErrorPage(int status) const override { return errorPage ? errorPage(status) : nullptr; }
    const char *getMimeType(const char *p) override { return mimeType ? mimeType(p) : nullptr; }
    RequestDispatcher *getRequestDispatcher(HttpRequest *request, HttpRequest *copy) override {
        return dispatch ? dispatch(request, copy) : nullptr;
    }
    Ref<RequestSession> findSession(const char *id) override {
        for (TestSession *s : sessions)
            if (strcmp(s->id, id) == 0)
                return Ref<RequestSession>(s);
        return nullptr;
    }
    Ref<RequestSession> createSession(const char *) override { return Ref<RequestSession>(made); }
    ErrorPageRenderer *getErrorPageRenderer() const noexcept override { return renderer; }

    const char *path = "";
    /** Real paths are docBase + path; none when empty. */
    std::string docBase;
    std::function<const char *(int)> errorPage;
    std::function<const char *(const char *)> mimeType;
    std::function<RequestDispatcher *(HttpRequest *, HttpRequest *)> dispatch;
    /** findSession looks here; createSession hands out made. */
    std::vector<TestSession *> sessions;
    TestSession *made = nullptr;
    ErrorPageRenderer *renderer = nullptr;
};

struct TestConnector final : RequestConnector {
    const char *getScheme() const noexcept override { return scheme; }
    const char *getProxyScheme() const noexcept override { return proxyScheme; }
    int64_t getContentLengthLimit() const noexcept override { return 51200000; }
    int getRedirectPort() const noexcept override { return 0; }

    const char *scheme = "http";
    const char *proxyScheme = nullptr;
};

} // namespace vrel::test
