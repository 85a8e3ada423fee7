// Events on the write-behind whose host's write is still pending, on each dialect: a host marked write
// queued whose write is not in the queue (what a report met when it took the host in the moment between
// the mark and the queueing) has its new service written before the event, which is stored; and an event
// that cannot be stored (its service unknown, its host gone) is logged with its host and text, a flood of
// them counted rather than logged one by one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../support/EngineServices.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "db/Sequence.hpp"
#include "events/Event.hpp"

using namespace corvan;

namespace {

class PendingHostWriteTest : public test::EngineServicesTest {
protected:
    void SetUp() override {
        EngineServicesTest::SetUp();
        if (!IsSkipped())
            vrel::test::makeTables(db_, dialect_, {"eventfilter"});
    }

    void TearDown() override {
        if (db_)
            vrel::test::dropTables(db_, {"eventfilter"});
        EngineServicesTest::TearDown();
    }

    /** A stored host with the service "web". */
    long long host(const char *name) {
        auto H = std::make_unique<HostObject>(Sequence::next());
        H->vigilid = std::string("agent-") + name;
        H->nameid = Name::id(name);
        H->addService(Name::id("web"));
        long long id = H->id;
        HostObject::save(std::move(H));
        drain();
        return id;
    }

    /** A failure event of the host's service, queued. */
    void event(long long hostid, const char *service, const std::string &message) {
        Event::save(std::make_unique<Event>(Event{.collectedsec = 1700000000,
                                                  .message = message,
                                                  .hostid = hostid,
                                                  .host_nameid = Name::id("pending"),
                                                  .service_nameid = Name::id(service),
                                                  .servicetype = ServiceType_Process,
                                                  .state = EventState_Failed,
                                                  .event = EventKind_Data,
                                                  .action = Action_Alert}));
    }

    long long count(const std::string &where) { return number(("SELECT COUNT(*) FROM " + where + ";").c_str()); }

    int flags(long long id) {
        HostObject::Read H = HostObject::getForRead(id);
        return H ? H->flags : -1;
    }
};

// The host's new service is not stored and the host is marked write queued, with no write in the queue:
// the event's save writes the host first, stores the event, and leaves the host free for its next write.
TEST_P(PendingHostWriteTest, EventOfAHostWhoseWriteIsPendingIsStoredAfterTheHost) {
    long long id = host("pending");
    {
        HostObject::Write H = HostObject::getForWrite(id);
        ASSERT_TRUE(H);
        H->addService(Name::id("db"));
        H->flags |= HostObject::WriteQueued;
    }
    ErrorCapture errors;
    event(id, "db", "db is not running");
    drain();
    EXPECT_EQ(count("event WHERE hostid=" + std::to_string(id) + " AND message='db is not running'"), 1)
        << errors.text();
    EXPECT_EQ(count("service WHERE hostid=" + std::to_string(id)), 3) << "web, db and the agent's own";
    EXPECT_EQ(flags(id) & HostObject::WriteQueued, 0) << "the host's next change queues its write";
    EXPECT_FALSE(errors.contains("dropped")) << errors.text();
}

// An event that cannot be stored is not dropped without a word: its host and text are logged.
TEST_P(PendingHostWriteTest, EventThatCannotBeStoredIsLogged) {
    long long id = host("pending");
    struct Case {
        const char *what;
        long long hostid;
        const char *service;
    } cases[] = {{"a service the host does not have", id, "mail"}, {"a host that is gone", id + 1000, "web"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ErrorCapture errors;
        event(c.hostid, c.service, std::string("lost: ") + c.what);
        drain();
        EXPECT_EQ(count(std::string("event WHERE message='lost: ") + c.what + "'"), 0);
        EXPECT_TRUE(errors.contains("Event: dropped")) << errors.text();
        EXPECT_TRUE(errors.contains("hostid=" + std::to_string(c.hostid))) << errors.text();
        EXPECT_TRUE(errors.contains("host='pending'")) << errors.text();
        EXPECT_TRUE(errors.contains(std::string("message='lost: ") + c.what + "'")) << errors.text();
    }
}

// Many such events in a minute: the first are logged one by one, the rest only counted, so the log
// does not grow with the flood.
TEST_P(PendingHostWriteTest, ManyEventsThatCannotBeStoredAreCounted) {
    long long id = host("pending");
    ErrorCapture errors;
    constexpr int Events = 200;
    for (int n = 0; n < Events; n++)
        event(id, "mail", "flood " + std::to_string(n));
    drain();
    EXPECT_EQ(count("event WHERE message LIKE 'flood %'"), 0);
    std::string text = errors.text();
    size_t lines = 0;
    for (size_t at = text.find("Event: dropped"); at != std::string::npos; at = text.find("Event: dropped", at + 1))
        lines++;
    EXPECT_GE(lines, 1u) << text;
    EXPECT_LE(lines, 20u) << text;
}

CORVAN_DIALECTS(PendingHostWriteTest);

} // namespace
