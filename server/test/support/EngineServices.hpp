#pragma once
// Test support: the engine's process-wide services on a test database of one dialect, as start-up
// makes them for the background tasks: the host tables, the id sequence, the pool, and the start-up
// stages up to the loaded cache (system messages, the write-behind queue whose writes wait for drain(),
// the observable, a scheduler). The globals are cleared again at the end.
#include <memory>

#include "../../../vrel/test/support/Wait.hpp"
#include "EngineDatabase.hpp"
#include "corvan/EngineServices.hpp"
#include "db/Sequence.hpp"
#include "services/Services.hpp"
#include "thread/OperationQueue.hpp"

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
        EngineServices::Options options;
        options.queueSeconds = 3600;
        options.queueOperations = 100000;
        options.schedulerThreads = 2;
        options.upTo = EngineServices::Stage::Cache;
        services_ = std::make_unique<EngineServices>(*pool_, options);
        services_->start();
    }

    /** Call first in a TearDown that stops tasks using these services. */
    void TearDown() override {
        if (services_) {
            drain();
            services_->shutDown();
            services_.reset();
        }
        Connection_Pool = nullptr;
        if (db_)
            vrel::test::dropTables(db_, HostTables);
        EngineDatabaseTest::TearDown();
    }

    /** Runs the queued writes and what they queue in turn. */
    void drain() {
        vrel::OperationQueue &queue = services_->queue();
        for (int round = 0; round < 2; round++) {
            queue.invoke();
            ASSERT_TRUE(waitUntil([&queue] { return queue.size() == 0; }));
        }
    }

    std::unique_ptr<EngineServices> services_;
};

} // namespace corvan::test
