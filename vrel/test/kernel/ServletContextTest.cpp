// The servlet context and the deployment descriptors: a context's WEB-INF/web.xml (servlets, mappings,
// init parameters, MIME types, welcome files, error pages, security constraints, login configuration,
// session time-out) read from fixture files, malformed descriptors with their messages, the default
// descriptor of the home, real paths that stay inside the document base, and attributes.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../support/TestSupport.hpp"
#include "../support/Raises.hpp"
#include "config/Config.hpp"
#include "kernel/LoginConfig.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "io/FileInputStream.hpp"
#include "container/Wiring.hpp"
#include "kernel/Context.hpp"
#include "kernel/Loader.hpp"
#include "kernel/ServletConfig.hpp"
#include "kernel/ServletContext.hpp"
#include "kernel/Wrapper.hpp"

using namespace vrel;

namespace {

// Paths of the descriptor fixtures in the test source tree's webxml folder.
std::string fixture(const std::string &name) { return std::string(TEST_SOURCE_DIR) + "/webxml/" + name; }

// Copies a List of C strings into std::string values, so EXPECT_EQ compares contents and order,
// not pointers.
std::vector<std::string> strings(const List<const char> &list) {
    std::vector<std::string> out;
    for (const char *s : list)
        out.push_back(s);
    return out;
}

/** A document base with WEB-INF/web.xml from a fixture, the hello servlet's file and an error page. */
struct App {
    test::TempDir dir;
    // Declared after dir, so it is destroyed before the directory that holds its document base
    // goes away.
    std::unique_ptr<Context> context = Wiring::newContext();

    // A null name writes no web.xml. hello-v1 is copied as hello.clazz so the loader finds a
    // servlet named hello, and errors/404.html exists for the error page check, while
    // errors/500.html is left missing on purpose.
    explicit App(const char *webXml) {
        mkdir(dir.file("WEB-INF").c_str(), 0755);
        mkdir(dir.file("WEB-INF/classes").c_str(), 0755);
        mkdir(dir.file("errors").c_str(), 0755);
        if (webXml)
            test::writeFile(dir.file("WEB-INF/web.xml"), test::readFile(fixture(webXml)));
        test::writeFile(dir.file("WEB-INF/classes/hello.clazz"),
                        test::readFile(std::string(VREL_TEST_SERVLET_DIR) + "/hello-v1.clazz"));
        test::writeFile(dir.file("errors/404.html"), "<p>not here</p>");
        // The context path "/app" appears in the CSRF error message expected further down.
        context->setContextPath("/app");
        context->setDocBase(dir.path().c_str());
        // Registered before start so that descriptors can map patterns and set parameters on a
        // compiled-in servlet.
        context->createServlet("Compiled", "/compiled");
    }
    ServletContext *servletContext() { return context->getServletContext(); }
    std::string webXml() const { return dir.file("WEB-INF/web.xml"); }
};

/** The default descriptor's state for one test. */
struct Defaults {
    // Config::init and Config::destroy bracket a test, so MIME types and welcome files added in
    // one test do not carry into the next.
    Defaults() { Config::init(); }
    ~Defaults() { Config::destroy(); }
};

TEST(WebXml, ReadsServletsMappingsAndParameters) {
    App app("full.xml");
    // Start writes its warnings to standard error; they are captured so one warning can be
    // checked.
    testing::internal::CaptureStderr();
    app.context->start();
    std::string warnings = testing::internal::GetCapturedStderr();
    // full.xml maps a servlet that does not exist; start warns and carries on instead of failing.
    EXPECT_NE(warnings.find("Warning: Cannot find Servlet 'NoSuchServlet' to map\n"), std::string::npos) << warnings;

    Loader *loader = app.context->getLoader();
    Wrapper *hello = loader->lookup("hello");
    ASSERT_NE(hello, nullptr);
    EXPECT_FALSE(hello->isVirtual());
    // The file's name is the servlet's; the servlet-name gives it one more pattern.
    EXPECT_STREQ(app.context->getServletMapping("/hello"), "hello");
    EXPECT_STREQ(app.context->getServletMapping("/greeter"), "hello");
    EXPECT_STREQ(app.context->getServletMapping("/hi/*"), "hello");
    // "/*" in a descriptor is the default pattern.
    EXPECT_STREQ(app.context->getServletMapping("/"), "Compiled");
    EXPECT_EQ(app.context->getServletMapping("/*"), nullptr);
    EXPECT_STREQ(app.context->getServletMapping("*.do"), "Compiled");
    EXPECT_EQ(app.context->getServletMapping("/nowhere"), nullptr);
    EXPECT_STREQ(app.context->mapPath("/hi/there").servlet->getName(), "hello");

    EXPECT_STREQ(hello->getParameter("greeting"), "hi there");
    // A parameter with an empty value is kept as "", which is not the same as an absent one
    // returning nullptr.
    EXPECT_STREQ(hello->getParameter("empty"), "");
    EXPECT_EQ(hello->getParameter("absent"), nullptr);
    EXPECT_EQ(hello->getServletConfig()->getServletContext(), app.servletContext());
    EXPECT_STREQ(loader->lookup("Compiled")->getParameter("limit"), "7");
    // Parameters belong to a single servlet: the limit given to Compiled is not visible through
    // hello.
    EXPECT_EQ(hello->getParameter("limit"), nullptr);
    app.context->stop();
}

TEST(WebXml, ReadsMimeTypesWelcomeFilesAndErrorPages) {
    Defaults defaults;
    Config::addMimeType("HTML", "text/html");
    Config::addMimeType("png", "image/png");
    Config::addWelcomeFile("default.html");
    App app("full.xml");
    testing::internal::CaptureStderr();
    app.context->start();
    testing::internal::GetCapturedStderr();
    ServletContext *sc = app.servletContext();
    EXPECT_STREQ(sc->getMimeType("/reports/week.csv"), "text/csv");
    // The context's own mapping wins over the default descriptor's.
    EXPECT_STREQ(sc->getMimeType("/index.html"), "text/x-site-html");
    EXPECT_STREQ(sc->getMimeType("/logo.png"), "image/png");
    // Extension lookup is case-sensitive: "PNG" finds nothing although "png" is in the defaults.
    EXPECT_EQ(sc->getMimeType("/logo.PNG"), nullptr);
    EXPECT_EQ(sc->getMimeType("/README"), nullptr);
    // Only the last path segment's extension counts, so a dot in a directory name gives no type.
    EXPECT_EQ(sc->getMimeType("/dir.csv/README"), nullptr);
    // Tried in the reverse of their order in the file.
    EXPECT_EQ(strings(sc->getWelcomeFiles()), (std::vector<std::string>{"index.html", "index.csp"}));
    // The location must name an existing file; App created errors/404.html for this.
    EXPECT_STREQ(app.context->getErrorPage(404), "/errors/404.html");
    app.context->stop();
}

TEST(WebXml, ReadsSecurityConstraintsAndTheLoginConfiguration) {
    App app("full.xml");
    testing::internal::CaptureStderr();
    app.context->start();
    testing::internal::GetCapturedStderr();

    auto constraints = app.context->getSecurityConstraints().toArray();
    ASSERT_EQ(constraints.size(), 2u);
    // full.xml declares no CSRF protection.
    EXPECT_FALSE(app.context->containsCSRFProtection());
    // Newest first: the catch-all for any logged-in user, then the administration.
    SecurityConstraint *anyone = constraints[0];
    SecurityConstraint *admin = constraints[1];
    // allRoles is true while getRoles is empty, so "any role" is kept as a flag and not as a list
    // of role names.
    EXPECT_TRUE(anyone->allRoles());
    EXPECT_TRUE(anyone->getAuthConstraint());
    EXPECT_EQ(anyone->getRoles().length(), 0);
    EXPECT_STREQ(anyone->getUserConstraint(), "NONE");
    // A collection that names no methods covers every method, DELETE included.
    EXPECT_TRUE(anyone->included("/anything/at/all", "DELETE"));

    EXPECT_STREQ(admin->getDisplayName(), "Administration");
    EXPECT_EQ(strings(admin->getRoles()), (std::vector<std::string>{"admin"}));
    EXPECT_STREQ(admin->getUserConstraint(), "CONFIDENTIAL");
    EXPECT_TRUE(admin->findIpAddress("10.1.2.3"));
    EXPECT_TRUE(admin->findIpAddress("::ffff:10.1.2.3"));
    EXPECT_FALSE(admin->findIpAddress("10.10.2.3"));
    EXPECT_FALSE(admin->findIpAddress(nullptr));
    SecurityCollection *pages = admin->getCollections().toArray()[0];
    EXPECT_STREQ(pages->getName(), "admin pages");
    EXPECT_STREQ(pages->getDescription(), "what only administrators see");
    EXPECT_TRUE(pages->findMethod("GET"));
    EXPECT_TRUE(pages->findMethod("POST"));
    // A collection that lists methods covers only those: GET and POST, not PUT or DELETE.
    EXPECT_FALSE(pages->findMethod("PUT"));
    EXPECT_FALSE(pages->findMethod("DELETE"));
    struct Case {
        const char *path;
        const char *method;
        bool included;
    } cases[] = {
        {"/admin", "GET", true},
        {"/admin/users/7", "POST", true},
        {"/admin/users/7", "PUT", false},
        {"/administrator", "GET", false},
        {"/page.csp", "GET", true},
        // The pattern that covers a path is found the way the servlet mapping finds it: a directory
        // with a dot in its name does not hide the page's extension.
        {"/dir.v2/page.csp", "GET", true},
        {"/page.csp/x", "GET", false},
        {"/.csp", "GET", false},
        {"admin/x", "GET", false},
        {nullptr, "GET", false},
        {"/admin", nullptr, false},
    };
    // The cases show that the prefix match ends at a '/' ("/administrator" is outside "/admin"),
    // that an extension must end the last segment, that a bare ".csp" is no match, that paths must
    // start with '/', and that a null path or method is never included.
    for (const Case &c : cases)
        EXPECT_EQ(admin->included(c.path, c.method), c.included) << (c.path ? c.path : "null") << " " << (c.method ? c.method : "null");

    LoginConfig *login = app.context->getLoginConfig();
    ASSERT_NE(login, nullptr);
    EXPECT_STREQ(login->getAuthMethod(), "FORM");
    EXPECT_STREQ(login->getRealmName(), "corvan");
    EXPECT_STREQ(login->getLoginPage(), "/login.csp");
    // The error page may carry a query string after the page path.
    EXPECT_STREQ(login->getErrorPage(), "/login.csp?failed");
    app.context->stop();
}

TEST(WebXml, MalformedDescriptorsFailWithTheirMessages) {
    struct Case {
        const char *file;
        const char *message;
        int line;
    } cases[] = {
        // The line is the parser's when it gave the element: past the blanks that follow a start tag.
        {"bad-root.xml", "XML parse error -- invalid element <webapp>", 2},
        {"class-before-name.xml", "The <servlet-name> element must be defined before <servlet-class>", 3},
        {"class-after-init-param.xml", "The <servlet-name> element must be defined before <servlet-class>", 5},
        {"value-before-name.xml", "The <param-name> must be defined before <param-value>", 4},
        {"empty-servlet-name.xml", "A value is required for the <servlet-name> element", 3},
        {"session-timeout-text.xml", "The <session-timeout> value is not a number", 3},
        {"error-code-text.xml", "The <error-code> value is not a number", 3},
        {"location-relative.xml", "The value 'errors/500.html' for <location> must start with a '/'", 4},
        {"location-missing.xml", "The file '{docBase}/errors/500.html' in <location>/errors/500.html</location> does not exist.", 4},
        {"two-login-configs.xml", "Only one <login-config> element is allowed", 3},
        {"auth-method-digest.xml", "Authentication method 'DIGEST' is not supported", 3},
        {"form-config-with-basic.xml", "form-login-config is invalid for authentication method 'BASIC'", 4},
        {"login-page-relative.xml", "The form-login-page URL must start with '/'", 5},
        {"error-page-relative.xml", "The form-error-page URL must start with '/'", 6},
        {"transport-secret.xml", "Invalid value 'SECRET' for <transport-guarantee> use one of CONFIDENTIAL, INTEGRAL or NONE", 4},
        {"http-method-fetch.xml", "Invalid HTTP method 'FETCH'", 4},
        {"csrf-without-sessions.xml",
         "web.xml: CSRF protection require Context to have session activated. Please edit <Context> with path '/app' in "
         "server.xml and set maxActiveSessions to a number larger than zero.",
         6},
        {"filter-element.xml", "XML parse error -- element <filter> not allowed inside <web-app>", 3},
        {"pattern-in-servlet.xml", "XML parse error -- element <url-pattern> not allowed inside <servlet>", 4},
        {"role-outside-auth.xml", "XML parse error -- element <role-name> not allowed inside <security-constraint>", 3},
        {"invalid-pattern.xml", "Invalid URL pattern '*.d/o'\n", 4},
        // An end tag that does not close the open element ends the state it does not belong to.
        {"unclosed.xml", "XML parse error -- element <web-app> not allowed inside <servlet>", 4},
        {"syntax-error.xml", "XML parse error -- Parse error at line [4] near \"</servlet>\n</web-app>\n\" -- syntax error", 4},
        {"no-document.xml", "The Parser is not in the correct stop state", 3},
    };
    for (const Case &c : cases) {
        // A fresh App for each case, so no state from the previous descriptor leaks in.
        App app(c.file);
        std::string message = c.message;
        // 9 is the length of "{docBase}", replaced by the temporary directory's path, which
        // differs on every run.
        if (size_t at = message.find("{docBase}"); at != std::string::npos)
            message.replace(at, 9, app.dir.path());
        message += " in '" + app.webXml() + "' at line " + std::to_string(c.line);
        testing::internal::CaptureStderr();
        // raised returns the message of the ConfigException thrown by start.
        EXPECT_EQ(raised<ConfigException>([&] { app.context->start(); }), message) << c.file;
        testing::internal::GetCapturedStderr();
        // stop is called after a failed start as well, to release what the context set up.
        app.context->stop();
    }
}

TEST(WebXml, AContextWithoutADescriptorUsesTheDefaults) {
    Defaults defaults;
    Config::addWelcomeFile("index.csp");
    Config::addMimeType("txt", "text/plain");
    // With no web.xml, start warns once and falls back to the default MIME types and welcome
    // files.
    App app(nullptr);
    testing::internal::CaptureStderr();
    app.context->start();
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "Warning: Deployment descriptor '" + app.webXml() + "' cannot be loaded\n");
    EXPECT_EQ(strings(app.servletContext()->getWelcomeFiles()), (std::vector<std::string>{"index.csp"}));
    EXPECT_STREQ(app.servletContext()->getMimeType("/notes.txt"), "text/plain");
    // The servlet file is loaded without a descriptor, under its own name.
    EXPECT_STREQ(app.context->getServletMapping("/hello"), "hello");
    app.context->stop();
}

TEST(DefaultWebXml, ReadsMimeTypesAndWelcomeFilesOnly) {
    Defaults defaults;
    // parseDeploy fills Config's static MIME types and welcome files from the default descriptor.
    Config::parseDeploy(fixture("default.xml").c_str());
    EXPECT_STREQ(Config::getMimeType("/docs/index.html"), "text/html");
    // A path without a leading slash still yields its extension.
    EXPECT_STREQ(Config::getMimeType("page.csp"), "text/html");
    EXPECT_STREQ(Config::getMimeType("/img/logo.png"), "image/png");
    // Keys are lower case and the path's extension is taken as it is.
    EXPECT_EQ(Config::getMimeType("/INDEX.HTML"), nullptr);
    // An extension the descriptor does not list gives nullptr.
    EXPECT_EQ(Config::getMimeType("/x.orphan"), nullptr);
    EXPECT_EQ(Config::getMimeType("/Makefile"), nullptr);
    EXPECT_EQ(strings(Config::getWelcomeFiles()), (std::vector<std::string>{"index.html", "index.csp"}));
}

TEST(DefaultWebXml, MalformedDescriptorsFail) {
    const std::pair<const char *, std::string> cases[] = {
        {"default-bad-root.xml", "XML parse error -- invalid element <deploy> in '" + fixture("default-bad-root.xml") + "' at line 2"},
        {"default-bad-mime-child.xml",
         "XML parse error -- invalid element <charset> in '" + fixture("default-bad-mime-child.xml") + "' at line 4"},
        {"default-bad-welcome-child.xml",
         "XML parse error -- invalid element <index> in '" + fixture("default-bad-welcome-child.xml") + "' at line 3"},
        {"default-unclosed.xml",
         "XML parse error -- invalid element </web-app> in '" + fixture("default-unclosed.xml") + "' at line 3"},
        // The parser's own report is raised as it is.
        {"default-syntax-error.xml", "Parse error at line [3] near \"</web-app>\n\" -- syntax error"},
        {"absent.xml", "Could not read the default deployment descriptor '" + fixture("absent.xml") + "'"},
    };
    for (auto &c : cases) {
        // Built inside the loop so each parse starts from an empty configuration, which is also
        // destroyed after a parse that raised.
        Defaults defaults;
        EXPECT_TRUE(raises<ConfigException>([&] { Config::parseDeploy(fixture(c.first).c_str()); }, c.second.c_str())) << c.first;
    }
}

// getRealPath writes the resolved path into the caller's buffer. It returns nullptr for paths that
// leave the base, that enter WEB-INF in any letter case, that pass through a file or that do not
// exist.
TEST(ServletContext, RealPathsStayInsideTheDocumentBase) {
    App app(nullptr);
    test::writeFile(app.dir.file("index.html"), "<p>hello</p>");
    test::writeFile(app.dir.file("errors/.keep"), "");
    test::writeFile(app.dir.file("errors/404.html"), "missing");
    test::writeFile(app.dir.file("page.html"), "page");
    // The return values are unchecked; the link to /etc leads out of the base, so "/etc/passwd"
    // must be refused.
    symlink("/etc", app.dir.file("etc").c_str());
    symlink("errors", app.dir.file("problems").c_str());
    ServletContext *sc = app.servletContext();
    char buffer[PATH_MAX];
    char real[PATH_MAX];
    // Results are compared with the base's realpath because the temporary directory may itself lie
    // behind a link.
    ASSERT_TRUE(realpath(app.dir.path().c_str(), real));
    EXPECT_STREQ(sc->getRealPath("/index.html", buffer), (std::string(real) + "/index.html").c_str());
    // A ".." that stays inside the base is resolved, not refused.
    EXPECT_STREQ(sc->getRealPath("/errors/../index.html", buffer), (std::string(real) + "/index.html").c_str());
    EXPECT_STREQ(sc->getRealPath("/", buffer), real);
    // A link inside the base gives the path it leads to.
    EXPECT_STREQ(sc->getRealPath("/problems/404.html", buffer), (std::string(real) + "/errors/404.html").c_str());
    // What a path resolved to once is looked at anew: a file made a link out of the base is refused.
    EXPECT_STREQ(sc->getRealPath("/page.html", buffer), (std::string(real) + "/page.html").c_str());
    ASSERT_EQ(unlink(app.dir.file("page.html").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", app.dir.file("page.html").c_str()), 0);
    EXPECT_EQ(sc->getRealPath("/page.html", buffer), nullptr);
    EXPECT_EQ(sc->getRealPath("/index.html/x", buffer), nullptr) << "a file in the middle";
    // WEB-INF is refused whether it is reached through doubled slashes, "." or "..", and a climb
    // above the base is refused rather than clamped to it.
    for (const char *refused : {"/WEB-INF/web.xml", "/web-inf/web.xml", "/Web-Inf", "//WEB-INF/web.xml", "/./WEB-INF/web.xml",
                                "/errors/../WEB-INF/web.xml", "/../../../../etc/passwd", "/etc/passwd", "/missing.html"})
        EXPECT_EQ(sc->getRealPath(refused, buffer), nullptr) << refused;
    EXPECT_EQ(sc->getRealPath(nullptr, buffer), nullptr);

    // A stream is given only for a readable file inside the base: WEB-INF and a directory give
    // nullptr.
    auto stream = sc->getResourceAsStream("/index.html");
    ASSERT_NE(stream, nullptr);
    char line[64];
    EXPECT_STREQ(stream->readLine(line, sizeof line), "<p>hello</p>");
    EXPECT_EQ(sc->getResourceAsStream("/WEB-INF/web.xml"), nullptr);
    EXPECT_EQ(sc->getResourceAsStream("/errors"), nullptr);
}

// The base's real path is kept between requests; a document base that is a link set to another folder
// afterwards serves the new folder, and the old one's paths are refused.
TEST(ServletContext, RealPathsFollowADocumentBaseLinkSetAnew) {
    // No App here, because the document base itself must be a link that is set again during the
    // test.
    test::TempDir dir;
    for (const char *folder : {"one", "two"}) {
        mkdir(dir.file(folder).c_str(), 0755);
        test::writeFile(dir.file(std::string(folder) + "/" + folder + ".html"), folder);
        test::writeFile(dir.file(std::string(folder) + "/common.html"), folder);
    }
    std::string link = dir.file("docroot");
    ASSERT_EQ(symlink(dir.file("one").c_str(), link.c_str()), 0);
    std::unique_ptr<Context> context = Wiring::newContext();
    context->setDocBase(link.c_str());
    ServletContext *sc = context->getServletContext();
    char buffer[PATH_MAX], real[PATH_MAX];
    // Expected values use each folder's real path, since getRealPath returns resolved paths.
    auto realOf = [&](const char *folder) { return std::string(realpath(dir.file(folder).c_str(), real)); };
    // The GNU "?:" turns nullptr into "", so a refused path fails the comparison instead of
    // building a std::string from null.
    EXPECT_EQ(std::string(sc->getRealPath("/one.html", buffer) ?: ""), realOf("one") + "/one.html");
    EXPECT_EQ(std::string(sc->getRealPath("/common.html", buffer) ?: ""), realOf("one") + "/common.html");
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("two").c_str(), link.c_str()), 0);
    EXPECT_EQ(std::string(sc->getRealPath("/common.html", buffer) ?: ""), realOf("two") + "/common.html");
    EXPECT_EQ(std::string(sc->getRealPath("/two.html", buffer) ?: ""), realOf("two") + "/two.html");
    // one.html exists only in the old folder, so after the link changes it is no longer found.
    EXPECT_EQ(sc->getRealPath("/one.html", buffer), nullptr);
    // The path exists on disk above the new base, but it is outside it and is refused.
    EXPECT_EQ(sc->getRealPath("/../one/one.html", buffer), nullptr) << "outside the new base";
}

TEST(ServletContext, AttributesAreSharedPointers) {
    // A plain Context that is never started: it has no document base and its context path is "".
    Context context;
    ServletContext *sc = context.getServletContext();
    int a = 1, b = 2;
    // setAttribute returns the value it replaced, and a null value removes the entry.
    EXPECT_EQ(sc->setAttribute("counter", &a), nullptr);
    // The very pointer passed in comes back: the context stores the address and does not copy what
    // it points to.
    EXPECT_EQ(sc->getAttribute("counter"), &a);
    EXPECT_EQ(sc->setAttribute("counter", &b), &a);
    EXPECT_EQ(sc->getAttribute("counter"), &b);
    EXPECT_EQ(sc->setAttribute("counter", nullptr), &b);
    EXPECT_EQ(sc->getAttribute("counter"), nullptr);
    sc->setAttribute("other", &a);
    EXPECT_EQ(sc->removeAttribute("other"), &a);
    // Removing an absent name returns nullptr.
    EXPECT_EQ(sc->removeAttribute("other"), nullptr);
    EXPECT_STREQ(ServletContext::getServerInfo(), "Vrel/2.1.1");
    EXPECT_STREQ(sc->getContextPath(), "");
    EXPECT_EQ(sc->getDocumentBase(), nullptr);
}

} // namespace
