#pragma once
// Test support: the engine's process-wide services on a test database of one dialect, as start-up
// makes them for the background tasks: the host tables, the id sequence, the pool, the observable, the
// system messages, a scheduler, the write-behind queue (writes wait for drain()) and the loaded cache.
// The globals are cleared again at the end.
#include <memory>

#include "../../../vrel/test/support/Wait.hpp"
#include "EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "db/Sequence.hpp"
#include "notification/SystemMessages.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"

namespace corvan::test {

class EngineServicesTest : public EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, HostTables);
        Sequence::init(*pool_);
        Connection_Pool = pool_.get();
        observable_ = std::make_unique<vrel::Observable>();
        corvan::Observable = observable_.get();
        messages_ = std::make_unique<SystemMessages>();
        System_Messages = messages_.get();
        scheduler_ = std::make_unique<vrel::Scheduler>(2);
        corvan::Scheduler = scheduler_.get();
        queue_ = std::make_unique<vrel::OperationQueue>(3600, 100000);
        Operation_Queue = queue_.get();
        manager_ = std::make_unique<CacheManager>(*pool_, queue_.get());
    }

    /** Call first in a TearDown that stops tasks using these services. */
    void TearDown() override {
        if (queue_)
            drain();
        if (manager_)
            CacheManager::free(manager_);
        corvan::Scheduler = nullptr;
        scheduler_.reset();
        Operation_Queue = nullptr;
        queue_.reset();
        System_Messages = nullptr;
        messages_.reset();
        corvan::Observable = nullptr;
        observable_.reset();
        Connection_Pool = nullptr;
        if (db_)
            vrel::test::dropTables(db_, HostTables);
        EngineDatabaseTest::TearDown();
    }

    /** Runs the queued writes and what they queue in turn. */
    void drain() {
        for (int round = 0; round < 2; round++) {
            queue_->invoke();
            ASSERT_TRUE(waitUntil([this] { return queue_->size() == 0; }));
        }
    }

    std::unique_ptr<vrel::Observable> observable_;
    std::unique_ptr<SystemMessages> messages_;
    std::unique_ptr<vrel::Scheduler> scheduler_;
    std::unique_ptr<vrel::OperationQueue> queue_;
    std::unique_ptr<CacheManager> manager_;
};

} // namespace corvan::test
