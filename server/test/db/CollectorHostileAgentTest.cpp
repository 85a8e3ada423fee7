// What one agent login must not be able to do to the running server, posted with curl as the agents'
// user: store text that is not UTF-8 (on SQLite, and on PostgreSQL and MariaDB when
// scripts/with-db-servers.sh started them), grow a host or the events without bound, change a host with
// a report that was refused, read the agent password in a debug dump, or move a host's agent address
// without a warning.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "collector/CollectorServlet.hpp"
#include "support/AgentReport.hpp"
#include "support/CorvanHome.hpp"
#include "support/Gzip.hpp"
#include "support/ReportingServer.hpp"

namespace corvan::test {
namespace {

class CollectorHostileAgents : public ReportingServer {
protected:
    /** The first column of the first row as text, "(none)" without a row. */
    std::string text(const std::string &sql) {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        marlo::ResultSet &r = con.executeQuery("%s", sql.c_str());
        if (!r.next())
            return "(none)";
        const char *s = r.getString(1);
        return s ? s : "(null)";
    }
    /** The number of rows the query gives. */
    long long count(const std::string &where) { return value("SELECT COUNT(*) FROM " + where); }
};
// Text reaches every database alike; the rest does not depend on the database.
using CollectorReportText = CollectorHostileAgents;

/** A small report: the root around what is inside. */
std::string report(const std::string &vigilid, const std::string &inside, long long incarnation = 1700000000,
                   const char *encoding = "ISO-8859-1") {
    return std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>\n<vigil id=\"" + vigilid +
           "\" incarnation=\"" + std::to_string(incarnation) + "\" version=\"5.33.0\">" + inside + "</vigil>\n";
}

/** Light program services named prefix-from .. prefix-(to - 1), inside their <services>. */
std::string serviceList(const std::string &prefix, int from, int to) {
    std::string s = "<services>";
    for (int i = from; i < to; i++)
        s += "<service name=\"" + prefix + "-" + std::to_string(i) + "\"><type>7</type><status>0</status><monitor>1</monitor></service>";
    return s + "</services>";
}

std::string platform(const std::string &name) { return "<platform><name>" + name + "</name></platform>"; }

std::string event(const std::string &service, const std::string &message, long long sec = 1700000100) {
    return "<event><collected_sec>" + std::to_string(sec) + "</collected_sec><collected_usec>0</collected_usec><service>" +
           service + "</service><type>7</type><id>512</id><state>1</state><action>1</action><message>" + message +
           "</message></event>";
}

// Names, platform words and event texts reach every database as UTF-8: decoded from the declared
// encoding, taken as they are when they are UTF-8 already, and with U+FFFD for what does not decode.
TEST_P(CollectorReportText, TextIsStoredAsUTF8) {
    home->start();
    struct Case {
        const char *what;
        const char *encoding;
        std::string sent;
        std::string stored;
    } cases[] = {
        {"Latin-1 as declared", "ISO-8859-1", "m\xFCnchen-\xE9t\xE9", "m\xC3\xBCnchen-\xC3\xA9t\xC3\xA9"},
        {"UTF-8 under a Latin-1 declaration", "ISO-8859-1", "m\xC3\xBCnchen", "m\xC3\xBCnchen"},
        {"windows-1252", "windows-1252", "\x80-euro", "\xE2\x82\xAC-euro"},
        {"broken UTF-8", "UTF-8", "bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        std::string vigilid = "encoded-" + std::to_string(i);
        std::string inside = "<server><poll>30</poll><localhostname>" + c.sent + "-host</localhostname></server>" + platform(c.sent) +
                             "<services><service name=\"" + c.sent + "\"><type>7</type><status>512</status>"
                             "<monitor>1</monitor></service></services>" + event(c.sent, c.sent + " failed");
        ASSERT_EQ(post(report(vigilid, inside, 1700000000, c.encoding)), 200) << c.what << "\n" << home->errorLog();
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        std::string host = "(SELECT id FROM host WHERE vigilid='encoded-" + std::to_string(i) + "')";
        // The agent's event (a heartbeat event of the server's own may come beside it).
        EXPECT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE event=512 AND hostid=" + host, 1))
            << c.what << "\n" << home->errorLog();
        EXPECT_EQ(text("SELECT n.name FROM host h, name n WHERE n.id=h.nameid AND h.id=" + host), c.stored + "-host") << c.what;
        EXPECT_EQ(text("SELECT platformname FROM host WHERE id=" + host), c.stored) << c.what;
        EXPECT_EQ(text("SELECT n.name FROM service s, name n WHERE n.id=s.nameid AND s.type=7 AND s.hostid=" + host), c.stored)
            << c.what;
        EXPECT_EQ(text("SELECT message FROM event WHERE event=512 AND hostid=" + host), c.stored + " failed") << c.what;
    }
    // Nothing was left for a retry: a stop writes what remains at once.
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(home->errorLog().find("invalid byte sequence"), std::string::npos) << home->errorLog();
}

// A refused report leaves the host as it was, also once a later good report writes the host.
TEST_P(CollectorHostileAgents, RefusedReportChangesNothing) {
    home->start();
    const std::string agent = "refused-later";
    ASSERT_EQ(post(report(agent, platform("Linux") + serviceList("kept", 0, 3))), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(agent) > 0; }, 20)) << home->errorLog();
    long long host = hostId(agent);
    EXPECT_TRUE(eventually(services(host), 4));
    // What the refused reports would plant: a platform word, 50 services and their names.
    std::string planted = "<platform><machine>planted</machine></platform>" + serviceList("planted", 0, 50);
    struct Case {
        const char *what;
        std::string inside;
        int status;
    } cases[] = {
        {"a bad value at the end", planted + "<event><state>9</state></event>", 500},
        {"past a limit", planted + "<services><service name=\"" + std::string(300, 'x') + "\"/></services>", 413},
        {"a syntax error", planted + "<broken", 500},
    };
    for (const Case &c : cases)
        EXPECT_EQ(post(report(agent, c.inside)), c.status) << c.what;
    // A good report of the same incarnation with one more service: it writes the host, and with it
    // anything a refusal left in memory.
    ASSERT_EQ(post(report(agent, platform("Linux") + serviceList("kept", 0, 3) + serviceList("fresh", 0, 1))), 200);
    EXPECT_TRUE(eventually(services(host), 5)) << value(services(host));
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(value(services(host)), 5);
    EXPECT_EQ(count("host WHERE platformmachine='planted'"), 0);
    EXPECT_EQ(count("name WHERE name LIKE 'planted-%'"), 0);
}

// One host holds at most as many services as one report may carry: a report of the same incarnation
// that would take it past them is refused whole; a new incarnation replaces the services.
TEST_P(CollectorHostileAgents, ServicesOfAHostAreCapped) {
    home->start();
    const std::string agent = "growing";
    const int limit = Collector::Limits::Services;
    ASSERT_EQ(post(report(agent, serviceList("first", 0, limit - 10))), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(agent) > 0; }, 60)) << home->errorLog();
    long long host = hostId(agent);
    EXPECT_TRUE(eventually(services(host), limit - 10 + 1));
    // The same names again and 10 more: exactly the bound.
    ASSERT_EQ(post(report(agent, serviceList("first", 0, limit))), 200) << home->errorLog();
    std::string answer;
    EXPECT_EQ(post(report(agent, platform("Changed") + serviceList("second", 0, 11)), {}, &answer), 413);
    EXPECT_NE(answer.find("AssertException: Report too large -- "), std::string::npos) << answer;
    // A new incarnation with as many new names is taken: the old ones go.
    ASSERT_EQ(post(report(agent, serviceList("third", 0, 100), 1700000500)), 200) << home->errorLog();
    EXPECT_TRUE(eventually(services(host), 101)) << value(services(host));
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(count("name WHERE name LIKE 'second-%'"), 0);
    EXPECT_EQ(count("host WHERE platformname='Changed'"), 0);
}

// Decoding a report into UTF-8 widens it as its agent picks (a byte that is not UTF-8 becomes three, a
// Latin-1 letter two): a report that would grow by more than the bound is refused 413 before it is
// decoded, also when each of its texts is within the limits, so it would be taken otherwise; so is a
// compressed one. One that grows less is taken.
TEST_P(CollectorHostileAgents, ReportWideningPastTheBoundIsRefusedBeforeItIsDecoded) {
    home->start();
    const size_t bound = Collector::Limits::Widening;
    // Texts of an element the collector does not know, each within the token limit once decoded.
    auto notes = [](char byte, size_t total) {
        std::string s;
        for (size_t n = 0; n < total; n += 20000)
            s += "<note>" + std::string(20000, byte) + "</note>";
        return s;
    };
    struct Case {
        const char *what;
        const char *encoding;
        std::string inside;
        bool gzip;
        int status;
    } cases[] = {
        {"bytes that are not UTF-8", "UTF-8", notes('\xFF', bound / 2 + 20000), false, 413},
        {"Latin-1 letters", "ISO-8859-1", notes('\xE9', bound + 20000), false, 413},
        {"compressed bytes that are not UTF-8", "UTF-8", notes('\xFF', 4 * bound), true, 413},
        {"a few Latin-1 letters", "ISO-8859-1", notes('\xE9', 100000), false, 200},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        const std::string agent = "widened-" + std::to_string(i);
        const std::string body = report(agent, platform("Linux") + c.inside, 1700000000, c.encoding);
        std::string answer;
        EXPECT_EQ(post(c.gzip ? vrel::test::gzip(body) : body, c.gzip ? std::vector<std::string>{"-H", "Content-Encoding: gzip"}
                                                                    : std::vector<std::string>{},
                       &answer),
                  c.status)
            << c.what << "\n" << answer.substr(0, 300);
        if (c.status == 413)
            EXPECT_NE(answer.find("decoded into UTF-8 it would grow by more than"), std::string::npos) << c.what << "\n" << answer;
        else
            EXPECT_TRUE(waitUntil([&] { return hostId(agent) > 0; }, 20)) << c.what << "\n" << home->errorLog();
    }
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(count("host WHERE vigilid IN ('widened-0', 'widened-1', 'widened-2')"), 0);
}

// The events stored for one service of one host in a minute are bounded (here by the collector's
// init-param, 3); the rest are counted and the count logged with the host's name.
TEST_P(CollectorHostileAgents, EventsPerServiceAndMinuteAreBounded) {
    home->collectorParameter("eventsPerMinute", "3");
    home->start();
    const std::string agent = "chatty";
    std::string inside = "<server><localhostname>chatty.example.org</localhostname></server>" + serviceList("svc", 0, 2);
    ASSERT_EQ(post(report(agent, inside)), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(agent) > 0; }, 20)) << home->errorLog();
    long long host = hostId(agent);
    EXPECT_TRUE(eventually(services(host), 3));
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(post(report(agent, inside + event("svc-0", "flood " + std::to_string(i), 1700000100 + i))), 200);
    ASSERT_EQ(post(report(agent, inside + event("svc-1", "other service"))), 200);
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(50))
        GTEST_SKIP() << "the reports took most of a minute: the bound's window may have turned";
    std::string flood = "event WHERE message LIKE 'flood %' AND hostid=" + std::to_string(host);
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE message='other service'", 1)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(count(flood), 3);
    std::string log = home->errorLog();
    
    EXPECT_NE(log.find("event(s) of host 'chatty.example.org'"), std::string::npos) << log;
}

// In debug mode a refused report is dumped without the agent password, however the element is written.
TEST_P(CollectorHostileAgents, DumpsHoldNoPassword) {
    home->start({"-d"});
    const char *spellings[] = {
        "<password >s3cret-a</password>",
        "<password>\ns3cret-b\n</password>",
        "<password><![CDATA[s3cret-c]]></password>",
        "<password><!-- note -->s3cret-d</password>",
        "<PassWord>s3cret-e</PassWord>",
        "< password\t>s3cret-f</ password >",
        "<password>s3cret-g", // the report ends inside the element
    };
    int n = 0;
    for (const char *password : spellings) {
        std::string inside = "<server><credentials><username>admin</username>" + std::string(password);
        if (std::string(password).find("s3cret-g") == std::string::npos)
            inside += "</credentials></server><event><state>9</state></event>";
        EXPECT_EQ(post(report("dumped-" + std::to_string(n++), inside)), 500) << password;
    }
    std::string out;
    std::string logs = home->home.file("logs");
    run(home->home, {"sh", "-c", "ls " + logs + "/error.*.xml | wc -l; cat " + logs + "/error.*.xml"}, &out);
    EXPECT_EQ(atoi(out.c_str()), static_cast<int>(std::size(spellings))) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_NE(out.find("******"), std::string::npos) << out;
}

// Any agent login may report for any identity (one agent user per group of hosts, with roles scoped
// to their hosts, is the remedy): a change of a host's agent address is logged as a warning.
TEST_P(CollectorHostileAgents, AgentAddressChangeIsWarned) {
    home->start();
    const std::string agent = "moved";
    auto address = [&](const char *a) {
        return report(agent, "<server><localhostname>moved.example.org</localhostname><httpd><address>" + std::string(a) +
                                 "</address><port>2812</port></httpd></server>");
    };
    ASSERT_EQ(post(address("192.0.2.1")), 200) << home->errorLog();
    ASSERT_EQ(post(address("192.0.2.1")), 200);
    EXPECT_EQ(home->output().find("agent address"), std::string::npos) << home->output();
    ASSERT_EQ(post(address("198.51.100.7")), 200);
    std::string out = home->output();
    EXPECT_NE(out.find("host 'moved.example.org' (vigilid=moved) changed its agent address from 192.0.2.1 to 198.51.100.7"),
              std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(Dialects, CollectorReportText, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Dialects, CollectorHostileAgents, ::testing::Values("sqlite"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
