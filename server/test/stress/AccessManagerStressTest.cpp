// The access manager under load, built and run under the thread sanitizer too: readers ask the host
// checks, the allowed hosts and the SQL filter while the roles reload on every published change and a
// host moves in and out of a group that a role names. A torn role set answers wrongly; a lock taken in
// the wrong order hangs the run, which the watchdog ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/Watchdog.hpp"
#include "../support/EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "db/Sequence.hpp"
#include "roles/AccessManager.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "util/StringBuffer.hpp"

using namespace corvan;

namespace {

constexpr int Readers = 4;
constexpr int Reloads = 150;

class AccessManagerStress : public test::EngineDatabaseTest {
protected:
    void TearDown() override {
        corvan::Observable = nullptr;
        if (db_)
            vrel::test::dropTables(db_, test::HostTables);
        EngineDatabaseTest::TearDown();
    }
};

TEST_P(AccessManagerStress, ChecksWhileRolesReloadAndGroupsChange) {
    Watchdog watchdog("the access manager stress run", std::chrono::seconds(120));
    vrel::test::makeTables(db_, dialect_, test::HostTables);
    // User 1 is an admin; user 3 sees host 7 and the members of group 3 (host 8, and host 9 at times).
    for (const char *sql : {
             "INSERT INTO name (id, name) VALUES (31, 'Production');",
             "INSERT INTO hostgroup (id, nameid) VALUES (3, 31);",
             "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (3, 8, 0);",
             "INSERT INTO roles (id, role, admin, active, builtin) VALUES (20, 'admins', 1, 1, 0);",
             "INSERT INTO roles (id, role, admin, active, builtin) VALUES (22, 'web', 0, 1, 0);",
             "INSERT INTO rolerow (id, roleid) VALUES (100, 22);",
             "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (100, 7);",
             "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (100, 2);",
             "INSERT INTO rolerow (id, roleid) VALUES (101, 22);",
             "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (101, 3);",
             "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (101, 2);",
             "INSERT INTO userroles (userid, roleid) VALUES (1, 20);",
             "INSERT INTO userroles (userid, roleid) VALUES (3, 22);",
         })
        db_.execute("%s", sql);
    Sequence::init(*pool_);
    vrel::Observable observable;
    corvan::Observable = &observable;
    auto cache = std::make_unique<CacheManager>(*pool_, nullptr, EngineServices::cacheKinds());
    auto access = std::make_unique<AccessManager>(*pool_, &observable);
    constexpr int View = AccessManager::View;

    std::atomic<bool> done{false};
    std::atomic<long> wrong{0}, asked{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < Readers; r++)
        threads.emplace_back([&] {
            while (!done) {
                bool right = access->checkHostPermission(7, 3, View) && access->checkHostPermission(8, 3, View) &&
                             !access->checkHostPermission(10, 3, View) && access->isAdminUser(1) &&
                             !access->checkHostPermission(7, 5, View);
                AccessManager::AllowedHosts allowed = access->listAllowedHosts(3, View);
                right = right && !allowed.all && allowed.hosts.member(7) && allowed.hosts.member(8);
                vrel::StringBuffer sb;
                access->getHostFilterForSql(3, View, "hostid", sb);
                std::string filter = sb.toString();
                right = right && (filter == " hostid IN (7,8)" || filter == " hostid IN (7,8,9)");
                access->checkHostPermission(9, 3, View); // either answer, with the group borrowed
                if (!right)
                    wrong++;
                asked++;
            }
        });
    threads.emplace_back([&] {
        for (bool add = true; !done; add = !add) {
            HostGroupObject::Write G = HostGroupObject::getForWrite(3);
            ASSERT_TRUE(G);
            if (add)
                G->addHost(9, GroupedHostObject::Administration);
            else
                G->members.erase(9);
            G.reset();
        }
    });
    {
        marlo::Connection con = pool_->getConnectionOrException();
        for (int n = 0; n < Reloads; n++)
            EXPECT_TRUE(observable.notifyObservers(n % 2 ? "role change" : "hostgroup change", &con));
    }
    done = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong, 0) << "of " << asked << " rounds";
    EXPECT_GT(asked, 0);
    access.reset();
    CacheManager::free(cache);
}

// SQLite only: the shared database servers' tables belong to the db tests, which hold their lock.
INSTANTIATE_TEST_SUITE_P(SQLite, AccessManagerStress, ::testing::Values("sqlite"), marlo::test::dialectName);

} // namespace
