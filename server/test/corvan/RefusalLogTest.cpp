// Refusals that a client can cause at will, through the shipped server on a SQLite home: a client
// without a login (heads, forms and files) and agents with the agents' login from four addresses
// (reports the collector refuses) send each kind again and again. Each kind leaves a line or two in the
// error log, never one a request, and its first line is there at once, so an operator still sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collector/CollectorServlet.hpp"
#include "support/CorvanHome.hpp"
#include "support/Gzip.hpp"
#include "util/Base64.hpp"

namespace corvan::test {
namespace {

/** The request on a connection of its own from the loopback address: the answer's status, 0 without one. */
int ask(int port, const std::string &request, const char *from) {
    int s = vrel::test::connectTo(port, 0, from);
    if (s < 0)
        return 0;
    int status = 0;
    if (vrel::test::sendBytes(s, request)) {
        std::string got = vrel::test::readToEnd(s);
        if (got.compare(0, 9, "HTTP/1.1 ") == 0)
            status = atoi(got.c_str() + 9);
    }
    close(s);
    return status;
}

/** Lines of the log that hold the text. */
int lines(const std::string &log, const std::string &text) {
    int n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at = log.find('\n', at))
        n++;
    return n;
}

std::string post(const std::string &path, const std::string &headers, const std::string &body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string form(const std::string &body, const std::string &more = "") {
    return post("/v_security_check", "Content-Type: application/x-www-form-urlencoded\r\n" + more, body);
}

std::string report(const std::string &contentType, const std::string &body, const std::string &more = "") {
    static const std::string login = vrel::Base64::encode("vigil:vigil", 11);
    return post("/collector/", "Authorization: Basic " + login + "\r\nContent-Type: " + contentType + "\r\n" + more, body);
}

std::string vigil(const std::string &inside, const char *encoding = "UTF-8") {
    return std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
           "\"?>\n<vigil id=\"refused-agent\" incarnation=\"1700000000\" version=\"5.33.0\">" + inside + "</vigil>\n";
}

TEST(RefusalLog, EachKindOfRefusalIsALineAMinuteAndTheFirstIsWrittenAtOnce) {
    CorvanHome home;
    home.start();
    // A form that inflates past the 1 MiB form bound from 1,105 bytes or so.
    const std::string inflating = vrel::test::gzip("x=" + std::string((1 << 20) + 4096, 'a'));
    // Latin-1 letters, each two bytes once decoded, a little past the bound of what decoding may add.
    std::string widening;
    for (size_t n = 0; n < Collector::Limits::Widening + 20000; n += 20000)
        widening += "<note>" + std::string(20000, '\xE9') + "</note>";
    const std::string gzip = "Content-Encoding: gzip\r\n";
    const char *anyone[] = {"127.0.0.1"};
    const char *agents[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    struct Case {
        const char *what;
        std::string request;
        int status;
        const char *line; // what the kind's line says
        std::vector<const char *> from;
    } cases[] = {
        {"a gzip form inflating past the form bound", form(inflating, gzip), 413,
         "request body larger than 1048576 bytes refused", {std::begin(anyone), std::end(anyone)}},
        {"a form of invalid gzip data", form("x=not gzip at all", gzip), 400, "compressed stream buffer error",
         {std::begin(anyone), std::end(anyone)}},
        {"a head past 8192 bytes", "GET /assets/corvan.css HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p'), 413,
         "Request exceeded maximum size 8192", {std::begin(anyone), std::end(anyone)}},
        {"a head with an invalid Host", "GET /assets/corvan.css HTTP/1.1\r\nHost: no host!\r\n\r\n", 400,
         "Invalid Host header", {std::begin(anyone), std::end(anyone)}},
        {"a file that is not there", "GET /assets/not-there.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         404, "File does not exist", {std::begin(anyone), std::end(anyone)}},
        {"a report without its XML", report("text/xml", ""), 400, "does not contain expected data",
         {std::begin(agents), std::end(agents)}},
        {"a report of a kind agents never send", report("application/json", "{}"), 415,
         "This URL takes no body of that Content-Type", {std::begin(agents), std::end(agents)}},
        {"a report that decoding would widen past its bound",
         report("text/xml", vrel::test::gzip(vigil(widening, "ISO-8859-1")), gzip), 413,
         "decoded into UTF-8 it would grow by more than", {std::begin(agents), std::end(agents)}},
        {"a report that is no report", report("text/xml", "<html><body/></html>"), 500,
         "XML start element parse error", {std::begin(agents), std::end(agents)}},
        {"a report with a malformed number", report("text/xml", vigil("<server><poll>often</poll></server>")), 500,
         "NumberFormatException", {std::begin(agents), std::end(agents)}},
    };
    const size_t before = home.errorLog().size();
    constexpr int Sent = 40;
    for (const Case &c : cases) {
        // The first is written at once.
        ASSERT_EQ(ask(home.port, c.request, c.from[0]), c.status) << c.what;
        EXPECT_TRUE(waitUntil([&] { return lines(home.errorLog().substr(before), c.line) == 1; }, 20))
            << c.what << "\n" << home.errorLog().substr(before);
        for (int i = 1; i < Sent; i++)
            ASSERT_EQ(ask(home.port, c.request, c.from[i % c.from.size()]), c.status) << c.what << " #" << i;
        // A line or two however many came: a minute may pass on a slow machine.
        const std::string log = home.errorLog().substr(before);
        EXPECT_LE(lines(log, c.line), 2) << c.what << "\n" << log;
    }
    // The early error lines of one status are two kinds, whichever refusal made them: those of the loop
    // (a head, or a body as it came) and those of a body refused when it was inflated.
    const std::string log = home.errorLog().substr(before);
    for (const char *status : {"HTTP 400", "HTTP 413"})
        EXPECT_LE(lines(log, status), 4) << status << "\n" << log;
    // Without the counting, each request wrote a line or two.
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 2 * (long)std::size(cases) + 8) << log;
    EXPECT_EQ(home.stop(), 0) << home.output();
    EXPECT_EQ(home.output().find("Sanitizer"), std::string::npos) << home.output();
}

} // namespace
} // namespace corvan::test
