// Host groups on each dialect: the write behind (one queued write for two saves, new memberships
// inserted, removed ones deleted), the load after a restart, renames in the name index (letter case
// aside), the origins of memberships, the deletion with only the role and rule rows that named nothing
// else, a failed deletion that puts the group back and raises, and the host's group membership test.
#include <gtest/gtest.h>

#include <string>

#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../../../vrel/test/support/Raises.hpp"
#include "../../../vrel/test/support/Wait.hpp"
#include "../support/EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/name/Name.hpp"
#include "db/Sequence.hpp"
#include "marlo/SQLException.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Bit.hpp"

using namespace corvan;

namespace {

constexpr int Admin = GroupedHostObject::Administration;
constexpr int Report = GroupedHostObject::Report;
constexpr int Any = GroupedHostObject::Any;

class HostGroupTest : public test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, test::HostTables);
        Sequence::init(*pool_);
        observable_ = std::make_unique<vrel::Observable>();
        corvan::Observable = observable_.get();
        observable_->addObserver(this, "hostgroup change", [](void *test, void *data) {
            static_cast<HostGroupTest *>(test)->changes_++;
            EXPECT_NE(data, nullptr) << "the open connection";
        });
        queue_ = std::make_unique<vrel::OperationQueue>(3600, 1000);
        manager_ = std::make_unique<CacheManager>(*pool_, queue_.get());
    }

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

    void drain() {
        queue_->invoke();
        ASSERT_TRUE(waitUntil([this] { return queue_->size() == 0; }));
    }

    /** Shut-down and start-up: every group written back, then loaded again. */
    void restart() {
        drain();
        CacheManager::free(manager_);
        manager_ = std::make_unique<CacheManager>(*pool_, queue_.get());
    }

    /** A new group with the members (host id, origin), saved; its id. */
    long long newGroup(const char *name, std::initializer_list<std::pair<long long, int>> members = {}) {
        auto *G = new HostGroupObject();
        G->id = Sequence::next();
        G->nameid = Name::id(name);
        for (auto [host, origin] : members)
            EXPECT_TRUE(G->addHost(host, origin));
        long long id = G->id;
        HostGroupObject::save(&G);
        EXPECT_EQ(G, nullptr);
        return id;
    }

    int flags(long long id) {
        HostGroupObject *G = HostGroupObject::getForRead(id);
        if (!G)
            return -1;
        int f = G->flags;
        HostGroupObject::returnHostGroup(&G);
        return f;
    }

    long long count(const std::string &sql) { return number(("SELECT COUNT(*) FROM " + sql + ";").c_str()); }

    std::unique_ptr<vrel::Observable> observable_;
    std::unique_ptr<vrel::OperationQueue> queue_;
    std::unique_ptr<CacheManager> manager_;
    int changes_ = 0;
};

TEST_P(HostGroupTest, SavedBehindLoadedBackAndRenamed) {
    long long id = newGroup("Production", {{101, Admin}, {102, Report}});
    EXPECT_TRUE(HostGroupObject::hasName("Production")) << "visible at once";
    EXPECT_TRUE(HostGroupObject::hasName("PRODUCTION")) << "one group whatever the letter case";
    EXPECT_EQ(HostGroupObject::idOf("production"), id);
    EXPECT_TRUE(HostGroupObject::hasHost(id, 101));
    int queued = queue_->size(); // the group's write and its names'
    HostGroupObject *G = HostGroupObject::getForWrite(id);
    HostGroupObject::save(&G); // a second save before the write
    EXPECT_EQ(queue_->size(), queued) << "one queued write per group";
    EXPECT_EQ(count("hostgroup"), 0) << "nothing written on the caller's thread";

    drain();
    EXPECT_EQ(flags(id), HostGroupObject::Stored);
    EXPECT_EQ(count("hostgroup WHERE id=" + std::to_string(id) + " AND nameid=" + std::to_string(Name::id("Production"))), 1);
    EXPECT_EQ(count("groupedhost WHERE hostid=101 AND origin=0"), 1);
    EXPECT_EQ(count("groupedhost WHERE hostid=102 AND origin=1"), 1);
    EXPECT_EQ(count("name WHERE name='Production'"), 1) << "the name is written with the group";

    restart();
    EXPECT_EQ(HostGroupObject::number(), 1);
    G = HostGroupObject::getForWrite(id);
    ASSERT_NE(G, nullptr);
    EXPECT_EQ(G->flags, HostGroupObject::Stored);
    ASSERT_EQ(G->members.size(), 2u);
    EXPECT_EQ(G->members.at(102)->origin, Report);
    EXPECT_EQ(G->members.at(102)->flags, GroupedHostObject::Stored);
    G->nameid = Name::id("Staging");
    HostGroupObject::update(&G);
    EXPECT_FALSE(HostGroupObject::hasName("Production")) << "the old name leaves the index";
    EXPECT_TRUE(HostGroupObject::hasName("Staging"));
    drain();
    EXPECT_EQ(count("hostgroup WHERE nameid=" + std::to_string(Name::id("Staging"))), 1);

    // A group never loaded from the database has none of its rows there until its write.
    long long empty = newGroup("Empty");
    restart();
    EXPECT_EQ(count("hostgroup WHERE id=" + std::to_string(empty)), 1);
    EXPECT_EQ(HostGroupObject::number(), 2) << "a group without members loads too";
}

// removeHost by who made the membership and who asks: a report never removes what the administration
// added; Any removes either.
TEST_P(HostGroupTest, RemovalByOrigin) {
    struct Case {
        int member, remover;
        bool removed;
    } cases[] = {{Admin, Admin, true}, {Admin, Report, false}, {Admin, Any, true},
                 {Report, Report, true}, {Report, Admin, false}, {Report, Any, true}};
    long long id = newGroup("Origins");
    HostGroupObject *G = HostGroupObject::getForWrite(id);
    long long host = 500;
    for (const Case &c : cases) {
        SCOPED_TRACE("member origin " + std::to_string(c.member) + ", removed with " + std::to_string(c.remover));
        G->addHost(++host, c.member);
        EXPECT_EQ(G->removeHost(host, c.remover), c.removed);
        EXPECT_EQ((G->members.at(host)->flags & GroupedHostObject::Removed) != 0, c.removed);
    }
    EXPECT_FALSE(G->removeHost(9999, Any)) << "no such member";
    G->scheduleSync();
    HostGroupObject::returnHostGroup(&G);
    drain();
    EXPECT_EQ(count("groupedhost WHERE groupid=" + std::to_string(id)), 2) << "only the members kept are written";
}

TEST_P(HostGroupTest, RemovedMembersRevivedOrDeletedAtTheNextWrite) {
    long long id = newGroup("Web", {{1, Admin}, {2, Admin}});
    drain();
    HostGroupObject *G = HostGroupObject::getForWrite(id);
    EXPECT_TRUE(G->removeHost(1, Any));
    EXPECT_TRUE(G->removeHost(2, Any));
    EXPECT_FALSE(G->addHost(1, Report)) << "a removed member not yet written is revived";
    EXPECT_EQ(G->members.at(1)->origin, Admin) << "and keeps its origin";
    EXPECT_EQ(G->members.at(1)->flags, GroupedHostObject::Stored);
    HostGroupObject::returnHostGroup(&G);
    EXPECT_TRUE(HostGroupObject::hasHost(id, 2)) << "a removal not yet written still counts";
    G = HostGroupObject::getForWrite(id);
    G->scheduleSync();
    G->scheduleSync();
    HostGroupObject::returnHostGroup(&G);
    EXPECT_EQ(queue_->size(), 1) << "one queued write per group";
    drain();
    EXPECT_FALSE(HostGroupObject::hasHost(id, 2));
    EXPECT_EQ(count("groupedhost WHERE groupid=" + std::to_string(id)), 1);

    G = HostGroupObject::getForWrite(id);
    G->removeHost(1, Admin);
    G->scheduleSync();
    HostGroupObject::returnHostGroup(&G);
    drain();
    EXPECT_EQ(count("groupedhost WHERE groupid=" + std::to_string(id)), 0);
    EXPECT_EQ(count("hostgroup WHERE id=" + std::to_string(id)), 1) << "a group without members keeps its row";
}

TEST_P(HostGroupTest, MembershipOfAHostInAnyOfTheGroups) {
    long long a = newGroup("A", {{7, Report}});
    long long b = newGroup("B", {{8, Admin}});
    vrel::Bit both, onlyB, none;
    both.put(a);
    both.put(b);
    onlyB.put(b);
    onlyB.put(424242); // not cached: not a member
    EXPECT_TRUE(HostObject::isHostGroupMember(7, both));
    EXPECT_TRUE(HostObject::isHostGroupMember(8, onlyB));
    EXPECT_FALSE(HostObject::isHostGroupMember(7, onlyB));
    EXPECT_FALSE(HostObject::isHostGroupMember(7, none));
}

TEST_P(HostGroupTest, DeleteTakesOnlyTheRoleAndRuleRowsItEmptied) {
    long long fresh = newGroup("Fresh");
    HostGroupObject::remove(fresh);
    EXPECT_FALSE(HostGroupObject::hasName("Fresh"));
    EXPECT_EQ(changes_, 0) << "a group never written goes without SQL";
    drain();
    EXPECT_EQ(count("hostgroup"), 0) << "and its queued write finds nothing";

    long long id = newGroup("Doomed", {{1, Admin}});
    long long other = newGroup("Other");
    drain();
    std::string g = std::to_string(id), o = std::to_string(other);
    // Role 1: one row naming only this group (goes with it). Role 2: its row also names the other group
    // (stays, that group still selected). Rule 10: one row naming this group (goes). Rule 11: no rows,
    // an "always" rule (stays). Rule 12: a row naming a host besides (stays).
    db_.execute("INSERT INTO roles (id, role) VALUES (1, 'only'), (2, 'shared');");
    db_.execute("INSERT INTO rolerow (id, roleid) VALUES (21, 1), (22, 2);");
    db_.execute("INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (21, %s), (22, %s), (22, %s);", g.c_str(),
                g.c_str(), o.c_str());
    db_.execute("INSERT INTO rolerowpermission (rolerowid, permission) VALUES (21, 1), (22, 2);");
    db_.execute("INSERT INTO rule (id, operator) VALUES (10, 0), (11, 1), (12, 0);");
    db_.execute("INSERT INTO rulerow (id, ruleid) VALUES (31, 10), (32, 12);");
    db_.execute("INSERT INTO rulerowhostgroup (rulerowid, hostgroupid) VALUES (31, %s), (32, %s);", g.c_str(), g.c_str());
    db_.execute("INSERT INTO rulerowhost (rulerowid, hostid) VALUES (32, 5);");

    HostGroupObject::remove(id);
    EXPECT_EQ(changes_, 1);
    EXPECT_EQ(HostGroupObject::getForRead(id), nullptr);
    EXPECT_EQ(count("hostgroup WHERE id=" + g), 0);
    EXPECT_EQ(count("groupedhost WHERE groupid=" + g), 1) << "memberships of a deleted group stay";
    EXPECT_EQ(count("roles"), 1);
    EXPECT_EQ(count("roles WHERE id=2"), 1);
    EXPECT_EQ(count("rolerow"), 1);
    EXPECT_EQ(count("rolerowpermission"), 1);
    EXPECT_EQ(count("rolerowhostgroup"), 1) << "the other group's entry";
    EXPECT_EQ(count("rule"), 2);
    EXPECT_EQ(count("rule WHERE id=11"), 1) << "a rule without rows that this deletion did not empty stays";
    EXPECT_EQ(count("rulerow WHERE id=32"), 1);
    EXPECT_EQ(count("rulerowhostgroup"), 0);

    std::string missing = "Hostgroup not found (id=" + g + ")";
    EXPECT_TRUE(raises<vrel::ServletException>([&] { HostGroupObject::remove(id); }, missing.c_str()));
}

TEST_P(HostGroupTest, FailedDeleteRaisesAndPutsTheGroupBack) {
    long long id = newGroup("Kept", {{3, Admin}});
    drain();
    db_.execute("DROP TABLE rulerowhostgroup;");
    ErrorCapture errors;
    EXPECT_NE(raised<marlo::SQLException>([&] { HostGroupObject::remove(id); }), "(nothing raised)");
    EXPECT_TRUE(errors.contains("HostGroup: delete from the database failed (hostgroupid=" + std::to_string(id)));
    EXPECT_TRUE(HostGroupObject::hasName("Kept"));
    EXPECT_TRUE(HostGroupObject::hasHost(id, 3));
    EXPECT_EQ(count("hostgroup"), 1) << "rolled back";
    EXPECT_EQ(changes_, 0);
}

// Two groups of an existing database whose names differ only in letter case: both stay reachable by
// id and are written back at shut-down, the pair is logged once at load, and the name finds the other
// one when the group it found is deleted.
TEST_P(HostGroupTest, GroupsWhoseNamesDifferOnlyInLetterCase) {
    long long first = newGroup("Web", {{1, Admin}});
    drain();
    long long nameid = Sequence::next(), second = Sequence::next();
    db_.execute("INSERT INTO name (id, name) VALUES (%lld, 'web');", nameid);
    db_.execute("INSERT INTO hostgroup (id, nameid) VALUES (%lld, %lld);", second, nameid);
    db_.execute("INSERT INTO groupedhost (groupid, hostid, origin) VALUES (%lld, 2, %d);", second, Admin);
    std::string log;
    {
        ErrorCapture errors;
        restart();
        log = errors.text();
    }
    EXPECT_TRUE(HostGroupObject::hasHost(first, 1));
    EXPECT_TRUE(HostGroupObject::hasHost(second, 2));
    std::string pair = "'Web' (id=" + std::to_string(first) + ") and 'web' (id=" + std::to_string(second) + ")";
    size_t at = log.find(pair);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(pair, at + 1), std::string::npos) << "once: " << log;
    EXPECT_EQ(HostGroupObject::idOf("WEB"), first) << "the name finds the group loaded first";

    // Changes of both reach the database at shut-down (no write queued for them before).
    for (long long id : {first, second}) {
        HostGroupObject *G = HostGroupObject::getForWrite(id);
        ASSERT_NE(G, nullptr);
        EXPECT_TRUE(G->addHost(3, Admin));
        HostGroupObject::returnHostGroup(&G);
    }
    restart();
    EXPECT_EQ(count("groupedhost WHERE hostid=3 AND groupid IN (" + std::to_string(first) + ", " + std::to_string(second) + ")"),
              2);

    HostGroupObject::remove(first);
    EXPECT_EQ(HostGroupObject::idOf("web"), second) << "the other group takes the name";
}

CORVAN_DIALECTS(HostGroupTest);

} // namespace
