// Hosts with their services, service groups and statistics on each dialect: the save of a new host
// (every column), the update that deletes marked services, the load after a restart (portout and sslout
// read back as -1), a failed write that the next one retries and clears, duplicate agent identities at
// load, the deletion that refuses a host whose first write is pending and deletes the host's own rows
// and only the role and rule rows that it emptied, the statistics store broadcast, the sorted walks, a
// borrow given back when a raise passes, the agent URL, and host writes that update only the services
// that changed.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../../../vrel/test/support/Raises.hpp"
#include "../../../vrel/test/support/Wait.hpp"
#include "../../../vrel/test/support/Watchdog.hpp"
#include "../support/EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "db/Sequence.hpp"
#include "marlo/PreparedStatement.hpp"
#include "net/URL.hpp"
#include "services/Services.hpp"
#include "statistics/StatisticsAggregate.hpp"
#include "statistics/StatisticsStore.hpp"
#include "thread/Observable.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Arena.hpp"
#include "values/Sort.hpp"

using namespace corvan;

namespace {

// Builds the host tables for the dialect, starts the sequence on the pool and puts a fresh
// Observable in place of the global one, counting each "host change" notification in hostChanges_.
class HostPersistenceTest : public test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        // A dialect that is not available skips the test, and then there is nothing to set up.
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, test::HostTables);
        Sequence::init(*pool_);
        observable_ = std::make_unique<vrel::Observable>();
        corvan::Observable = observable_.get();
        // The observer is keyed on this test object, and the callback casts the pointer back to
        // reach its counter.
        observable_->addObserver(this, "host change", [](void *test, void *data) {
            static_cast<HostPersistenceTest *>(test)->hostChanges_++;
            EXPECT_NE(data, nullptr) << "the open connection";
        });
    }

    // The manager is freed first because it holds the raw queue pointer; the global is cleared
    // before its Observable is destroyed, and the tables are dropped while db_ still exists.
    void TearDown() override {
        if (manager_)
            CacheManager::free(manager_);
        queue_.reset();
        corvan::Observable = nullptr;
        observable_.reset();
        if (db_)
            vrel::test::dropTables(db_, test::HostTables);
        EngineDatabaseTest::TearDown();
    }

    /** Loads the cache; with queued, writes wait in a queue until drain(), else they run at once. */
    void start(bool queued = false) {
        if (queued)
            queue_ = std::make_unique<vrel::OperationQueue>(3600, 1000);
        // queue_.get() is null when start was not asked for a queue, and writes then run at once.
        manager_ = std::make_unique<CacheManager>(*pool_, queue_.get(), EngineServices::cacheKinds());
    }

    /** Shut-down and start-up: every host written back, then (after the SQL, when given) loaded again. */
    void restart(const char *between = nullptr) {
        // Queued writes are run first so that they reach the database before free writes every
        // host back.
        if (queue_)
            drain();
        CacheManager::free(manager_);
        // The SQL runs while no cache is loaded, so the next load reads the changed rows.
        if (between)
            db_.execute("%s", between);
        manager_ = std::make_unique<CacheManager>(*pool_, queue_.get(), EngineServices::cacheKinds());
    }

    // Runs the queue, waits until it is empty, and runs it once more for operations queued by the
    // first run.
    void drain() {
        queue_->invoke();
        ASSERT_TRUE(waitUntil([this] { return queue_->size() == 0; }));
        queue_->invoke(); // and whatever the run queued
    }

    // A host that is not saved yet and has no id; address, port, user and password are what the
    // URL tests read back.
    std::unique_ptr<HostObject> newHost(const char *vigilid, const char *name) {
        auto H = std::make_unique<HostObject>();
        H->vigilid = vigilid;
        H->nameid = Name::id(name);
        H->ipaddrin = "10.0.0.5";
        H->portin = 2812;
        H->uname = "admin";
        H->password = "secret";
        H->poll = 60;
        return H;
    }

    /** Saves the host and gives its id. */
    long long save(std::unique_ptr<HostObject> H) {
        // A host with no id gets the next sequence number; the id is taken before H is moved into
        // the cache.
        if (H->id == 0)
            H->id = Sequence::next();
        long long id = H->id;
        HostObject::save(std::move(H));
        return id;
    }

    // -1 when the host is not in the cache.
    int flags(long long id) {
        HostObject::Read H = HostObject::getForRead(id);
        return H ? H->flags : -1;
    }

    // sql is a table name, optionally followed by a WHERE clause, so count("host WHERE id=5")
    // counts matching rows.
    long long count(const std::string &sql) { return number(("SELECT COUNT(*) FROM " + sql + ";").c_str()); }

    std::unique_ptr<vrel::Observable> observable_;
    std::unique_ptr<vrel::OperationQueue> queue_;
    std::unique_ptr<CacheManager> manager_;
    int hostChanges_ = 0;
};

// The flags the tests expect of a host once its write has gone through.
constexpr int Written = HostObject::Stored | HostObject::Cached | HostObject::Observed;

/** SQL that records the id of every updated service row in table service_updates, in the dialect. */
std::vector<std::string> countServiceUpdates(const std::string &dialect) {
    std::vector<std::string> sql = {"DROP TABLE IF EXISTS service_updates", "CREATE TABLE service_updates (id BIGINT)"};
    // The table is dropped first so a rerun starts empty; SQLite takes the insert in the trigger
    // body, PostgreSQL needs a function for it, and the other dialect inserts per row.
    if (dialect == "sqlite")
        sql.push_back("CREATE TRIGGER count_service_updates AFTER UPDATE ON service BEGIN INSERT INTO service_updates "
                      "VALUES (NEW.id); END;");
    else if (dialect == "postgresql") {
        sql.push_back("CREATE OR REPLACE FUNCTION count_service_update() RETURNS trigger AS $$ BEGIN INSERT INTO "
                      "service_updates VALUES (NEW.id); RETURN NEW; END $$ LANGUAGE plpgsql");
        sql.push_back("CREATE TRIGGER count_service_updates AFTER UPDATE ON service FOR EACH ROW EXECUTE FUNCTION "
                      "count_service_update()");
    } else
        sql.push_back("CREATE TRIGGER count_service_updates AFTER UPDATE ON service FOR EACH ROW INSERT INTO "
                      "service_updates VALUES (NEW.id)");
    return sql;
}

// One change made to one service, and whether the host's next write must update that service's
// row.
struct ServiceChange {
    const char *what;
    std::function<void(ServiceObject &)> change;
    bool column; // a column of the row: the host's write updates the service
};

// A host write updates only the services whose columns changed since their last write: each kind of
// change of a column reaches the row (and is there after a restart), a change of what is not a column
// updates nothing, and the services left alone are not written.
TEST_P(HostPersistenceTest, HostWriteUpdatesOnlyTheServicesThatChanged) {
    // Cases 0 to 9 change a column and expect one updated row; 10 and 11 change what has no
    // column; case 12 changes a counter on the cron service of case 9, where counters are not
    // written.
    const ServiceChange changes[] = {
        {"status", [](ServiceObject &S) { S.status = EventKind_Connection; }, true},
        {"status hint", [](ServiceObject &S) { S.statushint = EventKind_Connection; }, true},
        {"type", [](ServiceObject &S) { S.type = ServiceType_File; }, true},
        {"monitoring state", [](ServiceObject &S) { S.monitoringstate = MonitoringState_NotMonitored; }, true},
        {"monitoring mode", [](ServiceObject &S) { S.monitoringmode = MonitoringMode_Manual; }, true},
        {"on reboot", [](ServiceObject &S) { S.onreboot = 1; }, true},
        {"status modified", [](ServiceObject &S) { S.statusmodified = 4242; }, true},
        {"schedule kind", [](ServiceObject &S) { S.everytype = 3; }, true},
        {"cycle counter", [](ServiceObject &S) { S.everycyclecounter = 3; }, true},
        {"cron text", [](ServiceObject &S) { S.everycron = "30 2 * * *"; }, true},
        {"pending action", [](ServiceObject &S) { S.pendingaction = Action_Restart; }, false},
        {"a statistic", [](ServiceObject &S) { S.setInt(StatisticsType_Pid, nullptr, 1700000000, 77); }, false},
        // on the cron case's service, whose schedule does not write the counters
        {"a counter outside its schedule kind", [](ServiceObject &S) { S.everycyclenumber = 9; }, false},
    };
    start();
    std::unique_ptr<HostObject> H = newHost("agent-changes", "changes");
    std::vector<long long> names;
    for (size_t n = 0; n < std::size(changes); n++) {
        ServiceObject &S = H->addService(Name::id(("service-" + std::to_string(n)).c_str()));
        S.type = ServiceType_Process;
        S.monitoringstate = MonitoringState_Monitored;
        S.everytype = n == 9 ? 2 : 1; // the cron case has a cron schedule, the others cycles
        S.everycron = "0 * * * *";
        // Every service starts with cycle counters and a cron text, so case 7 (kind 3) reads the
        // counter back as 0 and case 12 finds no counter column to change.
        S.everycyclenumber = 5;
        S.everycyclecounter = 2;
        names.push_back(S.nameid);
    }
    // A service that no case touches; if a write reached it, the count of updated rows would
    // exceed one.
    H->addService(Name::id("untouched"));
    long long id = save(std::move(H));
    // The triggers are installed after the first save, so only updates made by the loop are
    // counted.
    for (const std::string &sql : countServiceUpdates(dialect_))
        db_.execute("%s", sql.c_str());

    // Ids are given at save, so each is found by name id through a fresh read borrow.
    auto serviceId = [&](size_t n) {
        HostObject::Read R = HostObject::getForRead(id);
        return R->getServiceByNameId(names[n])->id;
    };
    for (size_t n = 0; n < std::size(changes); n++) {
        // Case 12 works on the cron service of case 9.
        long long serviceid = serviceId(n == 12 ? 9 : n);
        HostObject::Write W = HostObject::getForWrite(id);
        ServiceObject &S = *W->getServiceById(serviceid);
        changes[n].change(S);
        // After the update, exactly one updated row is expected when a column changed (and its id
        // is the changed service's), and none otherwise.
        HostObject::update(std::move(W));
        EXPECT_EQ(count("service_updates"), changes[n].column ? 1 : 0) << changes[n].what;
        EXPECT_EQ(count("service_updates WHERE id=" + std::to_string(serviceid)), changes[n].column ? 1 : 0)
            << changes[n].what;
        // Emptied after each case so each count covers one update.
        db_.execute("DELETE FROM service_updates;");
    }

    // A reload from the database, so the reads below show what was stored, not what was cached.
    restart();
    auto row = [&](size_t n, const char *column) {
        return number(("SELECT " + std::string(column) + " FROM service WHERE id=" + std::to_string(serviceId(n)) + ";").c_str());
    };
    EXPECT_EQ(row(0, "status"), EventKind_Connection);
    EXPECT_EQ(row(1, "statushint"), EventKind_Connection);
    EXPECT_EQ(row(2, "type"), ServiceType_File);
    EXPECT_EQ(row(3, "monitoringstate"), MonitoringState_NotMonitored);
    EXPECT_EQ(row(4, "monitoringmode"), MonitoringMode_Manual);
    EXPECT_EQ(row(5, "onreboot"), 1);
    EXPECT_EQ(row(6, "statusmodified"), 4242);
    EXPECT_EQ(row(7, "everytype"), 3);
    EXPECT_EQ(row(7, "everycyclecounter"), 0) << "no counters on a cron schedule";
    EXPECT_EQ(row(8, "everycyclecounter"), 3);
    EXPECT_EQ(count("service WHERE id=" + std::to_string(serviceId(9)) + " AND everycron='30 2 * * *'"), 1);
    HostObject::Read R = HostObject::getForRead(id);
    const ServiceObject &loaded = *R->getServiceByNameId(names[0]);
    EXPECT_EQ(loaded.status, EventKind_Connection) << "loaded back";
    EXPECT_EQ(R->getServiceByNameId(names[8])->everycyclecounter, 3) << "loaded back";
    // The borrow is given back before the table is dropped and teardown frees the manager.
    R.reset();
    db_.execute("DROP TABLE service_updates;");
}

TEST_P(HostPersistenceTest, SaveUpdateAndLoadBack) {
    start();
    std::unique_ptr<HostObject> H = newHost("agent-1", "alpha");
    H->keepname = true;
    H->description = "desk";
    H->statusmodified = 1234;
    H->servicemodified = 5678;
    H->incarnation = 99;
    H->platformname = "Linux";
    H->platformcpu = 4;
    // 2 to the power 33, which the count below checks as 8589934592.
    H->platformmemory = 1LL << 33;
    H->controlfilenameid = Name::id("/etc/vigilrc");
    ServiceObject &sshd = H->addService(Name::id("sshd"));
    sshd.type = ServiceType_Process;
    sshd.monitoringstate = MonitoringState_Monitored;
    sshd.everytype = 2;
    sshd.everycron = "0 * * * *";
    sshd.everycyclenumber = 5; // not written for a cron schedule
    ServiceObject &disk = H->addService(Name::id("disk"));
    disk.type = ServiceType_Filesystem;
    // The group names sshd and the name "vigil", which has no service added here; both members are
    // expected back after the load.
    ServiceGroupObject &web = *H->servicegroups.emplace_back(std::make_unique<ServiceGroupObject>());
    web.nameid = Name::id("Web");
    web.members.put(sshd.nameid);
    web.members.put(Name::id("vigil"));
    long long id = save(std::move(H));

    // Written at once, since start() without a queue runs the write in save.
    EXPECT_EQ(flags(id), Written);
    std::string host = "host WHERE id=" + std::to_string(id);
    // portout and sslout are never set by newHost and are expected as -1 in the row.
    EXPECT_EQ(count(host + " AND statusmodified=1234 AND servicemodified=5678 AND description='desk' AND "
                           "password='secret' AND uname='admin' AND keepname=1 AND platformcpu=4 AND "
                           "platformmemory=8589934592 AND incarnation=99 AND portout=-1 AND sslout=-1"),
              1)
        << "the insert writes every column the host has";
    EXPECT_EQ(count("service WHERE hostid=" + std::to_string(id)), 3) << "sshd, disk and the agent's own service";
    // Only sshd has the cron text, and its cycle number of 5 is stored as 0.
    EXPECT_EQ(count("service WHERE everycron='0 * * * *' AND everycyclenumber=0"), 1);
    EXPECT_EQ(count("groupedservices"), 2);
    EXPECT_EQ(count("name WHERE name='alpha' OR name='/etc/vigilrc' OR name='Web' OR name='sshd'"), 4)
        << "names are written before the rows that refer to them";

    HostObject::Write W = HostObject::getForWrite(id);
    W->servicedown = 2;
    // The service marked DeletePending is expected to lose its row in the update, leaving 2 of 3.
    W->getServiceByNameId(Name::id("disk"))->flags |= ServiceObject::DeletePending;
    HostObject::update(std::move(W));
    EXPECT_EQ(count(host + " AND servicedown=2"), 1);
    EXPECT_EQ(count("service WHERE hostid=" + std::to_string(id)), 2) << "the marked service is deleted";

    // Two events name sshd and one names name id 1, so the load counts 2 for sshd and 3 for the
    // host.
    db_.execute("INSERT INTO event (id, hostid, service_nameid) VALUES (801, %lld, %lld), (802, %lld, %lld), (803, %lld, 1);",
                id, Name::id("sshd"), id, Name::id("sshd"), id);
    // sslin is set in the database only, so reading 1 shows the load takes the column rather than
    // the old cached value.
    restart("UPDATE host SET sslin=1;");
    ASSERT_TRUE(HostObject::has(id));
    HostObject::Read R = HostObject::getForRead(id);
    EXPECT_EQ(R->flags, Written);
    EXPECT_EQ(R->vigilid, "agent-1");
    EXPECT_STREQ(Name::string(R->nameid), "alpha");
    EXPECT_EQ(R->portout, -1);
    EXPECT_EQ(R->sslout, -1);
    EXPECT_EQ(R->sslin, 1);
    EXPECT_EQ(R->servicedown, 2);
    EXPECT_TRUE(R->keepname);
    EXPECT_EQ(R->password, "secret");
    // sshd and the agent's own service; disk was deleted by the update.
    ASSERT_EQ(R->services.size(), 2u);
    ServiceObject *loaded = R->getServiceByNameId(Name::id("sshd"));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->everycron, "0 * * * *");
    EXPECT_EQ(loaded->events, 2) << "events are counted at load, by service name";
    EXPECT_EQ(R->events, 3);
    EXPECT_TRUE(loaded->isStored());
    ASSERT_EQ(R->servicegroups.size(), 1u);
    EXPECT_EQ(R->servicegroups[0]->members.length(), 2);
    R.reset();

    // NULL columns of the two optional settings load as "not set".
    restart("UPDATE host SET portout=NULL, sslout=NULL;");
    // The earlier borrow was given back before restart freed the cache, and a new one is taken
    // from the reloaded cache.
    R = HostObject::getForRead(id);
    EXPECT_EQ(R->portout, -1);
    EXPECT_EQ(R->sslout, -1);
    R.reset();
}

TEST_P(HostPersistenceTest, DeleteOfANewHostRunsItsPendingFirstWriteFirst) {
    start(true);
    long long id = save(newHost("agent-1", "alpha"));
    // With a queue the host is cached but not stored until the queue runs.
    EXPECT_EQ(flags(id), HostObject::Cached | HostObject::WriteQueued);
    // The first write is still queued: the delete has it run and waits, so its rows go too.
    HostObject::remove(id);
    // The host leaves the cache at once, both by id and by agent identity.
    EXPECT_FALSE(HostObject::has(id));
    EXPECT_FALSE(HostObject::getByVigilId("agent-1"));
    // An id that is not cached raises a ServletException naming that id.
    EXPECT_TRUE(raises<vrel::ServletException>([&] { HostObject::remove(424242); }, "Host not found (id=424242)"));
    // After the queue has run, neither the first write nor the deletion has left a row, and one
    // "host change" was sent.
    drain();
    EXPECT_EQ(count("host"), 0);
    EXPECT_EQ(count("service"), 0);
    EXPECT_EQ(hostChanges_, 1) << "\"host change\" after the commit";

    // A write queued before the deletion finds the host gone and does nothing.
    id = save(newHost("agent-2", "bravo"));
    drain();
    EXPECT_EQ(flags(id), Written);
    // The update queues a write; the deletion right after removes the host, so that write is
    // expected to leave no rows either.
    HostObject::update(HostObject::getForWrite(id));
    HostObject::remove(id);
    EXPECT_FALSE(HostObject::has(id));
    drain();
    EXPECT_EQ(count("host"), 0);
    EXPECT_EQ(count("service"), 0);
    EXPECT_EQ(hostChanges_, 2);
}

TEST_P(HostPersistenceTest, DeleteTakesTheHostsRowsAndOnlyTheRowsItEmptied) {
    start();
    std::unique_ptr<HostObject> a = newHost("agent-a", "alpha");
    a->addService(Name::id("sshd")).type = ServiceType_Process;
    ServiceGroupObject &g = *a->servicegroups.emplace_back(std::make_unique<ServiceGroupObject>());
    g.nameid = Name::id("Web");
    g.members.put(Name::id("sshd"));
    long long A = save(std::move(a));
    std::unique_ptr<HostObject> b = newHost("agent-b", "bravo");
    long long B = save(std::move(b));
    // The id of the row of A's sshd service, to hang statistics rows on.
    long long service = number(("SELECT id FROM service WHERE hostid=" + std::to_string(A) + " AND type=3;").c_str());
    // Replaces every $A and $B in the text with the two host ids before running it.
    auto sql = [&](std::string text) {
        for (size_t at; (at = text.find("$A")) != std::string::npos;)
            text.replace(at, 2, std::to_string(A));
        for (size_t at; (at = text.find("$B")) != std::string::npos;)
            text.replace(at, 2, std::to_string(B));
        db_.execute("%s", text.c_str());
    };
    // A statistic of A's service with an aggregate row and a string row; all three tables are
    // expected empty after the deletion.
    sql("INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES (900001, " + std::to_string(service) +
        ", 1, 6, '');");
    sql("INSERT INTO statistics_aggregate_1m (statisticsid, collectedsec, value_avg, count) VALUES (900001, 60, 1, 1);");
    sql("INSERT INTO statistics_string (statisticsid, collectedsec, value) VALUES (900001, 60, 'x');");
    // A and B both in host group 5; only B's membership may remain.
    sql("INSERT INTO groupedhost (groupid, hostid, origin) VALUES (5, $A, 0), (5, $B, 0);");
    // Roles: 1 only names A; 2 names A and B; 3 names A and host group 5; 4 has a row of A and one of B.
    sql("INSERT INTO roles (id, role) VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four');");
    sql("INSERT INTO rolerow (id, roleid) VALUES (11, 1), (21, 2), (31, 3), (41, 4), (42, 4);");
    sql("INSERT INTO rolerowhost (rolerowid, hostid) VALUES (11, $A), (21, $A), (21, $B), (31, $A), (41, $A), (42, $B);");
    sql("INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (31, 5);");
    sql("INSERT INTO rolerowpermission (rolerowid, permission) VALUES (11, 2), (21, 2), (41, 2);");
    sql("INSERT INTO rule (id) VALUES (1), (2);");
    sql("INSERT INTO rulerow (id, ruleid) VALUES (111, 1), (121, 2);");
    sql("INSERT INTO rulerowhost (rulerowid, hostid) VALUES (111, $A), (121, $A), (121, $B);");

    // One deletion, one "host change", and the rows of every table counted below.
    HostObject::remove(A);
    EXPECT_EQ(hostChanges_, 1);
    std::string a_ = std::to_string(A);
    EXPECT_EQ(count("host WHERE id=" + a_), 0);
    EXPECT_EQ(count("service WHERE hostid=" + a_), 0);
    EXPECT_EQ(count("servicegroup WHERE hostid=" + a_), 0);
    EXPECT_EQ(count("groupedservices"), 0);
    EXPECT_EQ(count("statistics"), 0);
    EXPECT_EQ(count("statistics_aggregate_1m"), 0);
    EXPECT_EQ(count("statistics_string"), 0);
    EXPECT_EQ(count("groupedhost WHERE hostid=" + a_), 0);
    EXPECT_EQ(count("groupedhost"), 1) << "B stays in its group";
    EXPECT_EQ(count("rolerowhost WHERE hostid=" + a_), 0);
    EXPECT_EQ(count("rulerowhost WHERE hostid=" + a_), 0);
    // Role 1's only row named A alone, so role 1 goes; role 2's row still names B, role 3's row
    // still names host group 5, and role 4 keeps row 42 of B.
    EXPECT_EQ(number("SELECT COUNT(*) FROM roles WHERE id=1;"), 0) << "its only row named A alone";
    EXPECT_EQ(count("roles"), 3);
    // Rows 11 and 41 named only A and are deleted; 21, 31 and 42 still select something and stay.
    EXPECT_EQ(number("SELECT COUNT(*) FROM rolerow WHERE id IN (11, 41);"), 0) << "emptied rows go";
    EXPECT_EQ(number("SELECT COUNT(*) FROM rolerow WHERE id IN (21, 31, 42);"), 3)
        << "rows that still select something stay";
    // The permissions of rows 11 and 41 go with them, leaving only the one of row 21.
    EXPECT_EQ(count("rolerowpermission"), 1);
    // Rule 1's only row named A alone; rule 2's row also names B and stays.
    EXPECT_EQ(number("SELECT COUNT(*) FROM rule WHERE id=1;"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM rulerow WHERE id=121;"), 1);
    EXPECT_EQ(count("host WHERE id=" + std::to_string(B)), 1);
    // B's one service is the agent's own.
    EXPECT_EQ(count("service WHERE hostid=" + std::to_string(B)), 1);
}

TEST_P(HostPersistenceTest, FailedWritesAreRetriedAndTheFlagCleared) {
    start();
    ErrorCapture errors;
    // Without the host table the insert fails, and the error is logged and flagged rather than
    // raised.
    db_.execute("DROP TABLE host;");
    long long id = save(newHost("agent-1", "alpha"));
    EXPECT_TRUE(errors.contains("Host: synchronization of cached object with database failed (vigilid=agent-1"));
    // The logged failure must not contain the password.
    EXPECT_FALSE(errors.contains("secret"));
    EXPECT_EQ(flags(id), HostObject::Cached | HostObject::WriteFailed);
    // Only the host table is recreated; the other tables never went away.
    vrel::test::makeTables(db_, dialect_, {"host"});
    HostObject::save(HostObject::getForWrite(id)); // the collector passes a host whose write failed through save again
    EXPECT_EQ(flags(id), Written) << "the write that went through clears the failure";
    EXPECT_EQ(count("host"), 1);

    // A service that cannot be inserted (its id is taken) leaves the host stored and its groups unwritten
    // until the next write.
    long long taken = Sequence::next();
    db_.execute("INSERT INTO service (id) VALUES (%lld);", taken);
    HostObject::Write H = HostObject::getForWrite(id);
    H->addService(Name::id("sshd")).id = taken;
    ServiceGroupObject &g = *H->servicegroups.emplace_back(std::make_unique<ServiceGroupObject>());
    g.nameid = Name::id("Web");
    g.members.put(Name::id("sshd"));
    HostObject::update(std::move(H));
    // The host row is stored and WriteFailed is kept as well; no group row exists because the
    // group is written after the service whose insert failed.
    EXPECT_EQ(flags(id), Written | HostObject::WriteFailed);
    EXPECT_EQ(count("servicegroup"), 0);
    // With the id free, the next update inserts sshd and the group and clears WriteFailed.
    db_.execute("DELETE FROM service WHERE id=%lld;", taken);
    HostObject::update(HostObject::getForWrite(id));
    EXPECT_EQ(flags(id), Written);
    // The agent's own service and sshd.
    EXPECT_EQ(count("service"), 2);
    EXPECT_EQ(count("groupedservices"), 1);
}

TEST_P(HostPersistenceTest, DatabaseOutage) {
    start();
    ErrorCapture errors;
    std::vector<marlo::Connection> held; // every connection of the pool lent out: the database is "down"
    // Takes every connection of the pool into held; the loop ends when getConnection returns no
    // connection.
    auto outage = [&] {
        while (marlo::Connection c = pool_->getConnection())
            held.push_back(std::move(c));
    };
    outage();
    long long id = save(newHost("agent-1", "alpha"));
    EXPECT_TRUE(errors.contains("Cannot synchronize the host (id=" + std::to_string(id) +
                                ") -- database connection not available, will retry"));
    EXPECT_EQ(flags(id), HostObject::Cached | HostObject::WriteFailed) << "cached, not stored";
    // Clearing held gives the connections back to the pool.
    held.clear();
    HostObject::save(HostObject::getForWrite(id)); // the next report of the agent
    EXPECT_EQ(flags(id), Written);
    EXPECT_EQ(count("host"), 1);

    // A deletion without a connection puts the host back, marked: it is neither written nor deleted again.
    outage();
    // A deletion without a connection logs the failure and puts the host back marked
    // DeletePending.
    HostObject::remove(id);
    EXPECT_TRUE(errors.contains("delete from the database failed (id=" + std::to_string(id) +
                                ") -- database connection not available"));
    held.clear();
    EXPECT_EQ(flags(id), Written | HostObject::DeletePending);
    // A second deletion of a host still marked raises an AssertException.
    EXPECT_TRUE(raises<vrel::AssertException>([&] { HostObject::remove(id); },
                                              ("Host delete operation in progress already (id=" + std::to_string(id) + ")").c_str()));
    // An update of a host marked for deletion queues nothing, and its row stays.
    HostObject::update(HostObject::getForWrite(id));
    EXPECT_EQ(flags(id), Written | HostObject::DeletePending) << "no write is queued";
    EXPECT_EQ(count("host"), 1);
}

TEST_P(HostPersistenceTest, DuplicateAgentIdentities) {
    // Two rows with one agent identity exist before the load.
    db_.execute("INSERT INTO host (id, vigilid, ipaddrin, nameid) VALUES (10, 'dup', '10.0.0.1', 0), (11, 'dup', '10.0.0.2', 0);");
    ErrorCapture errors;
    start();
    // Only one of the two is cached, and the load logs the duplicate and how to reset the
    // identity.
    EXPECT_EQ(HostObject::number(), 1) << "the second host of one identity is not cached";
    EXPECT_TRUE(errors.contains("Host with duplicate VigilID 'dup' detected on Vigil agent"));
    EXPECT_TRUE(errors.contains("Please reset the VigilID on the host using e.g. 'vigil -r'"));
    EXPECT_TRUE(HostObject::getByVigilId("dup"));

    // A new host with an identity that another has is reported and freed, not written.
    long long id = save(newHost("dup", "again"));
    EXPECT_FALSE(HostObject::has(id));
    EXPECT_EQ(HostObject::number(), 1);
    EXPECT_EQ(count("host"), 2);
}

TEST_P(HostPersistenceTest, StatisticsStoreBroadcast) {
    start();
    std::unique_ptr<HostObject> made = newHost("agent-1", "alpha");
    ServiceObject &cpu = made->addService(Name::id("system"));
    cpu.type = ServiceType_System;
    cpu.monitoringstate = MonitoringState_Monitored;
    long long id = save(std::move(made));
    // A fixed time in seconds, and from it the current timeframe of each aggregate level.
    int64_t t0 = 1700000000;
    int64_t frames[StatisticsAggregate::Levels];
    for (int n = 0; n < StatisticsAggregate::Levels; n++)
        frames[n] = StatisticsAggregate::getCurrentTimeframe(t0, n);
    HostObject::Write H = HostObject::getForWrite(id);
    ServiceObject *S = H->getServiceByNameId(Name::id("system"));
    S->setAggregate(StatisticsType_CpuUser, nullptr, frames, 10.0);
    S->setAggregate(StatisticsType_CpuSystem, nullptr, frames, 20.0);
    H.reset();

    // Builds a store with statements prepared on the test connection for level 1 and the given
    // time, sends it to the "statistics store" observers, and returns how many values and
    // snapshots were stored.
    auto broadcast = [&](int64_t now) {
        StatisticsStore R;
        R.connection = &db_;
        R.save = &Statistics::prepareSave(db_);
        R.remove = &Statistics::prepareDelete(db_);
        R.saveAggregate = &Statistics::prepareSaveAggregate(db_, 1);
        R.saveString = &Statistics::prepareSaveString(db_);
        R.level = 1;
        R.now = now;
        observable_->notifyObservers("statistics store", &R);
        return R.count.values + R.count.snapshots;
    };
    // An hour after t0 both aggregates have a closed minute, and one row each is expected in
    // statistics and statistics_aggregate_1m.
    EXPECT_EQ(broadcast(t0 + 3600), 2u) << "two closed minutes";
    EXPECT_EQ(count("statistics"), 2);
    EXPECT_EQ(count("statistics_aggregate_1m"), 2);

    // A statistic that the agent's latest incarnation did not report goes, row and all.
    H = HostObject::getForWrite(id);
    S = H->getServiceByNameId(Name::id("system"));
    // The statistic of type 2 is marked stale; the next broadcast is expected to delete its row
    // and take it off the service and the host.
    S->getStatistics(2, nullptr)->getData().setStale(true);
    H.reset();
    broadcast(t0 + 7200);
    EXPECT_EQ(count("statistics"), 1);
    HostObject::Read R = HostObject::getForRead(id);
    EXPECT_EQ(R->getServiceByNameId(Name::id("system"))->getStatistics(2, nullptr), nullptr);
    // The host's own statistics keeps one entry, the one left on the service.
    EXPECT_EQ(R->statistics.size(), 1u);
    R.reset();

    // Loaded again with the statistics of its service, which a later broadcast finds stored.
    restart();
    R = HostObject::getForRead(id);
    S = R->getServiceByNameId(Name::id("system"));
    ASSERT_NE(S->getStatistics(1, nullptr), nullptr);
    EXPECT_TRUE(S->getStatistics(1, nullptr)->isStored());
    // The host finds the loaded statistic by its stored id, as the same object the service holds.
    EXPECT_EQ(R->getStatisticsById(S->getStatistics(1, nullptr)->getId()), S->getStatistics(1, nullptr));
    EXPECT_EQ(R->flags, Written) << "a loaded host observes the broadcast";
    R.reset();

    HostObject::remove(id);
    // After the deletion the host no longer stores anything on a broadcast.
    EXPECT_EQ(broadcast(t0 + 9000), 0u) << "a deleted host stores nothing";
}

TEST_P(HostPersistenceTest, SortedWalks) {
    start();
    struct Spec {
        const char *vigilid, *name;
        int events, status, heartbeat, up, down;
    };
    // Events tie a and b at 5 and give c 1, so "cab" ascending and "abc" descending both keep a
    // before b by name; only bravo has a CPU figure (30), the others -1, hence "acb" and "bac".
    const Spec hosts[] = {{"b", "bravo", 5, HostStatus_Active, 1, 3, 0},
                          {"a", "alpha", 5, HostStatus_Active, 1, 1, 1},
                          {"c", "charlie", 1, HostStatus_Inactive, 1, 0, 0}};
    for (const Spec &s : hosts) {
        std::unique_ptr<HostObject> H = newHost(s.vigilid, s.name);
        H->events = s.events;
        H->status = s.status;
        H->statusheartbeat = s.heartbeat;
        H->serviceup = s.up;
        H->servicedown = s.down;
        if (std::string(s.name) == "bravo") {
            ServiceObject &system = H->addService(Name::id("system"));
            system.type = ServiceType_System;
            system.setFloat(StatisticsType_CpuUser, nullptr, 1, 30.0f);
        }
        save(std::move(H));
    }
    // The first letter of each host's name, in walk order.
    auto walk = [](int index, int direction) {
        std::string order;
        HostObject::mapSort(index, direction, [&](HostObject &H) { order += Name::string(H.nameid)[0]; });
        return order;
    };
    struct Order {
        int index, direction;
        const char *order;
    };
    const Order orders[] = {
        {HostObjectIndex_Name, SortDirection_Ascending, "abc"},   {HostObjectIndex_Name, SortDirection_Descending, "cba"},
        {HostObjectIndex_Events, SortDirection_Ascending, "cab"}, {HostObjectIndex_Events, SortDirection_Descending, "abc"},
        {HostObjectIndex_Led, SortDirection_Ascending, "abc"},    {HostObjectIndex_Led, SortDirection_Descending, "cba"},
        {HostObjectIndex_Cpu, SortDirection_Ascending, "acb"},    {HostObjectIndex_Cpu, SortDirection_Descending, "bac"},
        {HostObjectIndex_Status, SortDirection_Ascending, "abc"}, {HostObjectIndex_Status, SortDirection_Descending, "cba"},
    };
    for (const Order &o : orders)
        EXPECT_EQ(walk(o.index, o.direction), o.order) << "index " << o.index << " direction " << o.direction;
    // A host's services (with the agent's own, "vigil"): ties by name ascending in both directions.
    HostObject::Write H = HostObject::getByVigilId("a");
    // With the agent's own "vigil" the services are beta, eta, vigil and zeta, so by name
    // ascending "bevz".
    const char *names[] = {"zeta", "eta", "beta"};
    for (const char *name : names)
        H->addService(Name::id(name)).monitoringstate = MonitoringState_Monitored;
    // Zeta's failing connection makes it red, the one service that the LED order sets apart.
    H->getServiceByNameId(Name::id("zeta"))->status = EventKind_Connection;
    auto services = [&](int index, int direction) {
        std::string order;
        H->mapServices(index, direction, [&](ServiceObject &S) { order += Name::string(S.nameid)[0]; });
        return order;
    };
    EXPECT_EQ(services(ServiceObjectIndex_Name, SortDirection_Ascending), "bevz");
    EXPECT_EQ(services(ServiceObjectIndex_Name, SortDirection_Descending), "zveb");
    EXPECT_EQ(services(ServiceObjectIndex_Led, SortDirection_Ascending), "zbev") << "red first";
    EXPECT_EQ(services(ServiceObjectIndex_Led, SortDirection_Descending), "bevz") << "ties by name ascending";
    H.reset();

    // Index 6 and direction 2 lie outside the allowed ranges, and the raised texts name the failed
    // conditions.
    EXPECT_TRUE(raises<vrel::AssertException>([] { HostObject::mapSort(6, 0, [](HostObject &) {}); },
                                              "I >= HostObjectIndex_First && I <= HostObjectIndex_Last"));
    EXPECT_TRUE(raises<vrel::AssertException>(
        [] { HostObject::mapSort(0, 2, [](HostObject &) {}); },
        "direction == SortDirection_Ascending || direction == SortDirection_Descending"));
}

// The orders and the health counts are kept, not taken per walk: each kind of change reaches them
// (a write borrow, a walk that writes, a rename, a deletion, a reload), and a page of the views is the
// slice of the whole order with every admitted host counted.
TEST_P(HostPersistenceTest, KeptOrdersFollowEveryWrite) {
    start();
    long long a = save(newHost("a", "alpha")), b = save(newHost("b", "bravo")), c = save(newHost("c", "charlie"));
    auto walk = [](int index, int direction) {
        std::string order;
        HostObject::mapSort(index, direction, [&](HostObject &H) { order += Name::string(H.nameid)[0]; });
        return order;
    };
    // What the views say against what the hosts say now: the kept counts against a count of the hosts.
    auto healthAgrees = [] {
        std::array<int, HostHealth_Count> counted{};
        HostObject::mapRead([&](HostObject &H) { counted[HostView::of(H).health]++; });
        return counted == HostObject::countHealth();
    };
    // Fills views with positions start up to end, -1 meaning to the last, and returns how many
    // hosts the filter admits in all, whatever the slice holds.
    auto page = [](int index, int direction, int start, int end, std::string &names,
                   const std::function<bool(const HostView &)> &admit = nullptr) {
        std::vector<std::shared_ptr<const HostView>> views;
        int total = HostObject::selectSorted(index, direction, admit, start, end, views);
        names.clear();
        for (const auto &view : views)
            names += view->name[0];
        return total;
    };
    struct Change {
        const char *what;
        std::function<void()> change;
        int index, direction;
        const char *order;
    } changes[] = {
        {"events through a write borrow",
         [&] { HostObject::getForWrite(c)->events = 9; }, HostObjectIndex_Events, SortDirection_Descending, "cab"},
        {"a service down through update",
         [&] {
             HostObject::Write H = HostObject::getForWrite(a);
             H->serviceup = 1;
             H->servicedown = 2;
             HostObject::update(std::move(H));
         },
         HostObjectIndex_Led, SortDirection_Ascending, "abc"},
        {"no heartbeat through a walk that writes",
         [&] { HostObject::mapWrite([&](HostObject &H) { H.statusheartbeat = H.id == b ? 0 : 1; }); },
         HostObjectIndex_Led, SortDirection_Ascending, "bac"},
        {"the status texts of those changes", [] {}, HostObjectIndex_Status, SortDirection_Descending, "bca"},
        {"a rename", [&] { HostObject::getForWrite(a)->nameid = Name::id("zulu"); }, HostObjectIndex_Name,
         SortDirection_Descending, "zcb"},
        {"inactive through a write borrow", [&] { HostObject::getForWrite(b)->status = HostStatus_Inactive; },
         HostObjectIndex_Led, SortDirection_Descending, "bcz"},
    };
    // After each change the walk must show the new order and the kept health counts must still
    // match a fresh count.
    for (const Change &change : changes) {
        change.change();
        EXPECT_EQ(walk(change.index, change.direction), change.order) << change.what;
        EXPECT_TRUE(healthAgrees()) << change.what;
    }

    // Pages: each slice of the order, the whole count; a filter counts only what it admits.
    std::string names;
    struct Slice {
        int start, end;
        const char *names;
    } slices[] = {{0, -1, "zcb"}, {0, 1, "z"}, {1, 2, "c"}, {2, 3, "b"}, {3, 5, ""}};
    for (const Slice &s : slices) {
        EXPECT_EQ(page(HostObjectIndex_Name, SortDirection_Descending, s.start, s.end, names), 3) << s.start;
        EXPECT_EQ(names, s.names) << s.start << " to " << s.end;
    }
    auto green = [](const HostView &view) { return view.led == Led_Green; };
    // At this point only charlie is green, so the filter admits one host and the page holds "c".
    EXPECT_EQ(page(HostObjectIndex_Name, SortDirection_Ascending, 0, 1, names, green), 1);
    EXPECT_EQ(names, "c");

    // Descending runs of one key keep names ascending, also when the run is long.
    for (int n = 0; n < 40; n++)
        save(newHost(("d" + std::to_string(n)).c_str(), ("delta-" + std::to_string(100 + n)).c_str()));
    // 43 hosts: the 3 above and 40 added; from position 1 come charlie and two deltas after the
    // grey bravo.
    EXPECT_EQ(page(HostObjectIndex_Led, SortDirection_Descending, 1, 4, names), 43);
    EXPECT_EQ(names, "cdd") << "grey bravo first, then the green run from charlie";
    std::vector<std::shared_ptr<const HostView>> run;
    HostObject::selectSorted(HostObjectIndex_Led, SortDirection_Descending, green, 0, -1, run);
    // Charlie and the 40 deltas are green; their names have three-digit numbers, so text order
    // matches the order of creation.
    ASSERT_EQ(run.size(), 41u);
    for (size_t i = 1; i < run.size(); i++)
        EXPECT_LT(run[i - 1]->name, run[i]->name);

    HostObject::remove(c);
    // Alpha is now zulu, so the ascending names start with bravo and then a delta once charlie is
    // gone.
    EXPECT_EQ(walk(HostObjectIndex_Name, SortDirection_Ascending).substr(0, 2), "bd") << "deleted: out of the order";
    EXPECT_TRUE(healthAgrees());
    restart();
    // After the reload, zulu comes first by name descending, read back from the rows.
    EXPECT_EQ(walk(HostObjectIndex_Name, SortDirection_Descending).substr(0, 2), "zd") << "reloaded";
    EXPECT_TRUE(healthAgrees());
}

// A raise while a host is borrowed gives it back on the way out: the same host is borrowed for writing
// again at once, on this thread and on another, and the cache's write lock is free for a deletion.
TEST_P(HostPersistenceTest, ARaiseWhileBorrowedGivesTheHostBack) {
    start();
    long long id = save(newHost("agent-1", "alpha"));
    Watchdog watchdog("a borrow after a raise", std::chrono::seconds(60));
    struct Raise {
        const char *what;
        std::function<void()> raise;
    } raises[] = {
        {"write borrow by id",
         [&] {
             // servicedown is set before the raise and is expected to stay 7 in the next borrow.
             HostObject::Write H = HostObject::getForWrite(id);
             H->servicedown = 7;
             // A negative name id asserts, as in the host tests, while the write borrow is held.
             H->addService(-1);
         }},
        {"write borrow by agent identity", [&] { HostObject::getByVigilId("agent-1")->addService(-1); }},
        {"read borrow", [&] { HostObject::getForRead(id)->getURLToHost("/"); }}, // no request arena
    };
    for (const Raise &r : raises) {
        SCOPED_TRACE(r.what);
        EXPECT_THROW(r.raise(), vrel::AssertException);
        HostObject::Write again = HostObject::getForWrite(id);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->servicedown, 7) << "what was written before the raise stays";
        again.reset();
        bool borrowed = false;
        // A borrow on another thread succeeds, so the raise left no lock held on this thread.
        std::thread([&] { borrowed = static_cast<bool>(HostObject::getForWrite(id)); }).join();
        EXPECT_TRUE(borrowed);
    }
    // The deletion needs the cache's write lock, which must also be free after the raises.
    HostObject::remove(id);
    EXPECT_FALSE(HostObject::has(id));
}

TEST_P(HostPersistenceTest, AgentURL) {
    start();
    long long id = save(newHost("agent-1", "alpha"));
    HostObject::Read R = HostObject::getForRead(id);
    // Without a request arena the URL is refused with an assertion naming the arena.
    EXPECT_TRUE(raises<vrel::AssertException>([&] { R->getURLToHost("/_ping"); }, "arena"));
    vrel::Arena arena;
    // An arena for the request, and stderr captured to read the warning about credentials.
    vrel::Arena::setRequestArena(&arena);
    testing::internal::CaptureStderr();
    std::unique_ptr<vrel::URL> url = R->getURLToHost("/%s", "_ping");
    std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url->getProtocol(), "http");
    EXPECT_STREQ(url->getHost(), "10.0.0.5");
    EXPECT_EQ(url->getPort(), 2812);
    EXPECT_STREQ(url->getPath(), "/_ping");
    EXPECT_STREQ(url->getUser(), "admin");
    EXPECT_STREQ(url->getPassword(), "secret");
    EXPECT_NE(warned.find("credentials travel in clear"), std::string::npos) << warned;
    // The warning must not contain the password.
    EXPECT_EQ(warned.find("secret"), std::string::npos) << "the password never reaches a log";
    R.reset();

    HostObject::Write H = HostObject::getForWrite(id);
    H->sslin = 1;
    H->sslout = 0; // sslout decides whenever it is set
    H->portout = 8443;
    H->ipaddrout = "::1";
    url = H->getURLToHost(nullptr);
    EXPECT_STREQ(url->getProtocol(), "http");
    EXPECT_EQ(url->getPort(), 8443);
    EXPECT_STREQ(url->getHost(), "::1");
    EXPECT_STREQ(url->getPath(), "/");
    // The IPv6 address is bracketed in the text of the URL.
    EXPECT_STREQ(url->toString(), "http://admin:secret@[::1]:8443/");
    // With sslout back at -1, sslin of 1 decides, giving https.
    H->sslout = -1;
    const char *empty = "";
    url = H->getURLToHost("%s", empty);
    EXPECT_STREQ(url->getProtocol(), "https");
    H.reset();
    // The arena is unset before it goes out of scope.
    vrel::Arena::setRequestArena(nullptr);
}

// Brackets only around an IPv6 literal; a name reaches the URL as it is; anything that is no host name
// or address, or a port out of range, gives no URL rather than a URL naming some other host.
TEST_P(HostPersistenceTest, AgentAddressURLs) {
    start();
    long long id = save(newHost("agent-1", "alpha"));
    // The address, port, TLS setting and host name of the agent, copied out of a read borrow.
    AgentAddress agent = HostObject::getForRead(id)->getAgentAddress();
    EXPECT_EQ(agent.address, "10.0.0.5");
    EXPECT_EQ(agent.port, 2812);
    EXPECT_FALSE(agent.tls);
    EXPECT_EQ(agent.hostname, "alpha");
    agent.tls = true;
    // A user and a password with ':', '@' and '/', which are set on the URL object rather than
    // parsed from its text.
    agent.user = "us:er@x/y";
    agent.password = "p@ss:w/rd";
    const struct {
        const char *address;
        int port;
        const char *url; // null: none
    } cases[] = {
        {"10.0.0.5", 2812, "https://10.0.0.5:2812/_ping"},
        {"::1", 2812, "https://[::1]:2812/_ping"},
        {"fe80::1:2", 1, "https://[fe80::1:2]:1/_ping"},
        {"agent-7.example.org", 65535, "https://agent-7.example.org:65535/_ping"},
        {"agent_7", 80, "https://agent_7:80/_ping"},
        {"10.0.0.5", 0, nullptr},
        {"10.0.0.5", 65536, nullptr},
        {"", 2812, nullptr},
        {"evil.example@10.0.0.5", 2812, nullptr},
        {"10.0.0.5/x?", 2812, nullptr},
        {"[::1]", 2812, nullptr},
        {"a b", 2812, nullptr},
        {"-lead.example", 2812, nullptr},
        {"a..b", 2812, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        agent.address = c.address;
        agent.port = c.port;
        std::unique_ptr<vrel::URL> url = agent.getURL("/_ping");
        if (!c.url) {
            EXPECT_EQ(url, nullptr);
            continue;
        }
        ASSERT_NE(url, nullptr);
        EXPECT_STREQ(url->getHost(), c.address);
        EXPECT_EQ(url->getPort(), c.port);
        EXPECT_STREQ(url->getUser(), "us:er@x/y") << "set on the object, never parsed from the text";
        EXPECT_STREQ(url->getPassword(), "p@ss:w/rd");
        std::string redacted = url->toRedactedString();
        EXPECT_EQ(redacted.substr(redacted.rfind('@') + 1), std::string(c.url).substr(8)) << redacted;
    }
}

TEST_P(HostPersistenceTest, ServiceAndServiceGroupRows) {
    start();
    ErrorCapture errors;
    // A group whose insert fails still gets its members written, and the save reports the failure.
    auto G = std::make_unique<ServiceGroupObject>();
    G->id = Sequence::next();
    G->nameid = Name::id("Web");
    G->hostid = 1;
    G->members.put(9);
    G->members.put(5);
    // A row with the group's id exists already, so the insert fails.
    db_.execute("INSERT INTO servicegroup (id) VALUES (%lld);", G->id);
    std::string members = "groupedservices WHERE servicegroupid=" + std::to_string(G->id);
    // The save reports failure through false and the log, but both members are written.
    EXPECT_FALSE(G->executeSave(ServiceGroupObject::prepareSave(db_), ServiceGroupObject::prepareGroupedservice(db_)));
    EXPECT_TRUE(errors.contains("ServiceGroup: database insert error (hostid=1, servicegroupid="));
    EXPECT_EQ(count(members), 2);
    // Written again: the members are replaced, not added.
    G->flags |= ServiceGroupObject::Stored;
    EXPECT_TRUE(G->executeUpdate(ServiceGroupObject::prepareUpdate(db_), ServiceGroupObject::prepareGroupedservice(db_)));
    EXPECT_EQ(count(members), 2);
    EXPECT_EQ(count(members + " AND service_nameid IN (5, 9)"), 2);
    long long group = G->id;
    // executeDelete takes ownership of the group and removes its row.
    EXPECT_TRUE(ServiceGroupObject::executeDelete(std::move(G), ServiceGroupObject::prepareDelete(db_)));
    EXPECT_EQ(count("servicegroup WHERE id=" + std::to_string(group)), 0);

    // A cron schedule writes no cycle counters, a cycle schedule no cron text.
    HostObject host(7);
    ServiceObject &S = host.addService(Name::id("sshd"));
    // A cycle schedule: the counters are written and the cron text is stored empty.
    S.everytype = 1;
    S.everycyclenumber = 3;
    S.everycyclecounter = 4;
    S.everycron = "0 * * * *";
    ASSERT_TRUE(S.executeSave(ServiceObject::prepareSave(db_)));
    std::string row = "service WHERE id=" + std::to_string(S.id) + " AND hostid=7";
    EXPECT_EQ(count(row + " AND everycyclenumber=3 AND everycyclecounter=4 AND everycron=''"), 1);
    // Changed to a cron schedule, the update writes the cron text and zero counters.
    S.everytype = 2;
    ASSERT_TRUE(S.executeUpdate(ServiceObject::prepareUpdate(db_)));
    EXPECT_EQ(count(row + " AND everycyclenumber=0 AND everycyclecounter=0 AND everycron='0 * * * *'"), 1);
    EXPECT_TRUE(S.executeSave(ServiceObject::prepareSave(db_))) << "a stored service is not inserted twice";
}

CORVAN_DIALECTS(HostPersistenceTest);

} // namespace
