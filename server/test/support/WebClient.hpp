#pragma once
// A browser's part against the running server's interface, with curl: the form login with a cookie jar,
// the session's CSRF token read from a test template, and requests whose status, head, body and curl
// exit status are kept (a broken transfer shows as curl's exit status, never as a status). Small test
// templates stand in for the real pages: installTemplates writes them into the home's docroot.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/CorvanHome.hpp"
#include "support/Gzip.hpp"

namespace corvan::test {

struct Reply {
    int status = 0;
    /** curl's exit status: 0 for a whole transfer, 18 for a cut one, 52 or 56 for a broken connection. */
    int exit = 0;
    std::string head;
    std::string body;
    bool has(const std::string &text) const { return body.find(text) != std::string::npos; }
};

/** Test templates: each prints the page values it is given. Request.CSRFToken is how a page gets the token. */
inline void installTemplates(const CorvanHome &home) {
    for (const char *d : {"docroot/test", "docroot/probe", "docroot/status", "docroot/status/hosts"})
        mkdir(home.home.file(d).c_str(), 0755);
    const char *values = "user=<?cs var:Request.Param.RemoteUserId ?> admin=<?cs var:Request.Param.IsAdmin ?>";
    writeFile(home.home.file("docroot/test/token.csp"), "<?cs var:Request.CSRFToken ?>");
    writeFile(home.home.file("docroot/probe/index.csp"), std::string("probe index ") + values + "\n");
    writeFile(home.home.file("docroot/probe/page.csp"),
              std::string("probe page ") + values + " value=<?cs var:Probe.Value ?> error=<?cs var:Has_Error ?>\n");
    writeFile(home.home.file("docroot/index.csp"), std::string("dashboard ") + values + "\n");
    writeFile(home.home.file("docroot/status/hosts/index.csp"), std::string("hosts index ") + values + "\n");
    writeFile(home.home.file("docroot/status/hosts/detail.csp"),
              std::string("hosts detail ") + values + " id=<?cs var:Request.Param.id ?>\n");
}

class WebClient {
public:
    WebClient(const CorvanHome &home, const std::string &name) : home_(home), name_(name) {}

    /** The login form's way: a page that needs a login (forwarded to the login page, which makes the
     *  session), then the form's POST to /v_security_check; true when it redirects. Reads the token. */
    bool login(const std::string &user, const std::string &password) {
        Reply page = get("/test/token.csp");
        if (page.status != 200 || page.body.find("v_security_check") == std::string::npos)
            return false;
        Reply form = request({"--data-urlencode", "v_username=" + user, "--data-urlencode", "v_password=" + password},
                             "/v_security_check");
        if (form.status != 302)
            return false;
        token = get("/test/token.csp").body;
        return !token.empty();
    }

    Reply get(const std::string &path, const std::vector<std::string> &more = {}) const { return request(more, path); }

    /** A POST of the fields (name=value, URL-encoded by curl), with the CSRF token unless withToken is false. */
    Reply post(const std::string &path, const std::vector<std::string> &fields = {}, bool withToken = true,
               const std::vector<std::string> &more = {}) const {
        std::vector<std::string> args = more;
        if (withToken)
            args.insert(args.end(), {"-H", "CSRFToken: " + token});
        for (const std::string &f : fields)
            args.insert(args.end(), {"--data-urlencode", f});
        if (fields.empty())
            args.insert(args.end(), {"--data", ""});
        return request(args, path);
    }

    /** The body of a gzip answer inflated; others as they came. */
    static std::string inflated(const Reply &r) {
        return r.head.find("Content-Encoding: gzip") != std::string::npos ? vrel::test::gunzip(r.body) : r.body;
    }

    /** The value of a cookie in the client's jar, "" without it. */
    std::string cookie(const std::string &name) const {
        std::string jar = home_.home.file(name_ + ".cookies");
        std::string text = vrel::test::fileExists(jar) ? readFile(jar) : "";
        std::smatch m;
        return std::regex_search(text, m, std::regex("\t" + name + "\t([^\r\n]*)")) ? m[1].str() : "";
    }

    std::string token;
    /** The loopback address its requests come from (127.0.0.2 and on reach the server as well); the
     *  system's choice when empty. */
    std::string from;

private:
    Reply request(const std::vector<std::string> &more, const std::string &path) const {
        std::string jar = home_.home.file(name_ + ".cookies"), head = home_.home.file(name_ + ".head"),
                    body = home_.home.file(name_ + ".body");
        std::vector<std::string> argv = {"curl", "-s", "-o", body, "-D", head, "-w", "%{http_code}", "--max-time", "60",
                                         "-b", jar, "-c", jar};
        if (!from.empty())
            argv.insert(argv.end(), {"--interface", from});
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(home_.url(path));
        unlink(body.c_str());
        unlink(head.c_str());
        std::string out;
        Reply r;
        r.exit = vrel::test::run(argv, home_.home.file(name_ + ".out"), &out);
        r.status = atoi(out.c_str());
        r.head = vrel::test::fileExists(head) ? readFile(head) : "";
        r.body = vrel::test::fileExists(body) ? readFile(body) : "";
        return r;
    }

    const CorvanHome &home_;
    std::string name_;
};

} // namespace corvan::test
