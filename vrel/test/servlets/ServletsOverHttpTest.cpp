// The default and server-page servlets as a client meets them: vrel-testd on loopback, asked with curl.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "../support/Testd.hpp"
#include "StaticWebXml.hpp"

namespace vrel::test {
namespace {

// Builds 200 rules with distinct class names. The lines are 19, 20 or 21 bytes for one-, two- and
// three-digit numbers, so the text is 190 + 1800 + 2100 = 4090 bytes, large enough for a gzip
// copy.
std::string cssText() {
    std::string css;
    for (int i = 0; i < 200; i++)
        css += "p.c" + std::to_string(i) + " { margin: 0 }\n";
    return css;
}

// One server serves the whole suite. It is started once in SetUpTestSuite, and every test shares
// it and its document root, so a test must leave the files unchanged.
class ServletsOverHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The callback lays out docroot inside the server's home. outside.txt sits in the home,
        // beside docroot, and is reachable only through the link.txt symlink.
        server = new Testd({}, [](const TempDir &home) {
            std::string docroot = home.file("docroot");
            mkdir((docroot + "/WEB-INF").c_str(), 0755);
            mkdir((docroot + "/docs").c_str(), 0755);
            writeFile(docroot + "/WEB-INF/web.xml", StaticWebXml);
            writeFile(docroot + "/style.css", cssText());
            writeFile(docroot + "/data.json", std::string(3000, '7'));
            writeFile(docroot + "/docs/index.html", "<p>docs</p>");
            // Prints the q parameter through three escapers and prints the User-Agent header, so
            // one request checks each escaper.
            writeFile(docroot + "/page.csp", "q=<?cs var:html_escape(Request.Param.q) ?>\n"
                                             "js=<?cs var:js_escape(Request.Param.q) ?>\n"
                                             "url=<?cs var:url_escape(Request.Param.q) ?>\n"
                                             "agent=<?cs var:html_escape(Request.Header.UserAgent) ?>\n");
            // moved.csp sets a redirect, and its text "rendered" must not reach the client.
            // denied.csp sets an error status and message. broken.csp has an unclosed call with
            // markup in its argument.
            writeFile(docroot + "/moved.csp", "<?cs set:Response.redirect = '/docs/' ?>rendered");
            writeFile(docroot + "/denied.csp", "<?cs set:Error.status_code = 403 ?><?cs set:Error.message = 'Not yours' ?>");
            writeFile(docroot + "/broken.csp", "<?cs var:x(\"<img src=x>\" ?>");
            writeFile(home.file("outside.txt"), "outside secret");
            symlink(home.file("outside.txt").c_str(), (docroot + "/link.txt").c_str());
        });
    }
    // stop returns the server's exit status. Its output is also searched for sanitizer reports.
    static void TearDownTestSuite() {
        EXPECT_EQ(server->stop(), 0) << server->output();
        EXPECT_EQ(server->output().find("Sanitizer"), std::string::npos) << server->output();
        delete server;
        server = nullptr;
    }
    // curl's -D - writes the head to stdout ahead of the body, and --path-as-is sends "..", "."
    // and "//" without collapsing them. The options are put first and the URL last.
    static Reply get(const std::string &path, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"-D", "-", "--path-as-is"});
        args.push_back(server->url(path));
        return Reply(server->curl(args));
    }
    /** A HEAD request on a connection the server closes after it: all it sent must be the head. */
    static Reply head(const std::string &path) {
        // Sent raw rather than through curl, so everything the server wrote before closing is
        // seen.
        return Reply(server->exchange("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    }
    static Testd *server;
};
Testd *ServletsOverHttp::server = nullptr;

TEST_F(ServletsOverHttp, StaticFileWithValidatorsAndConditionalRequests) {
    Reply r = get("/style.css");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, cssText());
    EXPECT_EQ(r.header("Content-Type"), "text/css");
    std::string etag = r.header("ETag"), modified = r.header("Last-Modified");
    ASSERT_NE(etag, "<none>");
    ASSERT_NE(modified, "<none>");
    EXPECT_EQ(get("/style.css", {"-H", "If-None-Match: " + etag}).status, 304);
    // -d makes curl send a POST, so the matching tag gives 412 instead of 304.
    EXPECT_EQ(get("/style.css", {"-H", "If-None-Match: " + etag, "-d", "x=1"}).status, 412);
    EXPECT_EQ(get("/style.css", {"-H", "If-Modified-Since: " + modified}).status, 304);
    // The tag "0-0" cannot match the file, so If-Match fails.
    EXPECT_EQ(get("/style.css", {"-H", "If-Match: \"0-0\""}).status, 412);
    Reply head = ServletsOverHttp::head("/style.css");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(cssText().size()));
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(get("/style.css", {"-X", "PUT", "-d", "x"}).status, 403);
    EXPECT_EQ(get("/style.css", {"-X", "DELETE"}).status, 403);
}

TEST_F(ServletsOverHttp, GzipCopyForClientsThatTakeIt) {
    // --compressed makes curl ask for gzip and decode it, so the body equals the plain text while
    // Content-Length is the compressed size.
    Reply r = get("/style.css", {"--compressed"});
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_LT(std::stoul(r.header("Content-Length")), cssText().size());
    EXPECT_EQ(r.body, cssText());
    // The 3000-byte JSON file is still sent uncompressed.
    r = get("/data.json", {"--compressed"});
    EXPECT_EQ(r.header("Content-Encoding"), "<none>");
    EXPECT_EQ(r.body, std::string(3000, '7'));
}

TEST_F(ServletsOverHttp, DirectoriesAndWelcomeFiles) {
    Reply r = get("/docs");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), server->url("/docs/"));
    r = get("/docs/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>docs</p>");
}

TEST_F(ServletsOverHttp, NothingOutsideTheDocumentRootNorTemplateSource) {
    // The list covers lower-case WEB-INF, percent-encoded dots in both cases, "../" kept by
    // --path-as-is, a link outside, a template in capitals, and a template with a trailing slash.
    for (const char *path : {"/WEB-INF/web.xml", "/web-inf/web.xml", "//WEB-INF/web.xml", "/x/../WEB-INF/web.xml",
                             "/%2e%2e/WEB-INF/web.xml", "/docs/%2E%2E/WEB-INF/web.xml", "/%2e%2e/outside.txt",
                             "/../outside.txt", "/link.txt", "/PAGE.CSP", "/page.csp/"}) {
        Reply r = get(path);
        EXPECT_EQ(r.status, 404) << path << "\n" << r.head;
        EXPECT_EQ(r.body.find("<web-app>"), std::string::npos) << path;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
        // "<?cs" would show template source.
        EXPECT_EQ(r.body.find("<?cs"), std::string::npos) << path;
    }
}

TEST_F(ServletsOverHttp, ServerPagesRenderTheRequestEscaped) {
    // q decodes to <script>"x"&é, with é as the UTF-8 bytes C3 A9. The user agent carries markup
    // of its own.
    Reply r = get("/page.csp?q=%3Cscript%3E%22x%22%26%C3%A9", {"-A", "<b>agent</b>"});
    ASSERT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    // HTML escaping turns < > " & into entities, the JavaScript escaper writes \xHH, and the URL
    // escaper percent-encodes again. In all three the non-ASCII bytes pass through unchanged.
    EXPECT_EQ(r.body, "q=&lt;script&gt;&quot;x&quot;&amp;\xC3\xA9\n"
                      "js=\\x3Cscript\\x3E\\x22x\\x22\\x26\xC3\xA9\n"
                      "url=%3Cscript%3E%22x%22%26%C3%A9\n"
                      "agent=&lt;b&gt;agent&lt;/b&gt;\n");
    // HEAD on a server page gives 200 with no body.
    Reply head = ServletsOverHttp::head("/page.csp?q=1");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // The redirect set by the template wins over its text, which is dropped.
    r = get("/moved.csp");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), server->url("/docs/"));
    EXPECT_EQ(r.body, "");
    // The status and message set by the template reach the error page.
    r = get("/denied.csp");
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("Not yours"), std::string::npos) << r.body;
    // A template that fails to parse gives 500 with a body that starts "ServerPage error:". The
    // markup from the template's source must not appear raw.
    r = get("/broken.csp");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.rfind("ServerPage error:", 0), 0u) << r.body;
    EXPECT_EQ(r.body.find("<img"), std::string::npos) << r.body;
    EXPECT_EQ(get("/missing.csp").status, 404);
}

} // namespace
} // namespace vrel::test
