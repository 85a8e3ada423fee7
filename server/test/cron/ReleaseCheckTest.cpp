// The release check against a local HTTPS server with a certificate made here (trusted as the client's
// CA): the two system messages with the feed's texts escaped, a version equal to the running one, hosts
// all up to date, a 404, a feed with an unknown member, a changelog that is no https address and an
// empty version; the switches stored and the task stopped with both off.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../../vrel/test/support/Clients.hpp"
#include "../../../vrel/test/support/TestSupport.hpp"
#include "../../../vrel/test/support/Wait.hpp"
#include "../support/CorvanHome.hpp"
#include "../support/EngineServices.hpp"
#include "../support/Printed.hpp"
#include "cache/CacheManager.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "container/Container.hpp"
#include "cron/CheckUpdatesTask.hpp"
#include "notification/SystemMessages.hpp"
#include "services/Services.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "ssl/SSLConnection.hpp"
#include "thread/Observable.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"

using namespace corvan;
using vrel::test::readFile;
using vrel::test::writeFile;

namespace {

// Serves the files of its folder over TLS, answering 404 for the others.
constexpr const char *FeedServer = R"(
import http.server, ssl, sys, os
os.chdir(sys.argv[1])
server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[2])), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

class ReleaseCheckTest : public test::EngineServicesTest {
protected:
    void SetUp() override {
        EngineServicesTest::SetUp();
        if (IsSkipped())
            return;
        db_.execute("UPDATE corvan SET checkvigilversion=0, checkcorvanversion=0;");
        startFeedServer();
        vrel::Container::Version = "4.3.4";
    }

    void TearDown() override {
        CheckUpdatesTask::destroy();
        vrel::SSLConnection::setDefaultSSLClientConfig(nullptr);
        server_.reset();
        EngineServicesTest::TearDown();
    }

    void startFeedServer() {
        mkdir(dir_.file("www").c_str(), 0755);
        std::string output;
        ASSERT_EQ(vrel::test::run({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=localhost", "-addext",
                                   "subjectAltName=DNS:localhost", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_.file("key.pem"), "-out",
                                   dir_.file("cert.pem")},
                                  dir_.file("req.out"), &output),
                  0)
            << output;
        writeFile(dir_.file("feed.py"), FeedServer);
        port_ = vrel::test::freePort();
        server_ = std::make_unique<vrel::test::Child>(
            std::vector<std::string>{"/usr/bin/python3", dir_.file("feed.py"), dir_.file("www"), std::to_string(port_),
                                     dir_.file("cert.pem"), dir_.file("key.pem")},
            dir_.file("server.out"));
        ASSERT_TRUE(waitUntil([this] { return vrel::test::accepts(port_); }, 10)) << readFile(dir_.file("server.out"));
        vrel::SSLConnection::start();
        trust_.setCACertificatePath(dir_.file("cert.pem").c_str());
        vrel::SSLConnection::setDefaultSSLClientConfig(&trust_);
        CheckUpdatesTask::setFeed(url("releases.json").c_str());
    }

    std::string url(const std::string &file) { return "https://localhost:" + std::to_string(port_) + "/" + file; }

    void feed(const std::string &line) { writeFile(dir_.file("www/releases.json"), line + "\n"); }

    void agentHost(const char *name, const char *version) {
        auto *H = new HostObject(Sequence::next());
        H->vigilid = name;
        H->nameid = Name::id(name);
        H->version = version;
        HostObject::save(&H);
    }

    /** The listing with JSON's escaped slashes read back. */
    std::string listing() {
        return test::replaced(test::printed([](vrel::OutputStream &out) { System_Messages->json(out); }), "\\/", "/");
    }

    vrel::test::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<vrel::test::Child> server_;
    vrel::SSLClientConfig trust_;
};

const char *NewRelease = R"({"corvan":{"date":1800000000,"version":"4.4.0<i>","changelog":"https://corvan.test/4.4?a=1&b=<2>"},)"
                         R"("vigil":{"date":1800000000,"version":"5.9","changelog":"https://corvan.test/vigil-5.9"}})";

TEST_P(ReleaseCheckTest, NewVersionsBecomeEscapedSystemMessages) {
    agentHost("old-agent", "5.8");
    agentHost("new-agent", "5.9");
    feed(NewRelease);
    CheckUpdatesTask::init();
    EXPECT_FALSE(CheckUpdatesTask::getCorvan());
    CheckUpdatesTask::setCorvan(true); // runs the check at once
    EXPECT_EQ(CheckUpdatesTask::getStatus(), "Success");
    EXPECT_EQ(number("SELECT checkcorvanversion FROM corvan;"), 1);
    EXPECT_EQ(System_Messages->has(-2), 1800000000);
    EXPECT_EQ(System_Messages->has(-1), 0) << "the agent check is off";
    CheckUpdatesTask::setVigil(true);
    EXPECT_EQ(System_Messages->has(-1), 1800000000) << "one host runs another agent version";
    std::string text = listing();
    EXPECT_NE(text.find("4.4.0&lt;i&gt;"), std::string::npos) << text;
    EXPECT_EQ(text.find("<i>"), std::string::npos) << text;
    EXPECT_NE(text.find("https://corvan.test/4.4?a=1&amp;b=&lt;2&gt;"), std::string::npos) << text;

    // Every host up to date, and the server at the feed's version: both messages go.
    HostObject *H = HostObject::getByVigilId("old-agent");
    ASSERT_NE(H, nullptr);
    H->version = "5.9";
    HostObject::returnHost(&H);
    feed(R"({"corvan":{"date":1800000000,"version":"4.3.4","changelog":"https://corvan.test/4.3.4"},)"
         R"("vigil":{"date":1800000000,"version":"5.9","changelog":"https://corvan.test/vigil-5.9"}})");
    CheckUpdatesTask::checkRelease();
    EXPECT_EQ(CheckUpdatesTask::getStatus(), "Success");
    EXPECT_EQ(System_Messages->has(-2), 0);
    EXPECT_EQ(System_Messages->has(-1), 0);

    // Switching both checks off removes the messages and stops the task.
    feed(NewRelease);
    CheckUpdatesTask::checkRelease();
    EXPECT_EQ(System_Messages->has(-2), 1800000000);
    CheckUpdatesTask::setCorvan(false);
    CheckUpdatesTask::setVigil(false);
    EXPECT_EQ(System_Messages->has(-2), 0);
    EXPECT_EQ(number("SELECT checkcorvanversion + checkvigilversion FROM corvan;"), 0);
}

TEST_P(ReleaseCheckTest, BadFeedsChangeNoMessage) {
    feed(NewRelease);
    CheckUpdatesTask::init();
    CheckUpdatesTask::setCorvan(true);
    ASSERT_EQ(System_Messages->has(-2), 1800000000);

    struct Case {
        const char *what;
        std::string line;   // the feed, empty: no file (404)
        std::string status; // the status text begins with it
    } cases[] = {
        {"missing feed", "", "Connection to " + url("releases.json") + " failed -- ServletException: HTTP status 404"},
        {"unknown member", R"({"corvan":{"date":1,"version":"9"},"other":{}})",
         "Failed to parse response from " + url("releases.json") + " -- AssertException: Unsupported JSON element: other"},
        {"changelog no https address",
         R"x({"corvan":{"date":1900000000,"version":"9.0","changelog":"javascript:alert(1)"}})x",
         "Failed to parse response from " + url("releases.json")},
        {"not an object", "[1]", "Failed to parse response from " + url("releases.json") + " -- AssertException: Invalid JSON start"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.line.empty())
            unlink(dir_.file("www/releases.json").c_str());
        else
            feed(c.line);
        CheckUpdatesTask::checkRelease();
        EXPECT_EQ(CheckUpdatesTask::getStatus().rfind(c.status, 0), 0u) << CheckUpdatesTask::getStatus();
        EXPECT_EQ(System_Messages->has(-2), 1800000000) << "the message stays as it was";
    }

    // An empty version is no news: the message goes.
    feed(R"({"corvan":{"date":1900000000,"version":"","changelog":"https://corvan.test/x"}})");
    CheckUpdatesTask::checkRelease();
    EXPECT_EQ(CheckUpdatesTask::getStatus(), "Success");
    EXPECT_EQ(System_Messages->has(-2), 0);
}

TEST_P(ReleaseCheckTest, OnlyHttpsFeeds) {
    for (const char *url : {"http://localhost/releases.json", "ftp://x/y", "", "https://"})
        EXPECT_THROW(CheckUpdatesTask::setFeed(url), vrel::AssertException) << url;
}

INSTANTIATE_TEST_SUITE_P(Dialects, ReleaseCheckTest, ::testing::Values("sqlite"), marlo::test::dialectName);

} // namespace
