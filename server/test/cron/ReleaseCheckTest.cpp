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
#include "../support/FeedServer.hpp"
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
        server_.stop();
        EngineServicesTest::TearDown();
    }

    void startFeedServer() {
        server_.start();
        if (::testing::Test::HasFatalFailure())
            return;
        vrel::SSLConnection::start();
        trust_.setCACertificatePath(server_.certificate().c_str());
        vrel::SSLConnection::setDefaultSSLClientConfig(&trust_);
        CheckUpdatesTask::setFeed(url("releases.json").c_str());
    }

    std::string url(const std::string &file) { return server_.url(file); }

    void feed(const std::string &line) { server_.feed(line); }

    void agentHost(const char *name, const char *version) {
        auto H = std::make_unique<HostObject>(Sequence::next());
        H->vigilid = name;
        H->nameid = Name::id(name);
        H->version = version;
        HostObject::save(std::move(H));
    }

    /** The listing with JSON's escaped slashes read back. */
    std::string listing() {
        return test::replaced(test::printed([](vrel::OutputStream &out) { System_Messages->json(out); }), "\\/", "/");
    }

    test::FeedServer server_;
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
    HostObject::Write H = HostObject::getByVigilId("old-agent");
    ASSERT_TRUE(H);
    H->version = "5.9";
    H.reset();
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
            server_.remove();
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
