#pragma once
// Test support: the engine's tables with the alert manager's queue tables beside them, the id sequence
// and the global pool set, as the alert manager reads them at creation and writes them at its end.
#include <vector>

#include "EngineDatabase.hpp"
#include "services/Services.hpp"

namespace corvan::test {

class AlertQueueDatabaseTest : public EngineDatabaseTest {
protected:
    static inline const std::vector<const char *> QueueTables = {"messagerecipients", "messagequeue"};

    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, QueueTables);
        Sequence::init(*pool_);
        Connection_Pool = pool_.get();
    }
    /** Call last, once the alert manager is gone. */
    void TearDown() override {
        Connection_Pool = nullptr;
        if (db_)
            vrel::test::dropTables(db_, QueueTables);
        EngineDatabaseTest::TearDown();
    }
};

} // namespace corvan::test
