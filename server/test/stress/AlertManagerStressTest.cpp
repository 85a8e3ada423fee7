// The alert manager under load, built and run under the thread sanitizer too: producers make and hand
// over mail messages, a reader lists the deferred ones and their errors, and two threads replace the
// mail and XMPP clients over and over, as the mail and XMPP server administration will on each change.
// The mail server refuses every connection, so every pass fails and writes its error while the list
// reads it. A client read while it is replaced, a thread joined twice or a lock taken in the wrong
// order shows as a sanitizer report, a crash or a hang that the watchdog ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/Clients.hpp"
#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../../../vrel/test/support/Watchdog.hpp"
#include "../support/EngineDatabase.hpp"
#include "../support/Printed.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "notification/AlertManager.hpp"
#include "services/Services.hpp"

using namespace corvan;

namespace {

constexpr int Producers = 3;
constexpr int Replacements = 60; // by each of the two replacing threads

class AlertManagerStress : public test::EngineDatabaseTest {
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
    void TearDown() override {
        Connection_Pool = nullptr;
        if (db_)
            vrel::test::dropTables(db_, QueueTables);
        EngineDatabaseTest::TearDown();
    }
};

TEST_P(AlertManagerStress, ClientsReplacedWhileMessagesAreMadeAndListed) {
    Watchdog watchdog("the alert manager stress run", std::chrono::seconds(240));
    // Passes every second; a failed message waits 1 s; at most 40 wait.
    db_.execute("INSERT INTO messagequeue (flush, maxmsgsize, maxmsgevents, deferredsize, retry, minbackoff, maxbackoff) "
                "VALUES (1, 1048576, 200, 40, -1, 1, 0);");
    db_.execute("INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) "
                "VALUES (%lld, 'localhost', %d, '', '', 0, 1);",
                Sequence::next(), vrel::test::freePort());
    ErrorCapture errors; // every pass logs its refused connection
    auto manager = std::make_unique<AlertManager>();

    std::atomic<bool> done{false};
    std::atomic<long> made{0}, listed{0}, refused{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < Producers; p++)
        threads.emplace_back([&, p] {
            for (int n = 0; !done; n++) {
                try {
                    Message &m = manager->createMessage(0);
                    m.setFromAddress("corvan@monitor.example");
                    m.setSubject(("producer " + std::to_string(p) + " message " + std::to_string(n)).c_str());
                    m.setBody("Disk full\n");
                    m.addRecipient("ops@example.org");
                    if (n % 7 == 0)
                        m.delete_();
                    else
                        manager->add(m);
                    made++;
                } catch (const vrel::IOException &) {
                    refused++; // never while a mail server is configured
                }
                if (n % 16 == 0)
                    manager->wakeup();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    threads.emplace_back([&] {
        while (!done) {
            std::string json = test::printed([&](vrel::OutputStream &out) { manager->list(out); });
            if (json.rfind("{\"records\":[", 0) == 0)
                listed++;
            manager->flush();
        }
    });
    std::vector<std::thread> replacers;
    for (int type = 0; type < 2; type++)
        replacers.emplace_back([&, type] {
            marlo::Connection con = pool_->getConnectionOrException();
            for (int r = 0; r < Replacements; r++)
                manager->replaceClient(r % 2 ? type : 1 - type, con);
        });
    for (std::thread &t : replacers)
        t.join();
    done = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_GT(made.load(), 0);
    EXPECT_GT(listed.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    // The transmit thread still runs after the last replacement: a pass comes and ends.
    unsigned long before = manager->getPasses();
    manager->wakeup();
    EXPECT_TRUE(manager->waitForPass(before, 60000));
    manager.reset();
}

CORVAN_DIALECTS(AlertManagerStress);

} // namespace
