// The background tasks on each dialect: the heartbeat watch (failure after poll x skew, none within one
// limit after the start, recovery, inactive hosts left alone, an odd poll), the events cleaner (old
// events deleted in batches with the hosts' and services' counters lowered, the keep range switched on
// and off), and the duplicate-agent detector (a host that went back to an address is warned about, with
// its texts escaped, and the warning goes when it is quiet).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../vrel/test/support/Wait.hpp"
#include "../support/CorvanHome.hpp"
#include "../support/EngineServices.hpp"
#include "../support/Printed.hpp"
#include "cache/CacheManager.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "cron/DuplicateVigilDetectorTask.hpp"
#include "cron/HeartbeatTask.hpp"
#include "cron/PurgeEventsTask.hpp"
#include "db/Sequence.hpp"
#include "notification/SystemMessages.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"
#include "util/Time.hpp"

using namespace corvan;

namespace {

constexpr long long Day = 86400;
constexpr int Failed = EventState_Failed, Succeeded = EventState_Succeeded;

class BackgroundTasksTest : public test::EngineServicesTest {
protected:
    void SetUp() override {
        EngineServicesTest::SetUp();
        if (!IsSkipped())
            db_.execute("UPDATE corvan SET skew=3, purgeevents=0;");
    }

    void TearDown() override {
        PurgeEventsTask::destroy();
        HeartbeatTask::destroy();
        DuplicateVigilDetectorTask::destroy();
        EngineServicesTest::TearDown();
    }

    /** The task's settings read, its scheduled ticks stopped: a tick at the clock's time between the
     *  test's own checks at other times would recover the hosts those checks failed. */
    void initHeartbeat() {
        HeartbeatTask::init();
        HeartbeatTask::destroy();
    }

    /** A saved host; its agent service is stored with it. */
    long long host(const char *name, int poll, int serviceskew, long long servicemodified, int status = HostStatus_Active,
                   int heartbeat = 1) {
        auto H = std::make_unique<HostObject>(Sequence::next());
        H->vigilid = std::string("agent-") + name;
        H->nameid = Name::id(name);
        H->poll = poll;
        H->serviceskew = serviceskew;
        H->servicemodified = servicemodified;
        H->status = status;
        H->statusheartbeat = heartbeat;
        long long id = H->id;
        HostObject::save(std::move(H));
        drain();
        return id;
    }

    int heartbeat(long long id) {
        HostObject::Read H = HostObject::getForRead(id);
        return H ? H->statusheartbeat : -1;
    }

    long long count(const std::string &where) { return number(("SELECT COUNT(*) FROM " + where + ";").c_str()); }

    std::string heartbeatEvents(long long id, int state, int active) {
        return "event WHERE hostid=" + std::to_string(id) + " AND event=" + std::to_string(EventKind_VigilHeartbeat) +
               " AND state=" + std::to_string(state) + " AND active=" + std::to_string(active);
    }
};

TEST_P(BackgroundTasksTest, HeartbeatFailsAfterPollTimesSkewAndRecovers) {
    initHeartbeat();
    EXPECT_EQ(HeartbeatTask::getDefaultSkew(), 3) << "read before the first tick";
    int64_t now = vrel::Time::now();
    long long silent = host("silent", 60, -1, now - 181);
    long long recent = host("recent", 60, -1, now - 170);
    long long inactive = host("inactive", 60, -1, now - 1000, HostStatus_Inactive);
    long long ignored = host("ignored", 60, -1, now - 1000, HostStatus_Ignored);
    long long oddPoll = host("oddpoll", 0, 2, now - 10); // poll 0 counts as 1: limit 2 s

    HeartbeatTask::check(now);
    drain();
    EXPECT_EQ(count("event"), 0) << "no failure within one limit after the server started";

    // Later than one limit after the start.
    int64_t later = now + 200;
    HeartbeatTask::check(later);
    drain();
    EXPECT_EQ(count(heartbeatEvents(silent, Failed, 1)), 1) << "silent for more than 60 x 3 s";
    EXPECT_EQ(heartbeat(silent), 0);
    EXPECT_EQ(count(heartbeatEvents(recent, Failed, 1)), 1) << "370 s old at the later tick";
    EXPECT_EQ(count(heartbeatEvents(oddPoll, Failed, 1)), 1);
    for (long long quiet : {inactive, ignored}) {
        EXPECT_EQ(count("event WHERE hostid=" + std::to_string(quiet)), 0) << "only active hosts are watched";
        EXPECT_EQ(heartbeat(quiet), 1);
    }
    EXPECT_EQ(count("event WHERE message LIKE 'No report from Vigil: the network, the host or Vigil is down. Last report was %'"), 3);

    // The silent host reports again.
    HostObject::Write H = HostObject::getForWrite(silent);
    H->servicemodified = later;
    H.reset();
    HeartbeatTask::check(later + 5);
    drain();
    EXPECT_EQ(heartbeat(silent), 1);
    EXPECT_EQ(count(heartbeatEvents(silent, Succeeded, 0)), 1) << "the recovery event is stored inactive";
    EXPECT_EQ(count(heartbeatEvents(silent, Failed, 1)), 0) << "and ends the failure";
    EXPECT_EQ(count("event WHERE hostid=" + std::to_string(silent) + " AND message='Vigil status report received successfully'"), 1);

    // A heartbeat flag restored while the failure event stays active: the next tick clears the event.
    H = HostObject::getForWrite(recent);
    H->statusheartbeat = 1;
    H->servicemodified = later + 10;
    H.reset();
    HeartbeatTask::check(later + 10);
    drain();
    EXPECT_EQ(count(heartbeatEvents(recent, Failed, 1)), 0);
    EXPECT_EQ(count(heartbeatEvents(recent, Succeeded, 0)), 1);
}

TEST_P(BackgroundTasksTest, DefaultSkewIsStoredAndCounts) {
    initHeartbeat();
    HeartbeatTask::setDefaultSkew(5);
    EXPECT_EQ(number("SELECT skew FROM corvan;"), 5);
    EXPECT_EQ(HeartbeatTask::getDefaultSkew(), 5);
    int64_t now = vrel::Time::now() + 1000;
    long long within = host("within", 60, -1, now - 290);
    long long beyond = host("beyond", 60, -1, now - 310);
    long long own = host("own", 60, 1, now - 70); // its own skew wins over the default
    HeartbeatTask::check(now);
    drain();
    EXPECT_EQ(count(heartbeatEvents(within, Failed, 1)), 0);
    EXPECT_EQ(count(heartbeatEvents(beyond, Failed, 1)), 1);
    EXPECT_EQ(count(heartbeatEvents(own, Failed, 1)), 1);
}

class PurgeTest : public BackgroundTasksTest {
protected:
    /** n events of the host's service, collected days ago. */
    void events(long long hostid, const char *service, int n, long long daysAgo) {
        long long collected = vrel::Time::now() - daysAgo * Day;
        long long nameid = Name::id(service);
        // Ids of their own: a sequence raise inside this transaction would wait for it on SQLite.
        db_.beginTransaction();
        for (int i = 0; i < n; i++)
            db_.execute("INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, "
                        "servicetype, event, state, action, message, active) VALUES (%lld, %lld, 0, %lld, 0, %lld, %d, %d, "
                        "%d, %d, 'old', 0);",
                        ++eventId_, hostid, collected, nameid, ServiceType_Filesystem, EventKind_Checksum,
                        EventState_Failed, Action_Alert);
        db_.commit();
    }

    /** The host's and its service's event counters. */
    std::pair<int, int> counters(long long id, const char *service) {
        HostObject::Read H = HostObject::getForRead(id);
        std::pair<int, int> c{-1, -1};
        if (H) {
            ServiceObject *S = H->getServiceByNameId(Name::id(service));
            c = {H->events, S ? S->events : -1};
        }
        return c;
    }

    void setCounters(long long id, const char *service, int hostEvents, int serviceEvents) {
        HostObject::Write H = HostObject::getForWrite(id);
        H->events = hostEvents;
        if (!H->getServiceByNameId(Name::id(service)))
            H->addService(Name::id(service));
        H->getServiceByNameId(Name::id(service))->events = serviceEvents;
    }

    long long eventId_ = 1LL << 40;
};

TEST_P(PurgeTest, OldEventsGoInBatchesAndCountersFollow) {
    long long a = host("a", 60, -1, 0);
    long long b = host("b", 60, -1, 0);
    // More than one batch of old events for a, recent ones that stay, and events of a host that is gone.
    int old = dialect_ == "sqlite" ? 12001 : 5003;
    events(a, "vigil", old, 40);
    events(a, "vigil", 3, 1);
    events(b, "disk", 7, 100);
    events(b, "vigil", 2, 100);
    events(999999, "vigil", 4, 100);
    setCounters(a, "vigil", old + 3, old + 3);
    setCounters(b, "disk", 9, 7);
    setCounters(b, "vigil", 9, 2);

    long long deleted = PurgeEventsTask::purge(vrel::Time::now() - 31 * Day);
    drain();
    EXPECT_EQ(deleted, old + 7 + 2 + 4) << "the events of a deleted host count in the total";
    EXPECT_EQ(count("event"), 3);
    EXPECT_EQ(counters(a, "vigil"), std::make_pair(3, 3));
    EXPECT_EQ(counters(b, "disk"), std::make_pair(0, 0));
    EXPECT_EQ(counters(b, "vigil").second, 0);
}

TEST_P(PurgeTest, KeepRangeStartsRestartsAndStopsTheTask) {
    PurgeEventsTask::init();
    EXPECT_EQ(PurgeEventsTask::get(), PurgeEventsTask::Range_All) << "purgeevents 0 keeps every event";
    long long a = host("a", 60, -1, 0);
    events(a, "vigil", 5, 40);
    events(a, "vigil", 5, 100);
    events(a, "vigil", 5, 1);

    PurgeEventsTask::set(6); // 93 days
    EXPECT_EQ(number("SELECT purgeevents FROM corvan;"), 6);
    EXPECT_TRUE(waitUntil([&] { return count("event") == 10; }, 10)) << "one second after the change";
    PurgeEventsTask::set(5); // 31 days
    EXPECT_TRUE(waitUntil([&] { return count("event") == 5; }, 10));
    PurgeEventsTask::set(10);
    EXPECT_EQ(PurgeEventsTask::get(), 10);
    EXPECT_EQ(number("SELECT purgeevents FROM corvan;"), 10);
    PurgeEventsTask::set(42);
    EXPECT_EQ(PurgeEventsTask::get(), 10) << "an unknown code keeps every event";
}

TEST_P(BackgroundTasksTest, DuplicateAgentIsWarnedAboutUntilQuiet) {
    int64_t now = vrel::Time::now();
    long long cloned = host("<b>cloned</b>", 60, -1, 0);
    long long moved = host("moved", 60, -1, 0);
    // Address statistics of each host's agent service, and the logged addresses.
    long long statisticsId = 1000;
    auto logAddresses = [&](long long hostid, std::initializer_list<const char *> addresses, int64_t at) {
        long long serviceId = number(("SELECT id FROM service WHERE hostid=" + std::to_string(hostid) + ";").c_str());
        long long sid = ++statisticsId;
        db_.execute("INSERT INTO statistics (id, serviceid, type) VALUES (%lld, %lld, %d);", sid, serviceId,
                    StatisticsType_IPAddressChange);
        for (const char *address : addresses)
            db_.execute("INSERT INTO statistics_string (statisticsid, collectedsec, value) VALUES (%lld, %lld, '%s');", sid,
                        (long long)at++, address);
    };
    logAddresses(cloned, {"10.0.0.1", "10.0.0.2<script>", "10.0.0.1"}, now - 100);
    logAddresses(moved, {"10.0.0.7", "10.0.0.8"}, now - 100);

    DuplicateVigilDetectorTask::check(now);
    EXPECT_EQ(System_Messages->has(cloned), now);
    EXPECT_EQ(System_Messages->has(moved), 0) << "moving once is no duplicate";
    std::string listing = test::replaced(test::printed([](vrel::OutputStream &out) { System_Messages->json(out); }), "\\/", "/");
    EXPECT_NE(listing.find("&lt;b&gt;cloned&lt;/b&gt;"), std::string::npos) << listing;
    EXPECT_NE(listing.find("10.0.0.2&lt;script&gt;"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("<script>"), std::string::npos) << listing;

    DuplicateVigilDetectorTask::check(now + 600); // the addresses are older than 5 minutes now
    EXPECT_EQ(System_Messages->has(cloned), 0) << "the warning goes once the host is quiet";
}

// Many hosts that each went back to an address, their addresses logged in turns: every one is warned
// about, whatever order the database's grouping returns the rows in (on analysed tables a hash
// aggregate mixes the hosts).
TEST_P(BackgroundTasksTest, DuplicateAgentsFoundWhateverTheRowOrder) {
    int64_t now = vrel::Time::now();
    std::vector<long long> hosts, statistics;
    for (int i = 0; i < 40; i++) {
        long long id = host(("clone-" + std::to_string(i)).c_str(), 60, -1, 0);
        long long serviceId = number(("SELECT id FROM service WHERE hostid=" + std::to_string(id) + ";").c_str());
        long long sid = 2000 + i;
        db_.execute("INSERT INTO statistics (id, serviceid, type) VALUES (%lld, %lld, %d);", sid, serviceId,
                    StatisticsType_IPAddressChange);
        hosts.push_back(id);
        statistics.push_back(sid);
    }
    int64_t at = now - 200;
    for (const char *address : {"10.1.0.1", "10.1.0.2", "10.1.0.1"})
        for (long long sid : statistics)
            db_.execute("INSERT INTO statistics_string (statisticsid, collectedsec, value) VALUES (%lld, %lld, '%s');", sid,
                        (long long)at++, address);
    if (dialect_ == "mysql")
        db_.execute("ANALYZE TABLE host, service, statistics, statistics_string;");
    else
        db_.execute("ANALYZE;");

    DuplicateVigilDetectorTask::check(now);
    int warned = 0;
    for (long long id : hosts)
        warned += System_Messages->has(id) == now;
    EXPECT_EQ(warned, 40);
}

CORVAN_DIALECTS(BackgroundTasksTest);
CORVAN_DIALECTS(PurgeTest);

} // namespace
