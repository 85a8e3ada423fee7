// The collector's report parsing applied to hosts of a real cache on SQLite: what each element changes,
// the subtrees it must skip, the values that must not carry from one service to the next, and the event
// a report keeps. Only the parse runs here (no request): the finish is covered through a running server.
#include <gtest/gtest.h>

#include <string>

#include "cache/CacheManager.hpp"
#include "cache/name/Name.hpp"
#include "collector/CollectorContext.hpp"
#include "exceptions/Exception.hpp"
#include "roles/AccessManager.hpp"
#include "support/AgentReport.hpp"
#include "support/EngineDatabase.hpp"
#include "util/Time.hpp"

namespace corvan::test {
namespace {

class CollectorParserTest : public EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, HostTables);
        db_.execute("INSERT INTO roles (id, role, description, admin, active, builtin) VALUES (1, 'admin', '', 1, 1, 1);");
        db_.execute("INSERT INTO userroles (userid, roleid) VALUES (2, 1);");
        corvan::Sequence::init(*pool_);
        cache_ = std::make_unique<CacheManager>(*pool_, nullptr);
        manager_ = std::make_unique<AccessManager>(*pool_, nullptr);
        Access_Manager = manager_.get();
    }
    void TearDown() override {
        Access_Manager = nullptr;
        manager_.reset();
        if (cache_)
            CacheManager::free(cache_);
        if (db_)
            vrel::test::dropTables(db_, HostTables);
        EngineDatabaseTest::TearDown();
    }

    /** Parses the report; the context keeps the host (new, or borrowed for writing). */
    void parse(CollectorContext &C, const std::string &xml) {
        C.userid = 2;
        int64_t now = vrel::Time::now();
        for (int level = 0; level < StatisticsAggregate::Levels; level++)
            C.timeframes[level] = level == 0 ? now : StatisticsAggregate::getCurrentTimeframe(now, level);
        CollectorParser::parse(C, xml.c_str());
    }
    /** Frees or gives back the context's host, as the finish does. */
    void release(CollectorContext &C) {
        if (C.host && C.hoststate == CollectorContext::New && !(C.host->flags & HostObject::Cached))
            delete C.host;
        else if (C.host)
            HostObject::returnHost(&C.host);
        C.host = nullptr;
    }
    /** A cached, stored-like host for the vigil id, as an earlier report would leave it. */
    void cacheHost(const AgentReportOptions &o) {
        CollectorContext C;
        parse(C, agentReport(o));
        HostObject::save(&C.host);
        if (C.host)
            HostObject::returnHost(&C.host);
    }
    ServiceObject *service(CollectorContext &C, const char *name) {
        return C.host->getServiceByNameId(Name::id(name));
    }

    std::unique_ptr<CacheManager> cache_;
    std::unique_ptr<AccessManager> manager_;
};

/** Elements nested depth deep. */
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; i++)
        s += "<a>";
    for (int i = 0; i < depth; i++)
        s += "</a>";
    return s;
}

std::string report(const std::string &inside, const char *version = "5.33.0") {
    return std::string("<vigil id=\"agent-p\" incarnation=\"100\" version=\"") + version + "\">" + inside + "</vigil>";
}

TEST_P(CollectorParserTest, ServiceValuesDoNotCarryOver) {
    CollectorContext C;
    // Two file systems: only the first reports operation counts, so only it gets a service time.
    parse(C, report("<services>"
                    "<service name=\"Root\"><type>0</type><read><operations><count>10</count></operations></read>"
                    "<write><operations><count>10</count></operations></write>"
                    "<servicetime><read>4</read><write>6</write></servicetime></service>"
                    "<service name=\"var\"><type>0</type><servicetime><read>4</read></servicetime></service>"
                    "</services>"));
    ASSERT_EQ(C.state, 1);
    ServiceObject *root = service(C, "root"), *var = service(C, "var");
    ASSERT_TRUE(root && var);
    ASSERT_NE(root->getStatistics(StatisticsType_FilesystemServiceTime, nullptr), nullptr);
    EXPECT_DOUBLE_EQ(root->getStatistics(StatisticsType_FilesystemServiceTime, nullptr)->getData().slot(0).average, 0.5);
    EXPECT_EQ(var->getStatistics(StatisticsType_FilesystemServiceTime, nullptr), nullptr);
    release(C);
}

TEST_P(CollectorParserTest, ElementsAndTheirEffects) {
    CollectorContext C;
    parse(C, report("<services><service name=\"web\"><type>3</type><status>0</status></service></services>"
                    "<servicegroups><servicegroup name=\"web servers\"><service>WEB</service></servicegroup></servicegroups>"
                    "<event><id>512</id><service>WEB</service><state>1</state><message>first</message></event>"
                    "<event><id>32</id><service>web</service><state>0</state><message>second</message></event>"));
    ASSERT_EQ(C.hoststate, CollectorContext::New);
    ASSERT_EQ(C.host->servicegroups.size(), 1u);
    EXPECT_STREQ(Name::string(C.host->servicegroups[0]->nameid), "Web servers");
    EXPECT_TRUE(C.host->servicegroups[0]->members.member(Name::id("web")));
    // The first of several events counts.
    EXPECT_EQ(C.event.event, EventKind_Existence);
    EXPECT_EQ(C.event.message, "first");
    EXPECT_EQ(C.event.service_nameid, Name::id("web"));
    release(C);
}

TEST_P(CollectorParserTest, UnknownSubtreesAreSkippedWhole) {
    CollectorContext C;
    // A service and an end tag of the root inside unknown elements change nothing and end nothing.
    parse(C, report("<extension><services><service name=\"hidden\"/></services></extension>"
                    "<services><service name=\"shown\"><type>3</type><future><status>32</status></future></service>"
                    "<wrapper><service name=\"nested\"/></wrapper></services>"));
    EXPECT_EQ(C.state, 1);
    EXPECT_NE(service(C, "shown"), nullptr);
    EXPECT_EQ(service(C, "shown")->status, 0);
    EXPECT_EQ(service(C, "hidden"), nullptr);
    EXPECT_EQ(service(C, "nested"), nullptr);
    release(C);
}

// A service's statusmodified moves when its status turns from 0 to a failure or back, not between failures.
TEST_P(CollectorParserTest, StatusModifiedOnlyBetweenZeroAndFailure) {
    AgentReportOptions o;
    o.vigilid = "agent-status";
    o.services = 2;
    cacheHost(o);
    std::string name = agentServiceName(o, 1);
    struct Case {
        int from, to;
        bool modified;
    } cases[] = {{0, EventKind_Connection, true},
                 {EventKind_Connection, EventKind_Timestamp, false},
                 {EventKind_Timestamp, 0, true},
                 {0, 0, false}};
    for (const Case &c : cases) {
        HostObject *H = HostObject::getByVigilId(o.vigilid.c_str());
        ASSERT_TRUE(H);
        ServiceObject *S = H->getServiceByNameId(Name::id(name.c_str()));
        S->status = c.from;
        S->statusmodified = 1;
        HostObject::returnHost(&H);
        std::string xml = agentReport(o);
        size_t at = xml.find("<status>0</status>", xml.find("name=\"" + name + "\""));
        xml.replace(at, 18, "<status>" + std::to_string(c.to) + "</status>");
        CollectorContext C;
        parse(C, xml);
        S = service(C, name.c_str());
        EXPECT_EQ(S->status, c.to);
        EXPECT_EQ(S->statusmodified != 1, c.modified) << c.from << " -> " << c.to;
        release(C);
    }
}

TEST_P(CollectorParserTest, IgnoredHostKeepsNoEvent) {
    AgentReportOptions o;
    o.vigilid = "agent-ignored";
    o.services = 2;
    cacheHost(o);
    HostObject *H = HostObject::getByVigilId("agent-ignored");
    ASSERT_TRUE(H);
    H->status = HostStatus_Ignored;
    HostObject::returnHost(&H);
    o.events = {AgentEvent{agentServiceName(o, 1)}};
    CollectorContext C;
    parse(C, agentReport(o));
    EXPECT_EQ(C.event.event, EventKind_None);
    EXPECT_EQ(C.host->status, HostStatus_Ignored);
    release(C);
}

// Refusals that leave the host as it was: the context says how the finish treats the host.
TEST_P(CollectorParserTest, Refusals) {
    struct Case {
        const char *what;
        std::string xml;
        const char *message;
        bool tooLarge;
    } cases[] = {
        {"old agent", report("", "5.1"), "Unsupported Vigil version (5.1)", false},
        {"no id", "<vigil version=\"5.33.0\"></vigil>", "The id attribute is missing in vigil element", false},
        {"second root", report("") + "<vigil id=\"x\" version=\"5.33.0\"/>", "invalid tag <vigil> (parser state: 1)", false},
        {"event kind not in the table", report("<event><id>3</id></event>"), "Value of <id> out of range: 3", false},
        {"event state", report("<event><state>9</state></event>"), "Value of <state> out of range: 9", false},
        {"port", report("<server><httpd><port>70000</port></httpd></server>"), "Value of <port> out of range: 70000", false},
        {"a number that is none", report("<platform><cpu>many</cpu></platform>"), "", false},
        {"long name", report("<services><service name=\"" + std::string(300, 'x') + "\"/></services>"), "Report too large", true},
        {"deep", report(nested(70)),
         "Report too large -- more than 64 nested elements", true},
    };
    for (const Case &c : cases) {
        CollectorContext C;
        std::string message = "no exception";
        try {
            parse(C, c.xml);
        } catch (const vrel::Exception &e) {
            message = e.message();
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        EXPECT_NE(message, "no exception") << c.what;
        EXPECT_EQ(C.tooLarge, c.tooLarge) << c.what;
        release(C);
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CollectorParserTest, ::testing::Values("sqlite"), marlo::test::dialectName);

} // namespace
} // namespace corvan::test
