// The default servlet on a temporary document root, through the context's mapping: validators and
// conditional requests, HEAD and OPTIONS, gzip copies, directories and welcome files, and the paths it
// refuses (out of the document root, WEB-INF, links, templates, writes).
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/Site.hpp"
#include "StaticWebXml.hpp"
#include "kernel/Wrapper.hpp"

namespace vrel::test {
namespace {

// Each test gets a fresh Site whose WEB-INF/web.xml is StaticWebXml, read before the test body, so
// the MIME mappings and welcome files below are in force for every request.
class StaticSite : public ::testing::Test {
protected:
    Site site;
    void SetUp() override {
        site.put("/WEB-INF/web.xml", StaticWebXml);
        site.readWebXml();
    }
    /** A file with a known modification time; its entity tag. */
    std::string file(const std::string &path, const std::string &content, time_t mtime = 1700000000) {
        // site.put returns the file's full path on disk, which utimensat needs.
        std::string full = site.put(path, content);
        // The first timespec sets the access time and the second the modification time; zero
        // nanoseconds keep Last-Modified and the entity tag predictable. The result of utimensat
        // is not checked.
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, full.c_str(), times, 0);
        // The expected entity tag is the quoted "mtime-size". For example, the default mtime and a
        // 20-byte content give "\"1700000000-20\"", so a rewrite that changes either the time or
        // the length changes the tag.
        return "\"" + std::to_string(mtime) + "-" + std::to_string(content.size()) + "\"";
    }
    // Builds a raw HTTP/1.1 request with a Host header. The caller's headers must each end in
    // \r\n, and the last \r\n closes the head. POST and PUT declare an empty body with
    // Content-Length: 0.
    Answer request(const std::string &method, const std::string &path, const std::string &headers = "") {
        return site.run(method + " " + path + " HTTP/1.1\r\nHost: localhost:8080\r\n" + headers +
                        (method == "POST" || method == "PUT" ? "Content-Length: 0\r\n" : "") + "\r\n");
    }
};

TEST_F(StaticSite, FileWithValidators) {
    std::string etag = file("/style.css", "body { color: red }\n");
    Answer a = site.get("/style.css");
    ASSERT_EQ(a.status, 200) << a.wire;
    EXPECT_EQ(a.body, "body { color: red }\n");
    EXPECT_EQ(a.header("Content-Type"), "text/css");
    // The length is 20 because the trailing newline is counted.
    EXPECT_EQ(a.header("Content-Length"), "20");
    EXPECT_EQ(a.header("ETag"), etag);
    // The fixed mtime of 1700000000 seconds, formatted as an HTTP date in GMT.
    EXPECT_EQ(a.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    // without a MIME type: text/plain
    file("/notes", "plain");
    // "/notes" has no extension, so no mime-mapping of StaticWebXml applies.
    EXPECT_EQ(site.get("/notes").header("Content-Type"), "text/plain");
}

TEST_F(StaticSite, ConditionalRequests) {
    // The content is 100 bytes, so the tag is "\"1700000000-100\"". The case with "-10" differs
    // from it only in the length.
    std::string etag = file("/style.css", std::string(100, 'c'));
    // modified equals the file's mtime as an HTTP date, and before is one second earlier.
    const std::string modified = "Tue, 14 Nov 2023 22:13:20 GMT";
    const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
    struct Case {
        const char *method;
        std::string headers;
        int status;
    };
    // Each case gives a method, the extra headers and the expected status. A matching
    // If-None-Match gives 304 for GET and HEAD but 412 for POST. A W/ tag matches in If-None-Match
    // but not in If-Match. A present If-None-Match outweighs If-Modified-Since. A date that does
    // not parse is ignored.
    const std::vector<Case> cases = {
        {"GET", "If-None-Match: " + etag + "\r\n", 304},
        {"HEAD", "If-None-Match: " + etag + "\r\n", 304},
        {"POST", "If-None-Match: " + etag + "\r\n", 412},
        {"GET", "If-None-Match: \"other\", W/" + etag + "\r\n", 304},
        {"GET", "If-None-Match: *\r\n", 304},
        // entity tags compare whole: a part of the tag is no match
        {"GET", "If-None-Match: 100\r\n", 200},
        {"GET", "If-None-Match: \"1700000000-10\"\r\n", 200},
        {"GET", "If-Match: " + etag + "\r\n", 200},
        {"GET", "If-Match: *\r\n", 200},
        {"GET", "If-Match: \"other\"\r\n", 412},
        {"GET", "If-Match: W/" + etag + "\r\n", 412},
        {"GET", "If-Modified-Since: " + modified + "\r\n", 304},
        {"GET", "If-Modified-Since: " + before + "\r\n", 200},
        {"GET", "If-Modified-Since: " + modified + "\r\nIf-None-Match: \"other\"\r\n", 200},
        {"GET", "If-Modified-Since: not a date\r\n", 200},
        {"GET", "If-Unmodified-Since: " + before + "\r\n", 412},
        {"GET", "If-Unmodified-Since: " + modified + "\r\n", 200},
    };
    for (const Case &c : cases) {
        Answer a = request(c.method, "/style.css", c.headers);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.headers;
        // A 304 carries no body but still names the current entity tag.
        if (c.status == 304) {
            EXPECT_EQ(a.body, "") << c.headers;
            EXPECT_EQ(a.header("ETag"), etag);
        }
        // Only a GET answered 200 must carry the whole file.
        if (c.status == 200 && std::string(c.method) == "GET") {
            EXPECT_EQ(a.body, std::string(100, 'c'));
        }
    }
}

TEST_F(StaticSite, HeadAndOptionsSendNoBody) {
    std::string etag = file("/big.txt", std::string(5000, 'h'));
    Answer a = request("HEAD", "/big.txt");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    // HEAD reports the 5000 bytes a GET would send, though no body follows.
    EXPECT_EQ(a.header("Content-Length"), "5000");
    EXPECT_EQ(a.header("ETag"), etag);
    EXPECT_TRUE(a.has("Last-Modified"));
    // the head of the answer a GET would get, compressed copy included
    a = request("HEAD", "/big.txt", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(a.header("Content-Encoding"), "gzip");
    EXPECT_LT(std::stoi(a.header("Content-Length")), 5000);
    EXPECT_EQ(a.body, "");
    // OPTIONS answers 200 with an empty body but keeps the validators.
    a = request("OPTIONS", "/big.txt");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Length"), "0");
    EXPECT_EQ(a.header("ETag"), etag);
    EXPECT_EQ(a.body, "");
}

TEST_F(StaticSite, GzipCopyForTextOfAWorthwhileSize) {
    // The string is 2000 spaces. Every 20 bytes (i = 0, 20, …, 1980) its first 12 are overwritten
    // with a rule, which gives 100 repeats of highly compressible text of unchanged length.
    std::string css(2000, ' ');
    for (size_t i = 0; i < css.size(); i += 20)
        css.replace(i, 12, "a { b: c; }\n");
    // big.css (2000 bytes) is the only file answered in gzip. small.css shows a threshold above
    // 1000 bytes of text/css, and data.json shows that the type matters too.
    file("/big.css", css);
    file("/small.css", css.substr(0, 1000));
    file("/data.json", std::string(2000, '1'));
    // gzip is picked out of a list of encodings.
    Answer a = site.get("/big.css", "Accept-Encoding: gzip, deflate\r\n");
    EXPECT_EQ(a.header("Content-Encoding"), "gzip");
    // Vary tells caches that the answer depends on Accept-Encoding.
    EXPECT_EQ(a.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(gunzip(a.body), css);
    // Without Accept-Encoding the same file is sent uncompressed.
    a = site.get("/big.css");
    EXPECT_FALSE(a.has("Content-Encoding"));
    EXPECT_EQ(a.body, css);
    a = site.get("/small.css", "Accept-Encoding: gzip\r\n");
    EXPECT_FALSE(a.has("Content-Encoding"));
    EXPECT_EQ(a.body, css.substr(0, 1000));
    a = site.get("/data.json", "Accept-Encoding: gzip\r\n");
    EXPECT_FALSE(a.has("Content-Encoding"));
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.body, std::string(2000, '1'));
}

TEST_F(StaticSite, ChangedFileIsServedAfresh) {
    file("/page.html", "first version");
    EXPECT_EQ(site.get("/page.html").body, "first version");
    // The rewrite has both a later mtime and a new length, so a stale cached answer or tag would
    // show up here.
    std::string etag = file("/page.html", "second version, longer", 1700000100);
    Answer a = site.get("/page.html");
    EXPECT_EQ(a.body, "second version, longer");
    EXPECT_EQ(a.header("ETag"), etag);
}

TEST_F(StaticSite, DirectoriesAndWelcomeFiles) {
    file("/docs/index.html", "docs index");
    file("/app/index.csp", "template");
    ::mkdir((site.docBase + "/empty").c_str(), 0755);
    ::mkdir((site.docBase + "/a dir").c_str(), 0755);
    // A directory without its trailing slash is redirected to an absolute URL built from the Host
    // header.
    Answer a = site.get("/docs");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), "http://localhost:8080/docs/");
    // the location stays a valid URL
    a = site.get("/a%20dir");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), "http://localhost:8080/a%20dir/");
    a = site.get("/docs/");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "docs index");
    EXPECT_EQ(a.header("Content-Type"), "text/html");
    // web.xml lists index.html, index.csp: index.csp is tried first, and a template is redirected to
    a = site.get("/app/");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), "http://localhost:8080/app/index.csp");
    // Adding index.html does not change the choice, because index.csp is tried before it.
    file("/app/index.html", "html index");
    EXPECT_EQ(site.get("/app/").header("Location"), "http://localhost:8080/app/index.csp");
    // A directory with no welcome file gives 404, not a listing.
    EXPECT_EQ(site.get("/empty/").status, 404);
}

TEST_F(StaticSite, RefusedPaths) {
    // outside is a directory away from docBase. Its file is the target that must never leak.
    TempDir outside;
    writeFile(outside.file("secret.txt"), "outside secret");
    file("/page.csp", "<?cs var:Secret ?> template source");
    file("/PAGE.CSP", "template source in capitals");
    file("/.csp", "template source without a name");
    file("/public.txt", "public");
    // Four links: to a directory outside, to a public file, to a template and to WEB-INF. Each
    // path through them is refused, even link.txt, whose target is served when asked for directly.
    ASSERT_EQ(symlink(outside.path().c_str(), (site.docBase + "/linked-dir").c_str()), 0);
    ASSERT_EQ(symlink((site.docBase + "/public.txt").c_str(), (site.docBase + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink((site.docBase + "/page.csp").c_str(), (site.docBase + "/source.txt").c_str()), 0);
    ASSERT_EQ(symlink((site.docBase + "/WEB-INF").c_str(), (site.docBase + "/inf").c_str()), 0);
    // Collects the error log for the check after the loops.
    ErrorCapture errors;
    // through the request line, as a client writes them
    for (const char *path : {"/WEB-INF/web.xml", "/web-inf/web.xml", "//WEB-INF/web.xml", "/x/../WEB-INF/web.xml",
                             "/%2e%2e/%2e%2e/etc/passwd", "/%2E%2E/WEB-INF/web.xml", "/./WEB-INF/web.xml",
                             "/linked-dir/secret.txt", "/link.txt", "/source.txt", "/inf/web.xml", "/PAGE.CSP",
                             "/.csp", "/missing.txt", "/public.txt/more"}) {
        // Every refused path gives 404 rather than 403. The body is searched for words of the
        // outside file and of the templates, and for the root element of the descriptor.
        Answer a = site.get(path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body.find("secret"), std::string::npos) << path;
        EXPECT_EQ(a.body.find("source"), std::string::npos) << path;
        EXPECT_EQ(a.body.find("<web-app>"), std::string::npos) << path;
    }
    // and as servlet paths that no lexer cleaned up
    for (const char *path : {"//WEB-INF/web.xml", "/x/../WEB-INF/web.xml", "/../docroot/WEB-INF/web.xml",
                             "/page.csp", "/../../../etc/passwd"}) {
        // The request line asks for /public.txt, which would succeed. The handler overwrites the
        // servlet path and calls the servlet mapped at "/" directly, so a 404 can only come from
        // that servlet's own checks on a raw path.
        Answer a = site.run("GET /public.txt HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", {}, [&](HttpRequest *request, HttpResponse *response) {
            request->setServletPath(path);
            site.context->mapPath("/").servlet->doGet(request, response);
        });
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body.find("<web-app>"), std::string::npos) << path;
    }
    // Any client may ask for what is not there: the first such request is logged, the others of the minute
    // only counted.
    EXPECT_TRUE(errors.contains("[client 127.0.0.1] File does not exist: " + site.docBase + "/"))
        << errors.text();
    // After all the refusals, the public file is still served.
    EXPECT_EQ(site.get("/public.txt").body, "public");
}

TEST_F(StaticSite, WritesAreForbidden) {
    file("/public.txt", "public");
    // PUT, DELETE and TRACE each give 403, and the file afterwards has its original content.
    for (const char *method : {"PUT", "DELETE", "TRACE"}) {
        Answer a = request(method, "/public.txt");
        EXPECT_EQ(a.status, 403) << method;
    }
    EXPECT_EQ(site.get("/public.txt").body, "public");
}

} // namespace
} // namespace vrel::test
