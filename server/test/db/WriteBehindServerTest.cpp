// The built server's database writes at the edges of its life, on SQLite and on PostgreSQL and MariaDB
// when scripts/with-db-servers.sh started them: the write-back at a stop while one host's rows are
// refused, the first reports of a new agent arriving together (also with the first held just after it
// registered the host), and a settings table made without the column of the id sequence's mark.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentReport.hpp"
#include "support/CorvanHome.hpp"
#include "support/ReportingServer.hpp"
#include "support/ScratchDatabase.hpp"

namespace corvan::test {
namespace {

using WriteBehindServer = ReportingServer;

/** SQL that makes every update of the row of the host with the identity fail, in the dialect. */
std::vector<std::string> refuseHostUpdates(const std::string &dialect, const std::string &vigilid) {
    if (dialect == "sqlite")
        return {"CREATE TRIGGER refuse_host BEFORE UPDATE ON host WHEN NEW.vigilid='" + vigilid +
                "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"};
    if (dialect == "postgresql")
        return {"CREATE FUNCTION refuse_host() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$ "
                "LANGUAGE plpgsql;",
                "CREATE TRIGGER refuse_host BEFORE UPDATE ON host FOR EACH ROW WHEN (NEW.vigilid='" + vigilid +
                    "') EXECUTE FUNCTION refuse_host();"};
    return {"CREATE TRIGGER refuse_host BEFORE UPDATE ON host FOR EACH ROW BEGIN IF NEW.vigilid='" + vigilid +
            "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused by the test'; END IF; END"};
}

// Eleven hosts; one's last write failed (its row refuses updates). At the stop the others' final
// write-back (what their agents reported since their last queued write: a failing service) reaches
// the rows, and the stop ends well.
TEST_P(WriteBehindServer, StopWritesBackEveryHostButTheOneThatFails) {
    constexpr int Hosts = 11;
    const std::string refused = "stop-5";
    home->start();
    auto options = [](int n) {
        AgentReportOptions o;
        o.vigilid = "stop-" + std::to_string(n);
        o.localhostname = o.vigilid + ".example.org";
        o.services = 3;
        o.servicegroups = 0;
        return o;
    };
    for (int n = 0; n < Hosts; n++)
        ASSERT_EQ(post(agentReport(options(n))), 200) << home->errorLog();
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM service", Hosts * 4)) << home->errorLog();
    for (const std::string &sql : refuseHostUpdates(GetParam(), refused))
        execute(sql);
    // A new incarnation queues a write of the refused host, which fails and marks it.
    AgentReportOptions again = options(5);
    again.incarnation += 10;
    ASSERT_EQ(post(agentReport(again)), 200);
    ASSERT_TRUE(waitUntil([&] { return home->errorLog().find("vigilid=" + refused) != std::string::npos; }, 30))
        << home->errorLog();
    // The others report a failing service: unchanged hosts, so only the write-back at the stop stores it.
    for (int n = 0; n < Hosts; n++) {
        if (n == 5)
            continue;
        AgentReportOptions o = options(n);
        o.events = {AgentEvent{agentServiceName(o, 1), 0x200, 1, 1, 3, "down " + o.vigilid, o.incarnation + 5}};
        ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    }
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_NE(home->output().find("corvan 4.3.4 stopped"), std::string::npos) << home->output();
    for (int n = 0; n < Hosts; n++) {
        if (n == 5)
            continue;
        EXPECT_EQ(value("SELECT servicedown FROM host WHERE vigilid='stop-" + std::to_string(n) + "'"), 1)
            << "stop-" << n << "\n" << home->errorLog();
    }
}

/** A setting in the environment of the servers that the test starts. */
struct Setting {
    Setting(const char *name, const char *value) : name(name) { setenv(name, value, 1); }
    ~Setting() { unsetenv(name); }
    const char *name;
};

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

AgentReportOptions agentWithEvent(const std::string &vigilid, const std::string &message) {
    AgentReportOptions o;
    o.vigilid = vigilid;
    o.localhostname = vigilid + ".example.org";
    o.services = 3;
    o.servicegroups = 0;
    o.events = {AgentEvent{agentServiceName(o, 1), 0x200, 1, 1, 3, message, o.incarnation + 5}};
    return o;
}

// Every event insert fails for a while (its table is away, which a retry may outlive); the stop waits
// until the writes made no progress for the set 2 s, then logs each event with its host and text, and
// their count with the reason, and ends well.
TEST_P(WriteBehindServer, StopGivesTheWritesABoundedTime) {
    Setting stopTime("CORVAN_STOP_WRITE_TIMEOUT", "2");
    home->start();
    ASSERT_EQ(post(agentReport(agentWithEvent("bounded-0", "first"))), 200);
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE message='first'", 1)) << home->errorLog();
    execute("ALTER TABLE event RENAME TO event_away");
    for (int n = 1; n <= 3; n++)
        ASSERT_EQ(post(agentReport(agentWithEvent("bounded-" + std::to_string(n), "stuck " + std::to_string(n)))), 200);
    ASSERT_TRUE(waitUntil([&] { return home->errorLog().find("message='stuck 3'") != std::string::npos; }, 30))
        << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    std::string log = home->output();
    EXPECT_NE(log.find("corvan 4.3.4 stopped"), std::string::npos) << log;
    for (int n = 1; n <= 3; n++)
        EXPECT_NE(log.find("Event: not stored before the stop (hostid=" + std::to_string(hostId("bounded-" + std::to_string(n))) +
                           ", host='bounded-" + std::to_string(n) + ".example.org', message='stuck " + std::to_string(n) + "')"),
                  std::string::npos)
            << log;
    // And why: nothing moved for the set time, and what the database said last.
    EXPECT_NE(log.find("Event: 3 events could not be stored before the stop -- the writes made no progress for 2 s "
                       "(last failure: "),
              std::string::npos)
        << log;
}

/** SQL that makes every stored event cost the database about 0.1 s, in the dialect. */
std::vector<std::string> slowEventInserts(const std::string &dialect) {
    if (dialect == "sqlite")
        return {"CREATE TABLE slow (x INTEGER)",
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                "INSERT INTO slow SELECT x FROM n",
                "CREATE TRIGGER slow_event AFTER INSERT ON event "
                "BEGIN SELECT COUNT(*) FROM slow a, slow b WHERE a.x <> b.x; END"};
    if (dialect == "postgresql")
        return {"CREATE FUNCTION slow_event() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(0.1); RETURN NEW; END $$ "
                "LANGUAGE plpgsql",
                "CREATE TRIGGER slow_event AFTER INSERT ON event FOR EACH ROW EXECUTE FUNCTION slow_event()"};
    return {"CREATE TRIGGER slow_event AFTER INSERT ON event FOR EACH ROW SET @slept = SLEEP(0.1)"};
}

// A stop while the writes are slow but get on (each event costs the database a while): the stop waits
// for all of them, well past the 2 s set for writes that make no progress, and loses none.
TEST_P(WriteBehindServer, StopWaitsForWritesThatGetOnHoweverLongTheyTake) {
    constexpr int Reports = 60;
    Setting stopTime("CORVAN_STOP_WRITE_TIMEOUT", "2");
    home->start();
    for (const std::string &sql : slowEventInserts(GetParam()))
        execute(sql);
    for (int n = 0; n < Reports; n++)
        ASSERT_EQ(post(agentReport(agentWithEvent("slow-" + std::to_string(n), "slow " + std::to_string(n)))), 200)
            << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(value("SELECT COUNT(*) FROM event WHERE message LIKE 'slow %'"), Reports) << home->output();
    EXPECT_EQ(home->output().find("could not be stored"), std::string::npos) << home->output();
}

// Past the bound of the write-behind (here 3 writes waiting: events that cannot be stored while their
// table is away), reports are refused with 503 and Retry-After, logged once; once the table is back the
// queue drains, reports are taken again, and every event answered 200 is stored.
TEST_P(WriteBehindServer, FullWriteBehindRefusesReportsUntilItDrains) {
    Setting limit("CORVAN_WRITE_QUEUE_LIMIT", "3");
    home->start();
    ASSERT_EQ(post(agentReport(agentWithEvent("full-0", "accepted 0"))), 200);
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event", 1)) << home->errorLog();
    execute("ALTER TABLE event RENAME TO event_away");
    std::vector<std::string> accepted = {"accepted 0"};
    int refused = 0;
    std::string headers = home->home.file("headers");
    for (int n = 1; n <= 20 && refused < 3; n++) {
        std::string text = "accepted " + std::to_string(n);
        std::string answer;
        int status = post(agentReport(agentWithEvent("full-" + std::to_string(n), text)), {"-D", headers}, &answer);
        if (status == 200) {
            accepted.push_back(text);
            continue;
        }
        ASSERT_EQ(status, 503) << answer;
        EXPECT_NE(vrel::test::readFile(headers).find("Retry-After: 30"), std::string::npos) << vrel::test::readFile(headers);
        refused++;
    }
    ASSERT_EQ(refused, 3) << home->errorLog();
    EXPECT_EQ(occurrences(home->errorLog(), "reports are refused with 503"), 1u) << home->errorLog();
    execute("ALTER TABLE event_away RENAME TO event");
    ASSERT_TRUE(waitUntil([&] { return post(agentReport(agentWithEvent("full-after", "after"))) == 200; }, 60))
        << home->errorLog();
    accepted.push_back("after");
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM event", static_cast<long long>(accepted.size()))) << home->errorLog();
    for (const std::string &text : accepted)
        EXPECT_EQ(value("SELECT COUNT(*) FROM event WHERE message='" + text + "'"), 1) << text;
    EXPECT_EQ(home->stop(), 0) << home->output();
}

/** SQL that makes the database refuse every event with the text "poison" for its data, in the dialect. */
std::string refusePoison(const std::string &dialect) {
    if (dialect == "sqlite")
        return "CREATE TRIGGER refuse_poison BEFORE INSERT ON event WHEN NEW.message='poison' BEGIN SELECT "
               "RAISE(ABORT, 'poison refused'); END;";
    return "ALTER TABLE event ADD CONSTRAINT refuse_poison CHECK (message <> 'poison')";
}

// An event that the database refuses for its data is logged with its host and dropped, never retried;
// the events after it are stored.
TEST_P(WriteBehindServer, EventRefusedForItsDataIsDroppedNotRetried) {
    home->start();
    execute(refusePoison(GetParam()));
    ASSERT_EQ(post(agentReport(agentWithEvent("poisoned", "poison"))), 200);
    ASSERT_EQ(post(agentReport(agentWithEvent("healthy", "after the poison"))), 200);
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE message='after the poison'", 1)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    std::string log = home->errorLog();
    EXPECT_EQ(occurrences(log, "Event: dropped, the database refuses it (hostid=" + std::to_string(hostId("poisoned")) +
                                   ", host='poisoned.example.org'"),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "will retry (hostid=" + std::to_string(hostId("poisoned"))), 0u) << log;
    EXPECT_EQ(value("SELECT COUNT(*) FROM event WHERE message='poison'"), 0);
}

// Events of reports posted one after another reach the write-behind together and are written together;
// one that the database refuses among them is dropped alone, and the others are stored once each, in
// their order (the one that succeeds ends the failures before it).
TEST_P(WriteBehindServer, EventRefusedAmongOthersOfItsReportCostsOnlyItself) {
    home->start();
    execute(refusePoison(GetParam()));
    AgentReportOptions o = agentWithEvent("mixed", "first");
    ASSERT_EQ(post(agentReport(o)), 200);
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE message='first'", 1)) << home->errorLog();
    for (const char *message : {"opened", "poison", "on the way", "closed"}) {
        o.events[0].message = message;
        o.events[0].state = std::string(message) == "closed" ? 0 : 1;
        ASSERT_EQ(post(agentReport(o)), 200);
    }
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE message='closed'", 1)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    std::string log = home->errorLog();
    EXPECT_EQ(occurrences(log, "Event: dropped, the database refuses it (hostid=" + std::to_string(hostId("mixed"))), 1u)
        << log;
    EXPECT_EQ(occurrences(log, "will retry"), 0u) << log;
    EXPECT_EQ(value("SELECT COUNT(*) FROM event WHERE message='poison'"), 0);
    for (const char *message : {"first", "opened", "on the way", "closed"}) {
        EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM event WHERE message='") + message + "'"), 1) << message;
        EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM event WHERE active=1 AND message='") + message + "'"), 0)
            << message;
    }
}

/** SQL that makes the database refuse, at the commit only, a transaction that stored an event with the
 *  text "refused at commit" (a deferred check), in the dialect; MariaDB has no deferred checks. */
std::vector<std::string> refuseAtCommit(const std::string &dialect) {
    if (dialect == "sqlite")
        return {"CREATE TABLE commit_guard (id BIGINT PRIMARY KEY)",
                "CREATE TABLE commit_refusal (guardid BIGINT REFERENCES commit_guard(id) DEFERRABLE INITIALLY DEFERRED)",
                "CREATE TRIGGER refuse_at_commit AFTER INSERT ON event WHEN NEW.message='refused at commit' BEGIN "
                "INSERT INTO commit_refusal VALUES (NEW.id); END;"};
    return {"CREATE FUNCTION refuse_at_commit() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused at commit by the "
            "test' USING ERRCODE = '23514'; END $$ LANGUAGE plpgsql;",
            "CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON event DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
            "WHEN (NEW.message = 'refused at commit') EXECUTE FUNCTION refuse_at_commit();"};
}

// New agents' first reports posted at once, their host writes and events written together; the commit
// of what they were written in is refused for one event. Everything else is written again and kept:
// every host with its services and every other event once, and the refused event costs only itself.
TEST_P(WriteBehindServer, TransactionRefusedAtItsCommitCostsOnlyTheRefusedEvent) {
    if (GetParam() == std::string("mysql"))
        GTEST_SKIP() << "MariaDB checks every row at once, so no commit of it is refused";
    constexpr int Agents = 12;
    home->start();
    for (const std::string &sql : refuseAtCommit(GetParam()))
        execute(sql);
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int a = 0; a < Agents; a++)
        threads.emplace_back([&, a] {
            std::string text = a == Agents / 2 ? "refused at commit" : "kept " + std::to_string(a);
            if (postOnConnection(home->port, agentReport(agentWithEvent("commit-" + std::to_string(a), text))) == 200)
                answered++;
        });
    for (auto &t : threads)
        t.join();
    ASSERT_EQ(answered, Agents) << home->errorLog();
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE message LIKE 'kept %'", Agents - 1)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    std::string log = home->errorLog();
    EXPECT_EQ(occurrences(log, "Event: dropped, the database refuses it (hostid=" +
                                   std::to_string(hostId("commit-" + std::to_string(Agents / 2)))),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "will retry"), 0u) << log;
    EXPECT_GE(occurrences(log, "transaction did not go through"), 1u) << log;
    EXPECT_EQ(value("SELECT COUNT(*) FROM event WHERE message='refused at commit'"), 0);
    for (int a = 0; a < Agents; a++) {
        if (a == Agents / 2)
            continue;
        EXPECT_EQ(value("SELECT COUNT(*) FROM event WHERE message='kept " + std::to_string(a) + "'"), 1) << a;
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE vigilid LIKE 'commit-%'"), Agents);
    EXPECT_EQ(value("SELECT COUNT(*) FROM service WHERE hostid IN (SELECT id FROM host WHERE vigilid LIKE 'commit-%')"),
              Agents * 4);
}

// A new agent's first reports arriving together (a retry, a slow answer): all are applied to its one
// host, and none is taken for another agent with the same identity.
TEST_P(WriteBehindServer, FirstReportsOfANewAgentTogether) {
    constexpr int Agents = 3, Reports = 8;
    home->start();
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int a = 0; a < Agents; a++)
        for (int r = 0; r < Reports; r++)
            threads.emplace_back([&, a, r] {
                AgentReportOptions o = agentWithEvent("together-" + std::to_string(a), "");
                o.services = 40;
                o.events[0].message = o.vigilid + " report " + std::to_string(r);
                std::string tag = std::to_string(a) + "-" + std::to_string(r);
                writeFile(home->home.file("report-" + tag), agentReport(o));
                // A login past those that may wait for the agents' first checks is answered busy (503):
                // the agent posts again after the Retry-After second, as a real one does.
                std::string out;
                for (int attempt = 0; attempt < 60 && (attempt == 0 || atoi(out.c_str()) == 503 || atoi(out.c_str()) == 429);
                     attempt++) {
                    if (attempt)
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                    vrel::test::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", "-u",
                                     "vigil:vigil", "-H", "Content-Type: text/xml", "--data-binary",
                                     "@" + home->home.file("report-" + tag), home->url("/collector/")},
                                    home->home.file("curl-" + tag), &out);
                }
                if (atoi(out.c_str()) == 200)
                    answered++;
            });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(answered, Agents * Reports) << home->errorLog();
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE message LIKE 'together-%'", Agents * Reports))
        << home->errorLog();
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE vigilid LIKE 'together-%'"), Agents);
    EXPECT_EQ(home->errorLog().find("duplicate VigilID"), std::string::npos) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
}

// A new agent's second report takes its host while the first report, which registered the host, is
// held just after it gave the host back (a pause of the test's setting there): both are answered 200,
// and the second's event is stored too, behind the host's first write; nothing is dropped.
TEST_P(WriteBehindServer, SecondReportWhileTheFirstIsHeldAfterRegistering) {
    Setting pause("CORVAN_TEST_HOST_WRITE_PAUSE_MS", "4000");
    home->start();
    int firstStatus = 0;
    std::thread registering(
        [&] { firstStatus = postOnConnection(home->port, agentReport(agentWithEvent("held", "held: first"))); });
    bool held = waitUntil([&] { return home->output().find("Test pause of") != std::string::npos; }, 60);
    int secondStatus = held ? post(agentReport(agentWithEvent("held", "held: second"))) : 0;
    registering.join();
    ASSERT_TRUE(held) << home->output();
    EXPECT_EQ(firstStatus, 200);
    EXPECT_EQ(secondStatus, 200);
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE message LIKE 'held: %'", 2)) << home->errorLog();
    EXPECT_EQ(value(services(hostId("held"))), 4) << "the three reported and the agent's own\n" << home->errorLog();
    EXPECT_EQ(home->errorLog().find("dropped"), std::string::npos) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
}

// A fleet onboarding at once: 200 new agents' first reports, each posted twice, all at the same time.
// Every agent gets one host with all its services, and no agent is taken for a duplicate of itself.
TEST_P(WriteBehindServer, TwoHundredNewAgentsAtOnceTwiceEach) {
    constexpr int Agents = 200, Services = 10;
    home->start();
    std::vector<std::string> reports;
    for (int a = 0; a < Agents; a++) {
        AgentReportOptions o;
        o.vigilid = "fleet-" + std::to_string(a);
        o.localhostname = o.vigilid + ".example.org";
        o.services = Services;
        o.servicegroups = 1;
        reports.push_back(agentReport(o));
    }
    std::atomic<int> ready{0};
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::thread> threads;
    for (int n = 0; n < 2 * Agents; n++)
        threads.emplace_back([&, n] {
            ready++;
            while (ready < 2 * Agents)
                std::this_thread::yield();
            // A busy machine refuses some of the 400 logins at once (503, retry later), logins past those
            // that may wait for the first checks are answered 429, and a connection whose request a
            // starved client sends late is answered 408: the agent posts again.
            int status = postOnConnection(home->port, reports[n % Agents]);
            for (int retry = 0; (status == 503 || status == 429 || status == 408 || status == 0) && retry < 240; retry++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                status = postOnConnection(home->port, reports[n % Agents]);
            }
            std::lock_guard<std::mutex> guard(mutex);
            statuses[status]++;
        });
    for (auto &t : threads)
        t.join();
    std::string answers;
    for (const auto &[status, count] : statuses)
        answers += std::to_string(count) + " x " + std::to_string(status) + " ";
    EXPECT_EQ(statuses[200], 2 * Agents) << answers << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE vigilid LIKE 'fleet-%'"), Agents);
    EXPECT_EQ(value("SELECT COUNT(DISTINCT vigilid) FROM host WHERE vigilid LIKE 'fleet-%'"), Agents);
    EXPECT_EQ(value("SELECT COUNT(*) FROM service WHERE hostid IN (SELECT id FROM host WHERE vigilid LIKE 'fleet-%')"),
              Agents * (Services + 1));
    EXPECT_EQ(home->errorLog().find("duplicate VigilID"), std::string::npos) << home->errorLog();
}

// A database at schema 26 made without the column of the id sequence's mark: the start adds it, once.
TEST_P(WriteBehindServer, StartAddsTheSequenceMarkColumn) {
    execute("ALTER TABLE corvan DROP COLUMN sequencemark");
    home->start();
    EXPECT_EQ(occurrences(home->output(), "Added the column sequencemark"), 1u) << home->output();
    ASSERT_EQ(post(agentReport(agentWithEvent("marked", "with a mark"))), 200);
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE message='with a mark'", 1)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_GE(value("SELECT sequencemark FROM corvan"), hostId("marked"));
    home->start();
    EXPECT_EQ(occurrences(home->output(), "Added the column sequencemark"), 0u) << home->output();
    EXPECT_EQ(home->stop(), 0) << home->output();
}

INSTANTIATE_TEST_SUITE_P(Dialects, WriteBehindServer, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
