// Server pages rendered through a context on a temporary document root: the request's data set, the six
// escape functions on hostile values, the values read back after rendering, template errors, and the
// server-page servlet's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/Site.hpp"
#include "http/Cookie.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Context.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/SessionManager.hpp"
#include "serverpages/ServerPage.hpp"

namespace vrel::test {
namespace {

// Each row is one piece of template and what it must render; the rows go into one template, separated.
struct Row {
    const char *expression;
    const char *expected;
};

const char *const Separator = "\n@@\n";

std::string templateOf(const std::vector<Row> &rows) {
    std::string text;
    for (const Row &row : rows)
        text += std::string(row.expression) + Separator;
    return text;
}

void expectRows(const std::vector<Row> &rows, const std::string &body) {
    size_t at = 0;
    for (const Row &row : rows) {
        size_t end = body.find(Separator, at);
        ASSERT_NE(end, std::string::npos) << "no output for " << row.expression << " in:\n" << body;
        EXPECT_EQ(body.substr(at, end - at), row.expected) << row.expression;
        at = end + strlen(Separator);
    }
}

// A value with quotes, markup, a line break, non-ASCII text and an ampersand, as a query sends it.
const char *const HostileQuery = "a%22b%27%3Cscript%3Ealert(1)%3C%2Fscript%3E%0Aline2%20%C3%A9%26";

TEST(ServerPage, EscapeFunctionsOnHostileValues) {
    Site site;
    const std::vector<Row> rows = {
        {"<?cs var:Request.Param.q ?>", "a\"b'<script>alert(1)</script>\nline2 \xC3\xA9&"},
        {"<?cs var:html_escape(Request.Param.q) ?>", "a&quot;b&#39;&lt;script&gt;alert(1)&lt;/script&gt;\nline2 \xC3\xA9&amp;"},
        {"<?cs var:url_escape(Request.Param.q) ?>", "a%22b%27%3Cscript%3Ealert(1)%3C%2Fscript%3E%0Aline2+%C3%A9%26"},
        {"<?cs var:js_escape(Request.Param.q) ?>", "a\\x22b\\x27\\x3Cscript\\x3Ealert(1)\\x3C\\x2Fscript\\x3E\\x0Aline2 \xC3\xA9\\x26"},
        {"<?cs var:text_html(Request.Param.q) ?>", "a\"b'&lt;script&gt;alert(1)&lt;/script&gt;<br/>\nline2 \xC3\xA9&amp;"},
        {"<?cs var:html_strip(Request.Param.q) ?>", "a\"b'alert(1)\nline2 \xC3\xA9"},
        {"<?cs var:url_validate(Request.Param.u) ?>", "#"},
        {"<?cs var:url_validate(Request.Param.v) ?>", "http://x/?a=&lt;b&gt;&amp;c=&quot;"},
    };
    site.put("/page.csp", templateOf(rows));
    Answer a = site.get(std::string("/page.csp?q=") + HostileQuery + "&u=javascript:alert(1)&v=http://x/%3Fa%3D%3Cb%3E%26c%3D%22");
    ASSERT_EQ(a.status, 200) << a.wire;
    EXPECT_EQ(a.header("Content-Type"), "text/html");
    expectRows(rows, a.body);
}

// A thread's renders share what the escaping of a text gave: many texts, each twice, and some long
// enough that they are escaped afresh every time, must each come out as that text's own escape.
TEST(ServerPage, EscapesOfManyTextsAreEachTextsOwn) {
    Site site;
    site.put("/many.csp", "<?cs loop:round = 1, 2, 1 ?><?cs loop:i = 1, 300, 1 ?>"
                          "<?cs var:url_escape('a b/' + i) ?>|<?cs var:html_escape('<' + i + '&') ?>|"
                          "<?cs var:url_escape(Request.Param.long + i) ?>\n<?cs /loop ?><?cs /loop ?>");
    std::string longValue;
    while (longValue.size() < 140)
        longValue += "x y";
    std::string longEscaped, longQuery;
    for (char c : longValue) {
        longEscaped += c == ' ' ? "+" : std::string(1, c);
        longQuery += c == ' ' ? "%20" : std::string(1, c);
    }
    for (int request = 0; request < 2; request++) {
        Answer a = site.get("/many.csp?long=" + longQuery);
        ASSERT_EQ(a.status, 200) << a.wire;
        std::string expected;
        for (int round = 0; round < 2; round++)
            for (int i = 1; i <= 300; i++) {
                std::string n = std::to_string(i);
                expected += "a+b%2F" + n + "|&lt;" + n + "&amp;|" + longEscaped + n + "\n";
            }
        EXPECT_TRUE(a.body == expected) << a.body.substr(0, 400);
    }
}

TEST(ServerPage, RequestDataSet) {
    Site site;
    std::string templatePath;
    const std::vector<Row> rows = {
        {"<?cs var:Request.URI ?>", "/dir/page.csp"},
        {"<?cs var:Request.ServletPath ?>", "/dir/page.csp"},
        {"<?cs alt:Request.PathInfo ?>none<?cs /alt ?>", "none"},
        {"<?cs var:Request.PathLevel ?>", "2"},
        {"<?cs var:Request.Method ?>", "GET"},
        {"<?cs var:Request.Protocol ?>", "HTTP/1.1"},
        {"<?cs var:Request.RemoteAddr ?>", "127.0.0.1"},
        {"<?cs var:Request.ServerName ?>", "example.test"},
        {"<?cs var:Request.ServerPort ?>", "8081"},
        {"<?cs var:Request.Secure ?>", "0"},
        {"<?cs var:Request.ContextPath ?>", ""},
        {"<?cs var:Request.PathTranslated == hdf.loadpaths.0 + '/dir/page.csp' ?>", "1"},
        {"<?cs var:Request.Attr.color ?>", "green"},
        // templates include others from the document root
        {"<?cs include:\"parts/part.cs\" ?>", "included part"},
        {"<?cs var:Request.Cookie.theme ?>", "dark"},
        // header names lose the characters that split or break data-set names
        {"<?cs var:Request.Header.XForwardedFor ?>", "10.1.2.3"},
        {"<?cs var:Request.Header.UserAgent ?>", "probe/1.0"},
        // credentials stay out of pages
        {"<?cs alt:Request.Header.Authorization ?>none<?cs /alt ?>", "none"},
        {"<?cs alt:Request.Header.Cookie ?>none<?cs /alt ?>", "none"},
        // a name given twice keeps the value the servlet reads too, the newest
        {"<?cs var:Request.Param.dup ?>", "second"},
        {"<?cs var:string.length(Request.Param.long) ?>", "32767"},
        {"<?cs var:string.slice(Request.Param.long, 32764, 32767) ?>", "..."},
        // names a data set cannot hold are left out, the rest of the page renders
        {"<?cs var:Request.Param.ok ?>", "yes"},
        // a session id the server does not know is no session: no id, no token
        {"<?cs alt:Request.SessionId ?>none<?cs /alt ?>", "none"},
        {"<?cs alt:Request.CSRFToken ?>none<?cs /alt ?>", "none"},
    };
    site.put("/dir/page.csp", templateOf(rows));
    site.put("/parts/part.cs", "included part");
    std::string longValue(40000, 'x');
    Answer a = site.run("GET /dir/page.csp?dup=first&dup=second&a..b=1&x.=2&.y=3&ok=yes&long=" + longValue +
                            " HTTP/1.1\r\nHost: Example.test:8081\r\nX-Forwarded-For: 10.1.2.3\r\n"
                            "User-Agent: probe/1.0\r\nAuthorization: Basic c2VjcmV0OnNlY3JldA==\r\n"
                            "Cookie: theme=dark; vsessionid=0123456789abcdef0123456789abcdef; bad.=1\r\n\r\n",
                        [](HttpRequest *request, HttpResponse *) { request->setAttribute("color", "%s", "green"); });
    ASSERT_EQ(a.status, 200) << a.wire;
    expectRows(rows, a.body);
}

TEST(ServerPage, RedirectSetBeforeRenderingOrByTheTemplate) {
    Site site;
    site.put("/plain.csp", "rendered body");
    site.put("/moving.csp", "<?cs set:Response.redirect = '/elsewhere' ?>rendered body");
    // set by the application: the template is not rendered
    Answer a = site.run("GET /plain.csp HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", {}, [](HttpRequest *request, HttpResponse *response) {
        ServerPage *page = ServerPage::getServerPage(response, request->getServletPath());
        ASSERT_TRUE(page);
        page->add("Response.redirect", "/next");
        EXPECT_TRUE(page->write());
    });
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), "http://localhost:8080/next");
    EXPECT_EQ(a.body, "");
    // set while rendering: what was rendered is dropped, compressed or not
    for (const char *encoding : {"", "Accept-Encoding: gzip\r\n"}) {
        a = site.get("/moving.csp", encoding);
        EXPECT_EQ(a.status, 302);
        EXPECT_EQ(a.header("Location"), "http://localhost:8080/elsewhere");
        EXPECT_FALSE(a.has("Content-Encoding"));
        EXPECT_EQ(a.body, "");
    }
}

TEST(ServerPage, ErrorStatusUnlessAnErrorPage) {
    Site site;
    site.put("/denied.csp", "<?cs set:Error.status_code = 403 ?><?cs set:Error.message = 'No <entry>' ?>secret part");
    for (const char *encoding : {"", "Accept-Encoding: gzip\r\n"}) {
        Answer a = site.get("/denied.csp", encoding);
        EXPECT_EQ(a.status, 403);
        EXPECT_FALSE(a.has("Content-Encoding"));
        EXPECT_NE(a.body.find("No &lt;entry&gt;"), std::string::npos) << a.body;
        EXPECT_EQ(a.body.find("secret part"), std::string::npos);
    }
    // an error page renders whatever status it names
    Answer a = site.run("GET /denied.csp HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", {}, [](HttpRequest *request, HttpResponse *response) {
        ServerPage *page = ServerPage::getServerPage(response, request->getServletPath());
        ASSERT_TRUE(page);
        page->setErrorPage();
        page->write();
    });
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "secret part");
}

TEST(ServerPage, TemplateErrorIsShownEscapedAndLogged) {
    Site site;
    site.put("/broken.csp", "before <?cs var:x(\"<script>\" ?>");
    ErrorCapture errors;
    Answer a = site.get("/broken.csp");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body.rfind("ServerPage error:\r\n\r\n", 0), 0u) << a.body;
    EXPECT_NE(a.body.find("Bad Expression"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("&lt;script&gt;"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("<script>"), std::string::npos) << a.body;
    EXPECT_TRUE(errors.contains("ServerPage error: ParseError")) << errors.text();
}

TEST(ServerPage, ServletAnswers404ForWhatIsNoTemplate) {
    Site site;
    site.put("/WEB-INF/hidden.csp", "hidden");
    site.put("/dir/page.csp", "page");
    ErrorCapture errors;
    for (const char *path : {"/missing.csp", "/WEB-INF/hidden.csp", "/web-inf/hidden.csp", "/dir.csp"}) {
        if (std::string(path) == "/dir.csp")
            ::mkdir((site.docBase + path).c_str(), 0755);
        Answer a = site.get(path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_NE(a.body.find("The requested URL was not found on this server"), std::string::npos) << path;
        EXPECT_EQ(a.body.find("hidden"), std::string::npos) << path;
    }
    // a HEAD for a missing page is the GET's answer without its body
    Answer a = site.run("HEAD /missing.csp HTTP/1.1\r\nHost: localhost:8080\r\n\r\n");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
    EXPECT_TRUE(errors.contains("ServerPage: cannot read ServerPage template '" + site.docBase + "/dir.csp' -- "))
        << errors.text();
}

TEST(ServerPage, HeadSendsTheHeadOfTheGetAnswerWithoutItsBody) {
    Site site;
    site.put("/page.csp", "body text <?cs var:Request.URI ?>");
    for (const char *encoding : {"", "Accept-Encoding: gzip\r\n"}) {
        Answer get = site.get("/page.csp", encoding);
        Answer head = site.run(std::string("HEAD /page.csp HTTP/1.1\r\nHost: localhost:8080\r\n") + encoding + "\r\n");
        EXPECT_EQ(head.status, 200) << head.wire;
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.header("Content-Type"), "text/html");
        EXPECT_EQ(head.header("Content-Encoding"), get.header("Content-Encoding"));
        EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
        EXPECT_NE(get.body, "");
    }
}

TEST(ServerPage, CompressedForClientsThatTakeGzip) {
    Site site;
    std::string text;
    for (int i = 0; i < 500; i++)
        text += "line <?cs var:Request.Param.n ?>\n";
    site.put("/long.csp", text);
    Answer a = site.get("/long.csp?n=7", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Encoding"), "gzip");
    std::string expected;
    for (int i = 0; i < 500; i++)
        expected += "line 7\n";
    EXPECT_EQ(gunzip(a.body), expected);
}

TEST(ServerPage, ConfiguredErrorPagesRenderStatusAndMessage) {
    Site site;
    site.put("/error.csp", "<h1><?cs var:Error.status_code ?></h1><p><?cs var:Error.message ?></p>"
                           "<?cs set:Error.status_code = 500 ?>");
    site.put("/broken-error.csp", "<?cs var:x( ?>");
    site.put("/denied.csp", "<?cs set:Error.status_code = 403 ?>");
    site.put("/WEB-INF/web.xml", "<web-app><error-page><error-code>404</error-code><location>/error.csp</location>"
                                 "</error-page><error-page><error-code>403</error-code>"
                                 "<location>/broken-error.csp</location></error-page></web-app>");
    site.readWebXml();
    Answer a = site.get("/nothing-here.csp");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "<h1>404</h1><p>The requested URL was not found on this server</p>");
    // a broken error page shows its own error, under the status it was to report
    ErrorCapture errors;
    a = site.get("/denied.csp");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body.rfind("ServerPage error:", 0), 0u) << a.body;
}

// Sessions of the site's own session manager. A page shows the session's id and its CSRF token, a
// random value of the session that is not its id: the id is the bearer cookie, and a token equal to
// it would hand the cookie to whatever reads the page.
class SessionPages : public ::testing::Test {
protected:
    void SetUp() override {
        session = site.context->activateSessionManager()->createSession();
        ASSERT_NE(session, nullptr);
        cookie = std::string("Cookie: vsessionid=") + session->getId() + "\r\n";
    }
    void TearDown() override { session.reset(); }

    Site site;
    Ref<HttpSession> session; // the test's reference
    std::string cookie;
};

TEST_F(SessionPages, ShowTheSessionsTokenNeverItsId) {
    site.put("/form.csp", "<?cs var:Request.SessionId ?>|<?cs alt:Request.CSRFToken ?>none<?cs /alt ?>");
    const std::string id = session->getId();
    std::string kept; // the token as the authenticator reads it from the session
    Answer a = site.run("GET /form.csp HTTP/1.1\r\nHost: localhost:8080\r\n" + cookie + "\r\n",
                        [&](HttpRequest *request, HttpResponse *) { kept = request->getSession(false)->getCSRFToken(); });
    ASSERT_EQ(a.status, 200) << a.wire;
    EXPECT_EQ(a.body, id + "|" + kept);
    EXPECT_NE(kept, id);
    EXPECT_EQ(kept.size(), id.size()) << "as random as the id";
    EXPECT_EQ(site.get("/form.csp", cookie).body, a.body) << "one token for the session's pages";
    EXPECT_TRUE(session->isValid());
    // Without a session a page shows neither.
    EXPECT_EQ(site.get("/form.csp").body, "|none");
}

TEST_F(SessionPages, InvalidateEndsTheRequestsSession) {
    site.put("/logout.csp", "<?cs set:Session.invalidate = 1 ?>bye");
    EXPECT_EQ(site.get("/logout.csp").body, "bye");
    EXPECT_TRUE(session->isValid()) << "no session was asked for";
    EXPECT_EQ(site.get("/logout.csp", cookie).body, "bye");
    EXPECT_FALSE(session->isValid());
}

TEST(ServerPage, ValuesTheApplicationAdds) {
    Site site;
    TempDir dir;
    writeFile(dir.file("values.hdf"), "From.file = on disk\n");
    site.put("/values.csp", "<?cs var:A ?>|<?cs var:B ?>|<?cs var:C ?>|<?cs var:D.E ?>|<?cs var:From.file ?>|"
                            "<?cs alt:Empty ?>none<?cs /alt ?>");
    ErrorCapture errors;
    Answer a = site.run("GET /values.csp HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", {}, [&](HttpRequest *request, HttpResponse *response) {
        ServerPage *page = ServerPage::getServerPage(response, request->getServletPath());
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->add("A", "alpha"));
        EXPECT_FALSE(page->add("", "nothing"));
        EXPECT_FALSE(page->add(nullptr, "nothing"));
        EXPECT_TRUE(page->add("Empty", ""));
        EXPECT_TRUE(page->vadd("B = %s=%d", "beta", 2));
        EXPECT_FALSE(page->vadd("%s", "no equals sign"));
        EXPECT_FALSE(page->vadd("%s", ""));
        EXPECT_TRUE(page->addInt("C", -42));
        EXPECT_TRUE(page->loadFromString("D.E = from text\n"));
        EXPECT_FALSE(page->loadFromString(""));
        EXPECT_TRUE(page->loadFromFile(dir.file("values.hdf").c_str()));
        EXPECT_FALSE(page->loadFromFile(dir.file("none.hdf").c_str()));
        EXPECT_FALSE(page->add("bad..name", "x"));
        EXPECT_STREQ(page->get("A", "default"), "alpha");
        EXPECT_STREQ(page->get("Missing", "default"), "default");
        EXPECT_STREQ(page->get("", "default"), "default");
        EXPECT_EQ(page->getInt("C", 0), -42);
        EXPECT_EQ(page->getInt("Missing", 9), 9);
        EXPECT_TRUE(page->write());
    });
    EXPECT_EQ(a.body, "alpha|beta=2|-42|from text|on disk|none");
    EXPECT_TRUE(errors.contains("ServerPage '" + site.docBase + "/values.csp' error -- ")) << errors.text();
}

// A parse is kept for a template's next requests only while its files are older than the few seconds in
// which a file's times may not move when it changes: the tests that need kept parses let their files
// age first.
void letFilesAge() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }

void setModified(const std::string &path, const struct timespec &when) {
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct timespec modifiedOf(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

// Every edit of a page or of what it includes shows in its next request, however little the edit
// leaves of the file's size, times and inode to tell it by.
TEST(ServerPage, KeptPagesShowEveryEdit) {
    Site site;
    struct Edit {
        const char *what;
        std::function<void(const std::string &page, const std::string &part)> apply;
        int status;
        std::string body;
    };
    const std::vector<Edit> edits = {
        {"nothing changed", [](const std::string &, const std::string &) {}, 200, "page 1 7|part 1"},
        {"the page rewritten in place, same size",
         [](const std::string &page, const std::string &) {
             writeFile(page, "page 2 <?cs var:Request.Param.n ?>|<?cs include:\"parts/part-1.cs\" ?>");
         },
         200, "page 2 7|part 1"},
        {"the page rewritten in place, same size, its times set back",
         [](const std::string &page, const std::string &) {
             struct timespec was = modifiedOf(page);
             writeFile(page, "page 3 <?cs var:Request.Param.n ?>|<?cs include:\"parts/part-2.cs\" ?>");
             setModified(page, was);
         },
         200, "page 3 7|part 1"},
        {"the page replaced by another file with its times",
         [](const std::string &page, const std::string &) {
             std::string next = page + ".next";
             writeFile(next, "page 4 <?cs var:Request.Param.n ?>|<?cs include:\"parts/part-3.cs\" ?>");
             setModified(next, modifiedOf(page));
             ASSERT_EQ(::rename(next.c_str(), page.c_str()), 0);
         },
         200, "page 4 7|part 1"},
        {"the include rewritten in place, same size",
         [](const std::string &, const std::string &part) { writeFile(part, "part 5"); }, 200, "page 1 7|part 5"},
        {"the include replaced by another file with its times",
         [](const std::string &, const std::string &part) {
             std::string next = part + ".next";
             writeFile(next, "part 6");
             setModified(next, modifiedOf(part));
             ASSERT_EQ(::rename(next.c_str(), part.c_str()), 0);
         },
         200, "page 1 7|part 6"},
        // the engine renders a missing include as nothing
        {"the include removed", [](const std::string &, const std::string &part) { ::unlink(part.c_str()); }, 200,
         "page 1 7|"},
        {"the page removed", [](const std::string &page, const std::string &) { ::unlink(page.c_str()); }, 404,
         "The requested URL was not found on this server"},
    };
    // A page and an include of its own for each edit; the page names its include by a relative name,
    // which the document root finds.
    std::vector<std::string> pages, parts;
    for (size_t i = 0; i < edits.size(); i++) {
        std::string n = std::to_string(i);
        parts.push_back(site.put("/parts/part-" + n + ".cs", "part 1"));
        pages.push_back(site.put("/page-" + n + ".csp",
                                 "page 1 <?cs var:Request.Param.n ?>|<?cs include:\"parts/part-" + n + ".cs\" ?>"));
    }
    letFilesAge();
    // The first request parses each page, the second has it from the first.
    for (int round = 0; round < 2; round++)
        for (size_t i = 0; i < edits.size(); i++)
            ASSERT_EQ(site.get("/page-" + std::to_string(i) + ".csp?n=7").body, "page 1 7|part 1") << i;
    ErrorCapture errors;
    for (size_t i = 0; i < edits.size(); i++)
        edits[i].apply(pages[i], parts[i]);
    for (int round = 0; round < 2; round++)
        for (size_t i = 0; i < edits.size(); i++) {
            Answer a = site.get("/page-" + std::to_string(i) + ".csp?n=7");
            EXPECT_EQ(a.status, edits[i].status) << edits[i].what << ", round " << round;
            if (edits[i].status == 200)
                EXPECT_EQ(a.body, edits[i].body) << edits[i].what << ", round " << round;
            else
                EXPECT_NE(a.body.find(edits[i].body), std::string::npos) << edits[i].what << ": " << a.body;
        }
    // An include that was missing shows once it is there again.
    for (size_t i = 0; i < edits.size(); i++)
        if (std::string(edits[i].what) == "the include removed") {
            writeFile(parts[i], "part 7");
            EXPECT_EQ(site.get("/page-" + std::to_string(i) + ".csp?n=7").body, "page 1 7|part 7");
        }
}

// A kept parse renders every request as a parse of its own would: each with its own values, the state of
// macros, loops, escaping and render-time templates not carried over from one request to the next, and
// a render that fails leaving nothing behind. The same template in a file just written, whose parse is
// never kept, gives each request's expected answer.
TEST(ServerPage, KeptParseRendersEachRequestLikeAParseOfItsOwn) {
    Site site;
    const std::string text =
        "<?cs def:row(label, value) ?>[<?cs var:label ?>=<?cs var:html_escape(value) ?>]<?cs /def ?>"
        "<?cs call:row(\"n\", Request.Param.n) ?>\n"
        "<?cs each:p = Request.Param ?><?cs name:p ?>:<?cs var:p ?>;<?cs /each ?>\n"
        "<?cs loop:i = 1, Request.Param.count, 1 ?><?cs var:i ?><?cs if:i == 2 ?>two<?cs elif:i == 3 ?>three"
        "<?cs else ?>.<?cs /if ?><?cs /loop ?>\n"
        "<?cs with:q = Request.Param ?><?cs var:q.n ?><?cs /with ?>\n"
        "<?cs set:Page.mark = Request.Param.n + \"!\" ?><?cs var:Page.mark ?>\n"
        "<?cs escape:\"html\" ?><?cs var:Request.Param.n ?><?cs /escape ?> <?cs var:Request.Param.n ?>\n"
        "<?cs include:\"parts/inner.cs\" ?>|<?cs linclude:\"parts/late.cs\" ?>\n"
        "<?cs alt:Request.Param.missing ?>none<?cs /alt ?> <?cs var:string.length(Request.Param.n) ?> "
        "<?cs var:url_escape(Request.Param.n) ?> <?cs var:js_escape(Request.Param.n) ?>\n"
        "<?cs lvar:Request.Param.tpl ?>\n";
    site.put("/kept.csp", text);
    site.put("/parts/inner.cs", "inner <?cs var:Request.Method ?> <?cs var:Request.Param.n ?>");
    site.put("/parts/late.cs", "late <?cs var:Request.Param.count ?>");
    letFilesAge();
    const std::vector<std::string> queries = {
        "n=first&count=3&tpl=%3C%3Fcs+var%3ARequest.Param.n+%3F%3E",
        "n=%3Cb%3E%22second%22&count=1&tpl=plain",
        "n=third&count=5",
        // a template given to lvar that does not parse: the render fails part-way
        "n=fourth&count=2&tpl=%3C%3Fcs+var%3Ax%28+%3F%3E",
        "n=fifth&count=4&tpl=%3C%3Fcs+loop%3Aj+%3D+1%2C+2%2C+1+%3F%3E%3C%3Fcs+var%3Aj+%3F%3E%3C%3Fcs+%2Floop+%3F%3E",
        "n=first&count=3&tpl=%3C%3Fcs+var%3ARequest.Param.n+%3F%3E",
    };
    ErrorCapture errors;
    for (int round = 0; round < 3; round++)
        for (const std::string &query : queries) {
            site.put("/fresh.csp", text); // just written: parsed for this request alone
            Answer expected = site.get("/fresh.csp?" + query);
            Answer kept = site.get("/kept.csp?" + query);
            EXPECT_EQ(kept.status, expected.status) << query;
            EXPECT_EQ(kept.body, expected.body) << query << ", round " << round;
        }
    std::string body = site.get("/kept.csp?n=x%26y&count=3").body;
    for (const char *part : {"[n=x&amp;y]\n", "\n1.2two3three\nx&y\nx&y!\nx&amp;y x&y\ninner GET x&y|late 3\n"})
        EXPECT_NE(body.find(part), std::string::npos) << part << " in:\n" << body;
}

// What the engine makes of a template can depend on the data set: a value parsed as a template (evar),
// an include whose name is computed, a "Config" value that changes escaping, the load paths that find an
// include. Such a page shows each request's own.
TEST(ServerPage, ParsesThatReadTheDataSetAreEachRequestsOwn) {
    Site site;
    TempDir other;
    writeFile(other.file("part.cs"), "other part");
    site.put("/part.cs", "docroot part");
    site.put("/parts/a.cs", "part a");
    site.put("/parts/b.cs", "part b");
    site.put("/evar.csp", "<?cs evar:Request.Param.t ?>");
    site.put("/computed.csp", "<?cs include:Request.Param.part ?>");
    site.put("/value.csp", "<?cs var:Request.Param.q ?>");
    site.put("/relative.csp", "<?cs include:\"part.cs\" ?>");
    letFilesAge();
    struct Request {
        const char *path;
        std::function<void(ServerPage *)> add;
        const char *body;
    };
    auto escapeHtml = [](ServerPage *page) { page->add("Config.VarEscapeMode", "html"); };
    auto loadOther = [&](ServerPage *page) { page->add("hdf.loadpaths.0", other.path().c_str()); };
    const std::vector<Request> requests = {
        {"/evar.csp?t=one", {}, "one"},
        {"/evar.csp?t=two", {}, "two"},
        {"/computed.csp?part=parts/a.cs", {}, "part a"},
        {"/computed.csp?part=parts/b.cs", {}, "part b"},
        {"/value.csp?q=%3Cb%3E", escapeHtml, "&lt;b&gt;"},
        {"/value.csp?q=%3Cb%3E", {}, "<b>"},
        {"/value.csp?q=%3Cb%3E", escapeHtml, "&lt;b&gt;"},
        {"/relative.csp", loadOther, "other part"},
        {"/relative.csp", {}, "docroot part"},
        {"/relative.csp", loadOther, "other part"},
    };
    for (int round = 0; round < 2; round++)
        for (const Request &r : requests) {
            Answer a = site.run(std::string("GET ") + r.path + " HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", {},
                                [&](HttpRequest *request, HttpResponse *response) {
                                    ServerPage *page = ServerPage::getServerPage(response, request->getServletPath());
                                    ASSERT_TRUE(page);
                                    if (r.add)
                                        r.add(page);
                                    EXPECT_TRUE(page->write());
                                });
            EXPECT_EQ(a.body, r.body) << r.path << ", round " << round;
        }
}

TEST(ServerPage, MissingArgumentsAreAssertions) {
    Arena arena;
    EXPECT_THROW(ServerPage::alloc(&arena, "/x.csp", nullptr), AssertException);
    HttpResponse *response = HttpResponse::alloc(&arena);
    EXPECT_THROW(ServerPage::alloc(nullptr, "/x.csp", response), AssertException);
    ErrorCapture errors;
    EXPECT_EQ(ServerPage::alloc(&arena, nullptr, response), nullptr);
    EXPECT_TRUE(errors.contains("ServerPage: cannot read ServerPage template 'null' -- ")) << errors.text();
}

} // namespace
} // namespace vrel::test
