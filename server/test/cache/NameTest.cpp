// Names on each dialect: ids by exact text, the first start's "vigil", a new name queued for writing
// once however often it is looked up, duplicate texts at load, the on-demand insert in the caller's
// transaction, the write behind racing an insert (settled by the database), and the write at unload.
// The cache manager's load and unload round trip runs here too.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../../../vrel/test/support/Wait.hpp"
#include "../../../vrel/test/support/Raises.hpp"
#include "../support/EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/name/Name.hpp"
#include "db/Sequence.hpp"
#include "marlo/SQLException.hpp"
#include "thread/OperationQueue.hpp"

using corvan::Name;

namespace {

class NameTest : public corvan::test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        queue_ = std::make_unique<vrel::OperationQueue>(3600, 1000); // runs only when the test says
    }

    void TearDown() override {
        if (queue_)
            drain(); // as at shut-down: the queue is drained before the names go
        if (loaded_)
            Name::onunload(db_);
        queue_.reset();
        EngineDatabaseTest::TearDown();
    }

    void load() {
        corvan::Sequence::init(*pool_);
        Name::onload(db_, *pool_, queue_.get());
        loaded_ = true;
    }

    /** Runs the queued writes behind and waits until they are done. */
    void drain() {
        queue_->invoke();
        ASSERT_TRUE(waitUntil([this] { return queue_->size() == 0; }));
    }

    long long rows(long long id) {
        return number(("SELECT COUNT(*) FROM name WHERE id=" + std::to_string(id) + ";").c_str());
    }

    std::unique_ptr<vrel::OperationQueue> queue_;
    bool loaded_ = false;
};

TEST_P(NameTest, FirstStartGivesVigilTheFirstId) {
    load();
    EXPECT_EQ(Name::id("vigil"), 1);
    EXPECT_STREQ(Name::string(1), "vigil");
    EXPECT_EQ(rows(1), 0);
    drain();
    EXPECT_EQ(rows(1), 1);
}

TEST_P(NameTest, IdsFollowTheExactText) {
    load();
    long long web = Name::id("Web");
    EXPECT_EQ(Name::id("Web"), web);
    long long lower = Name::id("web");
    EXPECT_NE(lower, web);
    EXPECT_STREQ(Name::string(web), "Web");
    EXPECT_STREQ(Name::string(lower), "web");
    EXPECT_EQ(Name::string(lower + 1000), nullptr);
    EXPECT_THROW(Name::id(nullptr), vrel::AssertException);
}

TEST_P(NameTest, ANewNameIsQueuedOnceAndNotAfterItsRowExists) {
    load();
    drain(); // "vigil"
    long long id = 0;
    for (int i = 0; i < 10; i++)
        id = Name::id("once");
    EXPECT_EQ(queue_->size(), 1);
    drain();
    EXPECT_EQ(rows(id), 1);
    Name::id("once");
    EXPECT_EQ(queue_->size(), 0);
}

// Threads that meet the same new names at once (the reports of many agents) agree on one id a name and
// queue its write once.
TEST_P(NameTest, NamesMetAtOnceGetOneIdEach) {
    load();
    drain(); // "vigil"
    constexpr int Threads = 8, Names = 200;
    std::vector<std::vector<long long>> seen(Threads, std::vector<long long>(Names));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < Names; i++) {
                int n = (i + t * 7) % Names; // each thread in its own order
                seen[t][n] = Name::id(("service-" + std::to_string(n)).c_str());
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    std::set<long long> ids;
    for (int n = 0; n < Names; n++) {
        for (int t = 1; t < Threads; t++)
            EXPECT_EQ(seen[t][n], seen[0][n]) << "service-" << n;
        EXPECT_STREQ(Name::string(seen[0][n]), ("service-" + std::to_string(n)).c_str());
        ids.insert(seen[0][n]);
    }
    EXPECT_EQ(ids.size(), size_t(Names));
    EXPECT_EQ(queue_->size(), Names);
}

TEST_P(NameTest, ATextStoredTwiceKeepsBothIds) {
    db_.execute("INSERT INTO name (id, name) VALUES (5, 'dup');");
    db_.execute("INSERT INTO name (id, name) VALUES (6, 'dup');");
    load();
    EXPECT_STREQ(Name::string(5), "dup");
    EXPECT_STREQ(Name::string(6), "dup");
    EXPECT_EQ(Name::id("dup"), 6);
    EXPECT_EQ(Name::id("vigil"), 7); // the sequence starts above the stored names
}

TEST_P(NameTest, SyncDatabaseInsertsInTheCallersTransaction) {
    load();
    long long id = Name::id("now");
    db_.beginTransaction();
    Name::syncDatabase(id, db_);
    db_.commit();
    EXPECT_EQ(rows(id), 1);
    ErrorCapture errors;
    drain(); // the queued write finds the row there and does nothing
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(rows(id), 1);
}

TEST_P(NameTest, AnInsertRaceIsSettledByTheDatabase) {
    load();
    long long id = Name::id("raced");
    // The on-demand insert of another thread got there first.
    db_.execute("INSERT INTO name (id, name) VALUES (%lld, 'raced');", id);
    ErrorCapture errors;
    drain();
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(rows(id), 1);
    Name::id("raced");
    EXPECT_EQ(queue_->size(), 0) << "the name counts as stored";
}

TEST_P(NameTest, ARowWithAnotherTextIsReportedAndTheNameStaysUnstored) {
    load();
    drain();
    long long id = Name::id("mine");
    db_.execute("INSERT INTO name (id, name) VALUES (%lld, 'theirs');", id);
    ErrorCapture errors;
    drain();
    EXPECT_TRUE(errors.contains("when storing Name 'mine' with id=" + std::to_string(id))) << errors.text();
    Name::id("mine");
    EXPECT_EQ(queue_->size(), 1) << "queued again by its next lookup";
}

TEST_P(NameTest, UnloadWritesWhatIsNotStored) {
    load();
    long long id = Name::id("late");
    Name::onunload(db_);
    loaded_ = false;
    EXPECT_EQ(rows(id), 1);
    EXPECT_EQ(rows(1), 1);
}

TEST_P(NameTest, CacheManagerLoadsAndWritesBackTheNames) {
    corvan::Sequence::init(*pool_);
    // No queue: the names reach the table only when the manager is freed.
    auto manager = std::make_unique<corvan::CacheManager>(*pool_, nullptr, corvan::EngineServices::cacheKinds());
    EXPECT_EQ(corvan::Cache_Manager, manager.get());
    EXPECT_EQ(Name::id("vigil"), 1);
    long long id = Name::id("written at free");
    for (int slot = 0; slot < corvan::CacheManager::Slots; slot++)
        EXPECT_EQ(manager->size(slot), 0u) << "placeholder loaders load nothing";
    corvan::CacheManager::free(manager);
    EXPECT_EQ(manager, nullptr);
    EXPECT_EQ(corvan::Cache_Manager, nullptr);
    EXPECT_EQ(rows(1), 1);
    EXPECT_EQ(rows(id), 1);
}

// A pool whose only connection is taken: every user of the database reports or raises its own text.
TEST_P(NameTest, WithoutAConnection) {
    marlo::ConnectionPool one(pool_->getURL());
    one.setInitialConnections(1);
    one.setMaxConnections(1);
    one.start();
    corvan::Sequence::init(*pool_);
    auto manager = std::make_unique<corvan::CacheManager>(one, queue_.get(), corvan::EngineServices::cacheKinds());
    long long id = Name::id("unsaved");
    {
        marlo::Connection taken = one.getConnectionOrException();
        ErrorCapture errors;
        drain();
        EXPECT_TRUE(errors.contains("Cannot sync the Name id " + std::to_string(id) +
                                    " from cache to the database -- connection not available\n"))
            << errors.text();
        EXPECT_EQ(rows(id), 0);
        Name::id("unsaved");
        EXPECT_EQ(queue_->size(), 1) << "queued again by its next lookup";
        queue_.reset(); // drained while the connection is still taken: the name stays unsaved
        EXPECT_TRUE(raises<marlo::SQLException>([&] { corvan::Sequence::init(one); },
                                                "Cannot initialize the sequence -- db connection not available"));
        EXPECT_TRUE(raises<marlo::SQLException>([&] { corvan::CacheManager again(one, nullptr, corvan::EngineServices::cacheKinds()); },
                                                "CacheManager: Cannot load data -- Connection not available"));
        EXPECT_TRUE(raises<marlo::SQLException>([&] { corvan::CacheManager::free(manager); },
                                                "CacheManager: Cannot unload data -- Connection not available"));
        EXPECT_EQ(manager, nullptr);
        EXPECT_EQ(corvan::Cache_Manager, nullptr);
    }
    loaded_ = true; // the names were not unloaded: TearDown writes them on its own connection
}

CORVAN_DIALECTS(NameTest);

} // namespace
