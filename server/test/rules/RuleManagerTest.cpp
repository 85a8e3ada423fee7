// The alert rules on each dialect: matching as a table (operator 0 and 1; rows over hosts, host groups,
// services, service groups, states and event kinds; a rule without rows), the action-queue rows that an
// event leaves, inactive rules, the refresh after a rule change (only repeating actions of changed
// rules, due one repetition later), the settings read with their floors, the look-ups, the JSON listing
// with 64-bit ids behind decimal targets, a failing queue insert that is logged, not raised, and a run of
// events' actions in multi-row inserts.
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../../../vrel/test/support/Raises.hpp"
#include "../../../vrel/test/support/Wait.hpp"
#include "../support/EngineDatabase.hpp"
#include "../support/Printed.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/name/Name.hpp"
#include "db/Sequence.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/SQLException.hpp"
#include "rules/RuleManager.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"
#include "util/Time.hpp"

using namespace corvan;

namespace {

/** What the rows of the cases name; the fixture maps them to the ids of its hosts, group and names. */
enum Thing { HostA, HostB, Prod, Sshd, Disk, Web };

// One condition row of a rule: each non-empty list is one condition that the event must meet, and
// an empty list sets no limit. The cases show a row holds only when all its non-empty lists hold.
// The Thing lists are turned into ids through the fixture's ids_ map; states and events are
// written as they stand.
struct Row {
    std::vector<Thing> hosts = {}, hostgroups = {}, services = {}, servicegroups = {};
    std::vector<int> states = {}, events = {};
};

// The event a case feeds to the manager: its host and service are Things mapped through ids_, and
// its state and kind are raw codes.
struct Probe {
    Thing host, service;
    int state, kind;
};

// An action row of a rule: its action code, its repetition (written to actionrow as given) and the
// targets stored one per actionrowtarget row.
struct Action {
    int action, repetition;
    std::vector<std::string> targets;
};

// Builds a small world in the dialect's database and cache that the rule rows refer to, and
// installs the globals the RuleManager reads. TearDown clears them again in the reverse order.
class RuleManagerTest : public test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, test::HostTables);
        vrel::test::makeTables(db_, dialect_, RuleTables);
        // One messagequeue row with every setting at 0, so the settings test can check the floors
        // the manager puts in place of zeros.
        db_.execute("INSERT INTO messagequeue (flush, maxmsgsize, maxmsgevents, deferredsize, retry, minbackoff, maxbackoff) "
                    "VALUES (0, 0, 0, 0, 0, 0, 0);");
        Sequence::init(*pool_);
        // The globals are set before the cache and the hosts are made, because the saves below go
        // through them.
        Connection_Pool = pool_.get();
        observable_ = std::make_unique<vrel::Observable>();
        corvan::Observable = observable_.get();
        scheduler_ = std::make_unique<vrel::Scheduler>(2);
        corvan::Scheduler = scheduler_.get();
        queue_ = std::make_unique<vrel::OperationQueue>(3600, 1000);
        cache_ = std::make_unique<CacheManager>(*pool_, queue_.get(), EngineServices::cacheKinds());

        // Host A runs sshd and disk, sshd in its service group "Web", and is in host group "Prod";
        // host B runs sshd only and is in no group.
        ids_[Sshd] = Name::id("sshd");
        // Name::id gives the id of a name, and the rows and events compare against these ids, not
        // the strings. Sshd is taken first, above.
        ids_[Disk] = Name::id("disk");
        ids_[Web] = Name::id("Web");
        auto A = std::make_unique<HostObject>(Sequence::next());
        A->vigilid = "agent-a";
        A->nameid = Name::id("a.example");
        A->addService(ids_[Sshd]);
        A->addService(ids_[Disk]);
        // Web is a service group of host A and holds only sshd. So disk on A and sshd on B both
        // fall outside it, which the match cases rely on.
        ServiceGroupObject &web = *A->servicegroups.emplace_back(std::make_unique<ServiceGroupObject>());
        web.nameid = ids_[Web];
        web.members.put(ids_[Sshd]);
        ids_[HostA] = A->id;
        HostObject::save(std::move(A));
        auto B = std::make_unique<HostObject>(Sequence::next());
        B->vigilid = "agent-b";
        B->nameid = Name::id("b.example");
        B->addService(ids_[Sshd]);
        ids_[HostB] = B->id;
        HostObject::save(std::move(B));
        // Prod holds host A only; host B belongs to no group, so a host-group row can never match
        // it.
        auto G = std::make_unique<HostGroupObject>();
        G->id = Sequence::next();
        G->nameid = Name::id("Prod");
        G->addHost(ids_[HostA], GroupedHostObject::Administration);
        ids_[Prod] = G->id;
        HostGroupObject::save(std::move(G));
    }

    // The manager goes first so that nothing observes or schedules while the rest is torn down.
    // The cache is freed only after the queue has run dry, as the comment inside says. The globals
    // are reset to null before their objects die.
    void TearDown() override {
        manager_.reset();
        if (cache_) {
            // Queued host and name writes run while the cache still holds what they write.
            queue_->invoke();
            EXPECT_TRUE(waitUntil([this] { return queue_->size() == 0; }));
            CacheManager::free(cache_);
        }
        queue_.reset();
        corvan::Scheduler = nullptr;
        scheduler_.reset();
        corvan::Observable = nullptr;
        observable_.reset();
        Connection_Pool = nullptr;
        if (db_) {
            vrel::test::dropTables(db_, RuleTables);
            vrel::test::dropTables(db_, test::HostTables);
        }
        EngineDatabaseTest::TearDown();
    }

    /** A rule with its rows and actions in the tables; the ids of its action rows. */
    std::vector<long long> addRule(const std::string &description, int op, const std::vector<Row> &rows,
                                   const std::vector<Action> &actions, bool active = true, long long updatedAt = 0) {
        // Every id, for the rule, its rows and its actions, comes from the same Sequence as the
        // hosts. So no id here collides with a host or group id in the fixture.
        long long rule = Sequence::next();
        marlo::PreparedStatement &r = db_.prepareStatement(
            "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (?, 0, ?, ?, ?, ?);");
        r.setLLong(1, rule);
        // updatedAt lets a test date a rule before or after the manager's last load; the
        // rule-change test uses this.
        r.setLLong(2, updatedAt);
        r.setString(3, description.c_str());
        r.setInt(4, active);
        r.setInt(5, op);
        r.execute();
        for (const Row &row : rows) {
            long long id = Sequence::next();
            db_.execute("INSERT INTO rulerow (id, ruleid) VALUES (%lld, %lld);", id, rule);
            // Writes one value into one of the six condition tables, keyed by the current row's
            // id. Each call adds one member to that row's list.
            auto insert = [&](const char *table, const char *column, long long value) {
                db_.execute("INSERT INTO %s (rulerowid, %s) VALUES (%lld, %lld);", table, column, id, value);
            };
            for (Thing t : row.hosts)
                insert("rulerowhost", "hostid", ids_[t]);
            for (Thing t : row.hostgroups)
                insert("rulerowhostgroup", "hostgroupid", ids_[t]);
            for (Thing t : row.services)
                insert("rulerowservice", "service_nameid", ids_[t]);
            for (Thing t : row.servicegroups)
                insert("rulerowservicegroup", "servicegroup_nameid", ids_[t]);
            for (int state : row.states)
                insert("rulerowstate", "eventstate", state);
            for (int kind : row.events)
                insert("rulerowevent", "eventid", kind);
        }
        std::vector<long long> actionIds;
        for (const Action &a : actions) {
            long long id = Sequence::next();
            // The timeout is always 30, which is the value the JSON listing test expects for every
            // action row.
            db_.execute("INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (%lld, %lld, %d, %d, 30);", id,
                        rule, a.action, a.repetition);
            for (const std::string &target : a.targets) {
                marlo::PreparedStatement &t = db_.prepareStatement("INSERT INTO actionrowtarget (actionrowid, target) VALUES (?, ?);");
                t.setLLong(1, id);
                t.setString(2, target.c_str());
                t.execute();
            }
            actionIds.push_back(id);
        }
        // The action row ids come back in the order of the actions argument, so callers can index
        // them, as in two[1] or actions[2].
        return actionIds;
    }

    // The event is dated 60 seconds in the past. It is built only in memory; tests that need event
    // rows in the table insert them themselves.
    Event event(long long id, const Probe &p) {
        Event E;
        E.id = id;
        E.hostid = ids_[p.host];
        E.service_nameid = ids_[p.service];
        E.state = p.state;
        E.event = p.kind;
        E.collectedsec = vrel::Time::now() - 60;
        return E;
    }

    // Making the manager loads the rules. Rules added before this call are seen at once; rules
    // added after it need a "rule change" notification.
    void start() { manager_ = std::make_unique<RuleManager>(); }

    // Counts actionqueue rows under a raw SQL condition, which is pasted into the query as it
    // stands.
    long long count(const std::string &where) {
        return number(("SELECT COUNT(*) FROM actionqueue WHERE " + where + ";").c_str());
    }

    // These are dropped in TearDown and made in SetUp together with the host tables.
    static inline const std::vector<const char *> RuleTables = {"actionqueue", "actionrowtarget", "actionrowoption", "messagequeue"};

    std::map<Thing, long long> ids_;
    std::unique_ptr<vrel::Observable> observable_;
    std::unique_ptr<vrel::Scheduler> scheduler_;
    std::unique_ptr<vrel::OperationQueue> queue_;
    std::unique_ptr<CacheManager> cache_;
    std::unique_ptr<RuleManager> manager_;
};

// One row of the matching table. applies says whether the rule's single action is queued for the
// probe's event.
struct MatchCase {
    const char *what;
    int op;
    std::vector<Row> rows;
    Probe probe;
    bool applies;
};

// Each case gets its own rule and its own event id, 1000 plus the case's index. A rule of one case
// must not apply to the event of another; the exact count per pair checks this across all the
// rules at once.
TEST_P(RuleManagerTest, MatchingQueuesTheActionsOfTheRulesThatApply) {
    // Short names for the kind and state codes used in the cases table.
    constexpr int Checksum = EventKind_Checksum, Connection = EventKind_Connection;
    constexpr int ResourceLimit = EventKind_ResourceLimit, Heartbeat = EventKind_VigilHeartbeat;
    constexpr int Ok = EventState_Succeeded, Failed = EventState_Failed, Changed = EventState_Changed;
    constexpr int Init = EventState_Initializing;
    // Operator 0 applies when some row holds. Operator 1 applies when no row holds. So with no
    // rows, operator 0 never applies and operator 1 always does.
    const MatchCase cases[] = {
        {"no rows, operator 0", 0, {}, {HostA, Sshd, Failed, Checksum}, false},
        {"no rows, operator 1", 1, {}, {HostB, Disk, Ok, Connection}, true},
        {"an empty row places no limit", 0, {Row{}}, {HostB, Sshd, Init, ResourceLimit}, true},
        {"host listed", 0, {{.hosts = {HostA}}}, {HostA, Disk, Failed, Checksum}, true},
        {"host not listed", 0, {{.hosts = {HostA}}}, {HostB, Sshd, Failed, Checksum}, false},
        {"operator 1, another host", 1, {{.hosts = {HostA}}}, {HostB, Sshd, Failed, Checksum}, true},
        {"operator 1, the listed host", 1, {{.hosts = {HostA}, .states = {Failed}}}, {HostA, Sshd, Failed, Checksum}, false},
        {"operator 1, the listed host, other state", 1, {{.hosts = {HostA}, .states = {Failed}}}, {HostA, Sshd, Ok, Checksum}, true},
        {"member of a listed host group", 0, {{.hostgroups = {Prod}}}, {HostA, Disk, Failed, Checksum}, true},
        {"member of no listed host group", 0, {{.hostgroups = {Prod}}}, {HostB, Sshd, Failed, Checksum}, false},
        {"service listed", 0, {{.services = {Sshd}}}, {HostB, Sshd, Failed, Checksum}, true},
        {"service not listed", 0, {{.services = {Sshd}}}, {HostA, Disk, Failed, Checksum}, false},
        {"service in a listed service group", 0, {{.servicegroups = {Web}}}, {HostA, Sshd, Failed, Checksum}, true},
        {"service outside the listed group", 0, {{.servicegroups = {Web}}}, {HostA, Disk, Failed, Checksum}, false},
        {"host without the service group", 0, {{.servicegroups = {Web}}}, {HostB, Sshd, Failed, Checksum}, false},
        {"one of two states", 0, {{.states = {Ok, Failed}}}, {HostA, Sshd, Ok, Checksum}, true},
        {"state not listed", 0, {{.states = {Failed}}}, {HostA, Sshd, Changed, Checksum}, false},
        {"event kind listed", 0, {{.events = {Connection, Heartbeat}}}, {HostB, Sshd, Failed, Heartbeat}, true},
        {"event kind not listed", 0, {{.events = {Connection}}}, {HostB, Sshd, Failed, Checksum}, false},
        {"every condition of a row must hold", 0,
         {{.hosts = {HostA}, .hostgroups = {Prod}, .services = {Sshd}, .servicegroups = {Web}, .states = {Failed}, .events = {Checksum}}},
         {HostA, Sshd, Failed, ResourceLimit}, false},
        {"all six conditions hold", 0,
         {{.hosts = {HostA}, .hostgroups = {Prod}, .services = {Sshd}, .servicegroups = {Web}, .states = {Failed}, .events = {Checksum}}},
         {HostA, Sshd, Failed, Checksum}, true},
        {"the second row matches", 0, {{.hosts = {HostB}}, {.services = {Disk}}}, {HostA, Disk, Failed, Checksum}, true},
        {"operator 1, the second row matches", 1, {{.hosts = {HostB}}, {.services = {Disk}}}, {HostA, Disk, Failed, Checksum}, false},
        {"operator 1, no row matches", 1, {{.hosts = {HostB}}, {.services = {Disk}}}, {HostA, Sshd, Failed, Checksum}, true},
    };
    std::vector<long long> actions;
    int n = 0;
    for (const MatchCase &c : cases)
        actions.push_back(addRule("rule " + std::to_string(n++), c.op, c.rows, {{1, 0, {"ops@example.com"}}})[0]);
    start();
    // Taken before any apply, so every queue row must be stamped at or after this second.
    long long before = vrel::Time::now();
    for (size_t i = 0; i < std::size(cases); i++)
        manager_->apply(db_, event(1000 + i, cases[i].probe));
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string row = "actionrowid=" + std::to_string(actions[i]) + " AND eventid=" + std::to_string(1000 + i);
        EXPECT_EQ(count(row), cases[i].applies ? 1 : 0) << cases[i].what;
    }
    // Actions that do not repeat are due at once: process_at equals created_at, and neither comes
    // from before the test's apply calls.
    EXPECT_EQ(count("created_at<>process_at OR created_at<" + std::to_string(before)), 0) << "due at once, made now";
}

// Event 77 matches only the "Disk on A" rule. Event 78, sshd on B, matches no active rule.
TEST_P(RuleManagerTest, AnEventQueuesEveryActionOfItsRulesAndInactiveRulesNone) {
    std::vector<long long> two = addRule("Disk on A", 0, {{.hosts = {HostA}, .services = {Disk}}},
                                         {{1, 0, {"ops@example.com"}}, {4, 300, {"/usr/local/bin/page"}}});
    // The last argument, active = false, makes the rule inactive. Its host-only row would
    // otherwise match event 77.
    std::vector<long long> inactive = addRule("Sleeping", 0, {{.hosts = {HostA}}}, {{3, 0, {"ops@chat.example"}}}, false);
    start();
    Event E = event(77, {HostA, Disk, EventState_Failed, EventKind_Checksum});
    manager_->apply(db_, E);
    manager_->apply(db_, event(78, {HostB, Sshd, EventState_Failed, EventKind_Checksum}));
    EXPECT_EQ(count("eventid=77"), 2) << "one row per action of the applying rule";
    EXPECT_EQ(count("actionrowid=" + std::to_string(two[0]) + " AND eventid=77"), 1);
    // Even the action with repetition 300 is due at created_at for a new event; the delay applies
    // only on a refresh.
    EXPECT_EQ(count("actionrowid=" + std::to_string(two[1]) + " AND eventid=77 AND process_at=created_at"), 1)
        << "a new event's repeating action is due at once too";
    EXPECT_EQ(count("actionrowid=" + std::to_string(inactive[0])), 0) << "an inactive rule never applies";
    EXPECT_EQ(count("eventid=78"), 0);
}

// Old is dated an hour before the load, and Changed five seconds after now, so the refresh tells
// them apart by updated_at. Events 501 to 503 check which active events it takes.
TEST_P(RuleManagerTest, ARuleChangeQueuesTheRepeatingActionsOfChangedRulesForActiveEvents) {
    long long now = vrel::Time::now();
    std::vector<long long> old = addRule("Old", 0, {}, {{1, 60, {"old@example.com"}}}, true, now - 3600);
    start();
    // What the administration does: write the rule, then announce the change with its connection.
    std::vector<long long> changed = addRule("Changed", 1, {}, {{1, 0, {"a@example.com"}}, {2, 120, {"7"}}}, true, now + 5);
    // 501 is active and collected before now. 502 is inactive. 503 is collected an hour after now.
    for (auto [id, active, collected] : {std::tuple{501, 1, now - 10}, {502, 0, now - 10}, {503, 1, now + 3600}})
        db_.execute("INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, "
                    "event, state, action, message, active) VALUES (%d, %lld, 0, %lld, 0, %lld, %d, %d, %d, %d, 'down', %d);",
                    id, ids_[HostA], collected, ids_[Sshd], ServiceType_Process, EventKind_Checksum, EventState_Failed,
                    Action_Ignored, active);
    // The manager read the tables before Changed was written, so it cannot know it until the
    // notification.
    EXPECT_FALSE(manager_->hasRule("Changed"));
    // The observable passes the test's connection to the manager, which reloads through it. true
    // means the observer reported success.
    EXPECT_TRUE(observable_->notifyObservers("rule change", &db_));
    EXPECT_TRUE(manager_->hasRule("Changed")) << "reloaded";
    EXPECT_EQ(manager_->getRuleId("Old"), number(("SELECT ruleid FROM actionrow WHERE id=" + std::to_string(old[0]) + ";").c_str()));
    EXPECT_EQ(count("eventid=501"), 1) << "only the repeating action of the changed rule, for the active event";
    // Changed has actions of repetition 0 and 120. Only the 120 one is queued, due at
    // created_at+120, one repetition later. Old repeats too but was not changed.
    EXPECT_EQ(count("actionrowid=" + std::to_string(changed[1]) + " AND eventid=501 AND process_at=created_at+120"), 1)
        << "due one repetition later";
    EXPECT_EQ(count("eventid=502 OR eventid=503"), 0) << "inactive, or collected after the refresh began";
}

TEST_P(RuleManagerTest, SettingsLookUpsAndTheirFloors) {
    addRule("Mail", 0, {}, {{1, 0, {"x@example.com"}}});
    db_.execute("UPDATE corvan SET programtimeout=45;");
    start();
    // messagequeue holds 0 for all three, so these are the floors the manager uses in their place:
    // 1048576, 200 and 1. programtimeout comes from the corvan table as written.
    EXPECT_EQ(manager_->getMaxMessageSize(), 1048576) << "0 in messagequeue";
    EXPECT_EQ(manager_->getMaxMessageEvents(), 200);
    EXPECT_EQ(manager_->getFlushInterval(), 1);
    EXPECT_EQ(manager_->getProgramTimeout(), 45);
    // New values reach the manager only after the "message settings change" notification; before
    // it, it keeps what it read.
    db_.execute("UPDATE messagequeue SET flush=30, maxmsgsize=4096, maxmsgevents=10;");
    EXPECT_TRUE(observable_->notifyObservers("message settings change", &db_));
    EXPECT_EQ(manager_->getMaxMessageSize(), 4096);
    EXPECT_EQ(manager_->getMaxMessageEvents(), 10);
    EXPECT_EQ(manager_->getFlushInterval(), 30);

    EXPECT_TRUE(manager_->hasRule("Mail"));
    // Descriptions are matched exactly, case included.
    EXPECT_FALSE(manager_->hasRule("mail")) << "exactly this description";
    EXPECT_EQ(manager_->getRuleId("Unknown"), -1);
    // A null description fails an assertion that names "description", rather than matching
    // nothing.
    EXPECT_TRUE(raises<vrel::AssertException>([&] { manager_->hasRule(nullptr); }, "description"));
}

TEST_P(RuleManagerTest, AnActionCodeOutOfRangeStopsTheLoad) {
    // Action code 6 fails the range assertion in the manager's load, so making the manager raises.
    addRule("Bad", 0, {}, {{6, 0, {}}});
    EXPECT_TRUE(raises<vrel::AssertException>([&] { start(); }, "AR->action >= 0 && AR->action <= ActionSelector_Last"));
}

TEST_P(RuleManagerTest, AFailedReloadKeepsTheRulesItHad) {
    addRule("Good", 0, {}, {{1, 0, {"x@example.com"}}});
    start();
    addRule("Bad", 0, {}, {{6, 0, {}}});
    // The reload meets the bad action and fails. notifyObservers returns false, yet the manager
    // keeps its earlier rules: Good stays and Bad never appears.
    EXPECT_FALSE(observable_->notifyObservers("rule change", &db_)) << "the publisher learns of the failure";
    EXPECT_TRUE(manager_->hasRule("Good"));
    EXPECT_FALSE(manager_->hasRule("Bad"));
}

// A rule holding a negative value in a row (written by hand or by an older release) cannot be read as
// written: no set holds it. The rule is left out whole, never matched wider or narrower (these would
// apply to every event, operator 1 with a row that matches nothing), the load and every reload go on,
// the other rules keep working, and the log names each such rule once.
TEST_P(RuleManagerTest, ARuleWithAValueNoSetCanHoldIsLeftOutAndLoggedOnce) {
    // The six condition tables with their value columns; each bad rule gets -5 in exactly one of
    // them.
    const struct {
        const char *table, *column;
    } lists[] = {{"rulerowhost", "hostid"},
                 {"rulerowhostgroup", "hostgroupid"},
                 {"rulerowservice", "service_nameid"},
                 {"rulerowservicegroup", "servicegroup_nameid"},
                 {"rulerowstate", "eventstate"},
                 {"rulerowevent", "eventid"}};
    ErrorCapture errors;
    // Operator 0 with one empty row matches every event, so Good is the only rule queued in each
    // round.
    std::vector<long long> good = addRule("Good", 0, {Row{}}, {{1, 0, {"good@example.com"}}});
    std::map<std::string, long long> bad; // rule description and its action
    for (const auto &list : lists) {
        std::string description = std::string("Bad ") + list.table;
        // Operator 1 with an empty row matches nothing. If the -5 row were dropped and the rule
        // kept, it would apply to every event; the count of 1 below shows it does not.
        bad[description] = addRule(description, 1, {Row{}}, {{1, 0, {"bad@example.com"}}})[0];
        // Adds -5 to the last rulerow of the bad rule, found through the rule id of its action
        // row.
        db_.execute("INSERT INTO %s (rulerowid, %s) SELECT MAX(id), -5 FROM rulerow WHERE ruleid=(SELECT ruleid FROM "
                    "actionrow WHERE id=%lld);",
                    list.table, list.column, bad[description]);
    }
    start();
    // Round 0 checks the first load; rounds 1 and 2 reload, so the once-only logging is checked
    // across reloads too.
    for (int reload = 0; reload < 3; reload++) {
        SCOPED_TRACE(reload);
        if (reload) {
            EXPECT_TRUE(observable_->notifyObservers("rule change", &db_));
        }
        EXPECT_TRUE(manager_->hasRule("Good"));
        for (const auto &[description, action] : bad)
            EXPECT_FALSE(manager_->hasRule(description.c_str())) << description;
        manager_->apply(db_, event(900 + reload, {HostA, Sshd, EventState_Failed, EventKind_Checksum}));
        // Exactly one queued row per event, Good's, so no bad rule is applied in any round.
        EXPECT_EQ(count("eventid=" + std::to_string(900 + reload)), 1);
        EXPECT_EQ(count("actionrowid=" + std::to_string(good[0]) + " AND eventid=" + std::to_string(900 + reload)), 1);
    }
    std::string log = errors.text();
    for (const auto &[description, action] : bad) {
        // The log line names the rule by its id, read back from actionrow. Searching again after
        // the first hit proves the line appears once over all three loads.
        std::string line = "Rule " + std::to_string(number(("SELECT ruleid FROM actionrow WHERE id=" + std::to_string(action) + ";").c_str())) +
                           " is not used: its row ";
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << description << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << description << "\n" << log;
    }
    // The rulerowstate case reports the bad value in words.
    EXPECT_NE(log.find("lists event state -5"), std::string::npos) << log;
}

TEST_P(RuleManagerTest, JSONListsRulesWithTheTargetsThatReachSomeone) {
    // A user id above 32 bits: a 32-bit cast on the target would fail or miss it.
    long long big = 5000000000LL;
    db_.execute("INSERT INTO users (id, uname, email, imname) VALUES (%lld, 'big', 'big@example.com', '');", big);
    // User quiet has an empty email, so the listing leaves that target out of the code-0 action.
    db_.execute("INSERT INTO users (id, uname, email) VALUES (%lld, 'quiet', '');", big + 1);
    // The description holds quotes, and the state list is [1], to check JSON escaping and that ids
    // and states print as strings.
    std::vector<long long> actions =
        addRule("Say \"hi\"", 0, {{.hosts = {HostA}, .states = {1}}},
                {{0, 0, {std::to_string(big), std::to_string(big + 1)}}, {2, 0, {std::to_string(big)}}, {4, 60, {"echo 'x'"}}});
    // The option value holds quotes too; it comes back escaped under options.
    db_.execute("INSERT INTO actionrowoption (actionrowid, name, value) VALUES (%lld, 'environment', 'A=\"1\";B=2');", actions[2]);
    start();
    // A null id lists every rule; with one rule in the tables, that is an array of one.
    std::string all = test::printed([&](vrel::OutputStream &out) { manager_->printJSON(out, nullptr, db_); });
    std::string host = std::to_string(ids_[HostA]);
    // The code-0 action lists only user big; the code-2 action's target big is left out, leaving
    // [], because big's imname is empty. Hosts, states and action codes print as strings.
    // Repetition and timeout print as numbers.
    EXPECT_EQ(all, "[{\"id\":" + std::to_string(manager_->getRuleId("Say \"hi\"")) +
                       ",\"description\":\"Say \\\"hi\\\"\",\"active\":true,\"operator\":0,\"rulerows\":[{\"hosts\":[\"" + host +
                       "\"],\"hostgroups\":[],\"services\":[],\"servicegroups\":[],\"states\":[\"1\"],\"events\":[]}],"
                       "\"actionrows\":[{\"action\":\"0\",\"repetition\":0,\"timeout\":30,\"targets\":[\"5000000000\"],"
                       "\"options\":[]},{\"action\":\"2\",\"repetition\":0,\"timeout\":30,\"targets\":[],\"options\":[]},"
                       "{\"action\":\"4\",\"repetition\":60,\"timeout\":30,\"targets\":[\"echo 'x'\"],\"options\":"
                       "[{\"name\":\"environment\",\"value\":\"A=\\\"1\\\";B=2\"}]}]}]");
    // Both target rows for the code-0 action stay in the table; only the listing drops quiet.
    EXPECT_EQ(number(("SELECT COUNT(*) FROM actionrowtarget WHERE actionrowid=" + std::to_string(actions[0]) + ";").c_str()), 2)
        << "a user without an address is left out of the listing, not the table";
    // An id that matches no rule gives an empty array, not an error.
    std::string unknown = test::printed([&](vrel::OutputStream &out) { manager_->printJSON(out, "12345", db_); });
    EXPECT_EQ(unknown, "[]");
    // Asking for the one rule's id gives the same text as the full listing, since it is the only
    // rule.
    std::string one = test::printed(
        [&](vrel::OutputStream &out) { manager_->printJSON(out, std::to_string(manager_->getRuleId("Say \"hi\"")).c_str(), db_); });
    EXPECT_EQ(one, all);
}

TEST_P(RuleManagerTest, AFailedQueueInsertIsLoggedAndTheNextEventStillQueues) {
    addRule("Any", 1, {}, {{1, 0, {"x@example.com"}}});
    start();
    ErrorCapture errors;
    // A statement with only two parameters, handed to the overload that takes a prepared statement
    // and two more values.
    marlo::PreparedStatement &broken = db_.prepareStatement("INSERT INTO actionqueue (actionrowid, eventid) VALUES (?, ?);");
    manager_->apply(broken, event(1, {HostA, Sshd, EventState_Failed, EventKind_Checksum}), 0, 0); // binds four values to two parameters
    // The failure is written to the log with the method's prefix, and apply returns instead of
    // raising.
    EXPECT_TRUE(errors.contains("RuleManager_apply: ")) << errors.text();
    // The manager still queues through the test connection after the failed call.
    manager_->apply(db_, event(2, {HostA, Sshd, EventState_Failed, EventKind_Checksum}));
    EXPECT_EQ(count("eventid=2"), 1);
}

// The actions of a run of events go in multi-row inserts of several sizes: every (action, event) pair
// once, none for an event no rule takes. A row that the database refuses in the middle of a statement
// raises with nothing of the run recorded, so that the caller can apply the events one by one.
TEST_P(RuleManagerTest, ARunOfEventsQueuesEachActionOnceAndARefusedRowRecordsNothing) {
    // Both actions have repetition 0, so each matching event yields two rows due at once.
    std::vector<long long> actions =
        addRule("Disk on A", 0, {{.hosts = {HostA}, .services = {Disk}}}, {{1, 0, {"ops@example.com"}}, {4, 0, {"/bin/page"}}});
    start();
    // Events with n%3 != 0 are on host A; among 0 to 110, 37 are multiples of 3, so 111 - 37 = 74
    // match.
    constexpr int Events = 111; // 2 actions for each of 74 matching events: 148 rows, more than one statement holds
    std::vector<Event> events;
    for (int n = 0; n < Events; n++)
        events.push_back(event(5000 + n, {n % 3 ? HostA : HostB, Disk, EventState_Failed, EventKind_Checksum}));
    std::vector<const Event *> run;
    for (const Event &E : events)
        run.push_back(&E);
    // applyAll takes pointers into events, so changing the ids below also changes what the second
    // run sees.
    manager_->applyAll(db_, run);
    EXPECT_EQ(count("eventid>=5000"), 2 * 74);
    for (int n = 0; n < Events; n++)
        for (long long action : actions)
            ASSERT_EQ(count("actionrowid=" + std::to_string(action) + " AND eventid=" + std::to_string(5000 + n)), n % 3 ? 1 : 0)
                << n;

    // SQLite refuses the row through a trigger that aborts; the other dialects through a CHECK
    // constraint. Either way, the insert holding event 6050 fails.
    if (dialect_ == "sqlite")
        db_.execute("CREATE TRIGGER refuse_action BEFORE INSERT ON actionqueue WHEN NEW.eventid=6050 BEGIN SELECT "
                    "RAISE(ABORT, 'refused by the test'); END;");
    else
        db_.execute("ALTER TABLE actionqueue ADD CONSTRAINT refuse_action CHECK (eventid <> 6050)");
    // After the shift, 6050 is event n = 50 on host A. That puts the refused row in the middle of
    // the run, with rows before and after it.
    for (Event &E : events)
        E.id += 1000;
    // raised returns "(nothing raised)" when the call does not throw, so this checks that an
    // SQLException escaped applyAll.
    EXPECT_NE(raised<marlo::SQLException>([&] { manager_->applyAll(db_, run); }), "(nothing raised)");
    // No row of ids from 6000 up remains, not even those of statements before the refused one. The
    // run is recorded whole or not at all.
    EXPECT_EQ(count("eventid>=6000"), 0) << "the rows before and after the refused one are rolled back with it";
}

CORVAN_DIALECTS(RuleManagerTest);

} // namespace
