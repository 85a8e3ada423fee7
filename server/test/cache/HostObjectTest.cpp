// What a host and its services show without a database: the LED and status texts of services and
// hosts (tables of cases), the statistics chains of a service, their lookups and its setters, and the
// CPU and memory figures that the sorted walks order by.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "../../../vrel/test/support/Raises.hpp"
#include "cache/host/HostObject.hpp"
#include "exceptions/Exception.hpp"
#include "statistics/StatisticsAggregate.hpp"

using namespace corvan;

namespace {

// One row of the table: the host's status and heartbeat, the service fields copied onto a fresh
// service, and the LED and status text expected from them; what names the row in a failure
// message.
struct ServiceCase {
    const char *what;
    int hostStatus, heartbeat;
    int type, status, hint, monitoringstate, monitoringmode, onreboot, pendingaction;
    int led;
    const char *text;
};

// Each row builds its own host with a single service, so nothing set by one row reaches the next;
// every field is set before either getter is read.
TEST(ServiceObjectTest, LedAndStatusText) {
    // Short aliases keep each row on one line; in the first two rows Connection is both the status
    // and the hint, and only the hint tells yellow "changed" from red "failed".
    constexpr int Active = HostStatus_Active, Inactive = HostStatus_Inactive;
    constexpr int Host = ServiceType_Host, Process = ServiceType_Process;
    constexpr int Connection = EventKind_Connection, Manual = MonitoringMode_Manual;
    constexpr int Off = MonitoringState_NotMonitored, On = MonitoringState_Monitored;
    constexpr int Init = MonitoringState_Initializing, Wait = MonitoringState_Waiting;
    // The two reboot rows differ only in onreboot: 1 gives a plain grey "Not monitored", while the
    // value of MonitoringMode_Manual gives the "(manual)" text that the monitoringmode row gives;
    // a host without heartbeat or an inactive one turns a monitored service grey "Offline", and a
    // pending restart is appended to that text.
    const ServiceCase cases[] = {
        {"changed connection", Active, 1, Host, Connection, Connection, On, 0, 0, 0, Led_Yellow, "Connection changed"},
        {"failed connection", Active, 1, Host, Connection, 0, On, 0, 0, 0, Led_Red, "Connection failed"},
        {"manual process", Active, 1, Process, 0, 0, Off, Manual, 0, 0, Led_Grey, "Not monitored (manual)"},
        {"unmonitored process", Active, 1, Process, 0, 0, Off, 0, 0, 0, Led_Yellow, "Not monitored"},
        {"unmonitored on reboot 1", Active, 1, Process, 0, 0, Off, 0, 1, 0, Led_Grey, "Not monitored"},
        {"unmonitored on reboot 2", Active, 1, Process, 0, 0, Off, 0, Manual, 0, Led_Grey, "Not monitored (manual)"},
        {"host without heartbeat", Active, 0, Process, Connection, 0, On, 0, 0, 0, Led_Grey, "Offline"},
        {"restart pending", Active, 0, Process, 0, 0, On, 0, 0, Action_Restart, Led_Grey, "Offline - Restart pending"},
        {"inactive host", Inactive, 1, Process, 0, 0, On, 0, 0, 0, Led_Grey, "Offline"},
        {"initializing", Active, 1, Process, 0, 0, On | Init, 0, 0, 0, Led_Grey, "Initializing"},
        {"running and waiting", Active, 1, Process, 0, 0, On | Wait, 0, 0, 0, Led_Green, "Running (Waiting)"},
    };
    for (const ServiceCase &c : cases) {
        // A fresh host for each row, so its status and heartbeat are exactly the row's.
        HostObject host(1);
        host.status = c.hostStatus;
        host.statusheartbeat = c.heartbeat;
        // addService hands back a reference that lives in host, which is destroyed at the end of
        // each pass, so S must not be kept past the loop body.
        ServiceObject &S = host.addService(7);
        S.type = c.type;
        S.status = c.status;
        S.statushint = c.hint;
        S.monitoringstate = c.monitoringstate;
        S.monitoringmode = c.monitoringmode;
        S.onreboot = c.onreboot;
        S.pendingaction = c.pendingaction;
        // getStatus writes into this buffer and returns it, as the string comparison on its result
        // shows; StatusSize is the length the service asks for.
        char text[ServiceObject::StatusSize];
        // The label tells which row failed, since every row runs inside this one test.
        EXPECT_EQ(S.getLed(), c.led) << c.what;
        EXPECT_STREQ(S.getStatus(text), c.text) << c.what;
    }
}

// Every monitoring state of a monitored host's failing service: only state 0 is "not monitored"; the
// initializing bit makes it grey whatever else is set, and the waiting bit alone still shows the status.
TEST(ServiceObjectTest, LedAndStatusOfEveryMonitoringState) {
    // Host and service fields not set here keep the defaults of HostObject(1), and the red rows
    // show those defaults count as an active, reporting host.
    constexpr int On = MonitoringState_Monitored, Init = MonitoringState_Initializing, Wait = MonitoringState_Waiting;
    const struct {
        int monitoringstate, led;
        const char *text;
    } cases[] = {
        {MonitoringState_NotMonitored, Led_Yellow, "Not monitored"},
        {On, Led_Red, "Connection failed"},
        {Init, Led_Grey, "Initializing"},
        {On | Init, Led_Grey, "Initializing"},
        {Wait, Led_Red, "Connection failed (Waiting)"},
        {On | Wait, Led_Red, "Connection failed (Waiting)"},
        {Init | Wait, Led_Grey, "Initializing"},
        {On | Init | Wait, Led_Grey, "Initializing"},
    };
    // The assertion ties the row count to MonitoringState_Last, so a change of that bound stops
    // compilation until the table changes with it.
    static_assert(std::size(cases) == MonitoringState_Last + 1);
    for (const auto &c : cases) {
        HostObject host(1);
        ServiceObject &S = host.addService(7);
        // A host service with status Connection and no hint is the failing connection of the first
        // table, which gives the red rows here and the status the waiting suffix is added to.
        S.type = ServiceType_Host;
        S.status = EventKind_Connection;
        S.monitoringstate = c.monitoringstate;
        char text[ServiceObject::StatusSize];
        EXPECT_EQ(S.getLed(), c.led) << "monitoring state " << c.monitoringstate;
        EXPECT_STREQ(S.getStatus(text), c.text) << "monitoring state " << c.monitoringstate;
    }
}

// One host row: its status and heartbeat, the service counts by state, and the LED and the start
// of the status text.
struct HostCase {
    const char *what;
    int status, heartbeat, up, down, unmonitorauto, unmonitormanual;
    int led;
    const char *text; // a prefix for the no-report text
};

// The total in "out of N" is the sum of all four counts: 3+1+0+2 = 6 in "manual ones count",
// 2+0+1+1 = 4 in "auto-unmonitored", where only the automatic count is named as not monitored;
// that row is yellow although nothing is down, and inactive and ignored hosts are grey whatever
// their counts.
TEST(HostObjectTest, LedAndStatusText) {
    const HostCase cases[] = {
        {"3 up, 1 down", HostStatus_Active, 1, 3, 1, 0, 0, Led_Yellow, "3 out of 4 services are available"},
        {"manual ones count", HostStatus_Active, 1, 3, 1, 0, 2, Led_Yellow, "3 out of 6 services are available"},
        {"auto-unmonitored", HostStatus_Active, 1, 2, 0, 1, 1, Led_Yellow,
         "2 out of 4 services are available, 1 not monitored"},
        {"all up", HostStatus_Active, 1, 5, 0, 0, 0, Led_Green, "All 5 services are available"},
        {"none up", HostStatus_Active, 1, 0, 2, 0, 0, Led_Red, "0 out of 2 services are available"},
        {"no heartbeat", HostStatus_Active, 0, 5, 0, 0, 0, Led_Red, "No report from Vigil. Last report was "},
        {"inactive", HostStatus_Inactive, 0, 5, 0, 0, 0, Led_Grey, "Inactive"},
        {"ignored", HostStatus_Ignored, 1, 5, 1, 0, 0, Led_Grey, "Ignored"},
    };
    for (const HostCase &c : cases) {
        HostObject H(1);
        H.status = c.status;
        H.statusheartbeat = c.heartbeat;
        H.serviceup = c.up;
        H.servicedown = c.down;
        H.serviceunmonitorauto = c.unmonitorauto;
        H.serviceunmonitormanual = c.unmonitormanual;
        // Pre-filled so that a status that writes nothing can be told apart from one that writes.
        char text[256] = "unchanged";
        EXPECT_EQ(H.getLed(), c.led) << c.what;
        std::string shown = H.getStatus(text, sizeof text);
        // rfind with position 0 gives 0 only when the shown text starts with c.text, so the
        // no-report row passes whatever time follows its prefix.
        EXPECT_EQ(shown.rfind(c.text, 0), 0u) << c.what << ": " << shown;
    }
    // For host status 3 the test expects getStatus to write nothing and still hand back the
    // pre-filled text.
    HostObject other(2);
    other.status = 3;
    char text[16] = "unchanged";
    EXPECT_STREQ(other.getStatus(text, sizeof text), "unchanged") << "another status leaves the buffer alone";
}

// The statistics of a service are kept by type, and several statistics of one type form a chain
// reached through next().
TEST(ServiceObjectTest, StatisticsChainsByDescriptor) {
    HostObject host(1);
    ServiceObject &S = host.addService(3);
    constexpr int Bytes = StatisticsType_DownloadBytes, Total = StatisticsType_DownloadBytesTotal;
    // Arguments are type, descriptor, timestamp and value, as the read-back below shows:
    // setInt(Bytes, "eth1", 200, 5) gives a value of 5 and a timestamp of 200.
    S.setInt(Bytes, "eth0", 100, 1);
    S.setInt(Bytes, "eth1", 100, 2);
    S.setInt(Total, nullptr, 100, 3);
    // eth0 and eth1 share the type Bytes, so only two keys exist: Bytes and Total.
    ASSERT_EQ(S.statistics.size(), 2u) << "two statistics of one type form one chain";
    Statistics *eth0 = S.getStatistics(Bytes, "ETH0");
    ASSERT_NE(eth0, nullptr) << "descriptors match without regard to case";
    EXPECT_EQ(eth0->getData().getInt(), 1);
    // next() returns an owning pointer, hence .get(); the chain keeps the order in which the
    // statistics were set.
    EXPECT_EQ(eth0->next().get(), S.getStatistics(Bytes, "eth1")) << "the second hangs behind the head";
    EXPECT_EQ(S.getStatistics(Bytes, nullptr), nullptr) << "no statistic of the type lacks a descriptor";
    // "" and nullptr both find the Total statistic that was set without a descriptor.
    EXPECT_EQ(S.getStatistics(Total, ""), S.getStatistics(Total, nullptr)) << "an empty descriptor is none";

    // Setting eth1 again updates the existing node and returns its data rather than adding a third
    // statistic to the chain.
    StatisticsData &again = S.setInt(Bytes, "eth1", 200, 5);
    EXPECT_EQ(again.getInt(), 5);
    EXPECT_EQ(S.getStatistics(Bytes, "eth1")->getData().getTimestamp(), 200) << "a setter finds the statistic";

    // A stale mark set directly on the data; the next setter must clear it.
    S.getStatistics(Total, nullptr)->getData().setStale(true);
    EXPECT_FALSE(S.setInt(Total, nullptr, 300, 4).isStale()) << "a new value clears the stale mark";
    EXPECT_THROW(S.setString(StatisticsType_DownloadPackets, nullptr, 1, nullptr), vrel::AssertException);
    // eth0 holds int data from its first set, so a long long set on it raises an AssertException.
    EXPECT_THROW(S.setLLong(Bytes, "eth0", 1, 1), vrel::AssertException) << "the data type is the statistic's";
}

// Types that come in any order, chains among them, the same types on a second service, a type that goes
// (as the store takes a stale one out) and one that comes back later: each lookup finds its own value,
// and a walk gives the types in ascending order (the host status lists them so).
TEST(ServiceObjectTest, StatisticsFoundWhateverOrderTheyCameAndWent) {
    // Two services on one host with the same types, so a lookup that strayed into the other
    // service would find a value 100 higher.
    HostObject host(1);
    ServiceObject &A = host.addService(3), &B = host.addService(4);
    struct Value {
        int type;
        const char *descriptor;
        int value;
    };
    // The types come out of order, 15 three times with "db:5432", "web:443" and none, and the rest
    // once: eight values over six types.
    const Value Values[] = {{30, nullptr, 1}, {5, nullptr, 2},   {79, nullptr, 3}, {15, "db:5432", 4},
                            {0, nullptr, 5},  {15, "web:443", 6}, {17, nullptr, 7}, {15, nullptr, 8}};
    for (const Value &v : Values) {
        A.setInt(v.type, v.descriptor, 1, v.value);
        B.setInt(v.type, v.descriptor, 1, v.value + 100);
    }
    // gone names the one type that must be missing; -1 matches no type, so every value has to be
    // found.
    auto expectAll = [&](int gone, const char *when) {
        for (const Value &v : Values) {
            Statistics *a = A.getStatistics(v.type, v.descriptor), *b = B.getStatistics(v.type, v.descriptor);
            if (v.type == gone) {
                EXPECT_EQ(a, nullptr) << when << ": type " << v.type;
                continue;
            }
            ASSERT_NE(a, nullptr) << when << ": type " << v.type;
            ASSERT_NE(b, nullptr) << when << ": type " << v.type;
            EXPECT_EQ(a->getData().getInt(), v.value) << when << ": type " << v.type;
            EXPECT_EQ(b->getData().getInt(), v.value + 100) << when << ": type " << v.type << " of the other service";
        }
        // 16 lies between set types and 80 above the largest set type, 79; neither may be found.
        EXPECT_EQ(A.getStatistics(16, nullptr), nullptr) << when << ": a type never set";
        EXPECT_EQ(A.getStatistics(80, nullptr), nullptr) << when << ": past the last type";
        // The keys of the walk, in walk order: ascending with no two adjacent equal means each
        // type once and in order.
        std::vector<int> walked;
        for (const auto &[type, head] : A.statistics)
            walked.push_back(type);
        EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()) &&
                    std::adjacent_find(walked.begin(), walked.end()) == walked.end())
            << when << ": the walk goes by type, each once";
    };
    expectAll(-1, "all set");
    // Six keys for eight values: 30, 5, 79, 15, 0 and 17, the three values of type 15 sharing one
    // chain.
    EXPECT_EQ(A.statistics.size(), 6u);

    // The whole chain of a type in the middle goes, as a store takes it out.
    for (auto head = A.statistics.begin(); head != A.statistics.end();)
        head = head->first == 15 ? A.statistics.erase(head) : std::next(head);
    // After the erase all three descriptors of type 15 miss, and every other type on both services
    // keeps its value.
    expectAll(15, "type 15 gone");
    EXPECT_EQ(A.statistics.size(), 5u);

    // It comes back with the agent's next report.
    A.setInt(15, "db:5432", 2, 4);
    A.setInt(15, "web:443", 2, 6);
    A.setInt(15, nullptr, 2, 8);
    // Set again with timestamp 2 but the same values, so the value checks of expectAll hold
    // unchanged.
    expectAll(-1, "type 15 back");
    // "DB:5432" finds the head set as "db:5432", since case is ignored, and its next is "web:443",
    // the one set after it.
    EXPECT_EQ(A.getStatistics(15, "web:443"), A.getStatistics(15, "DB:5432")->next().get()) << "in the order they came";
}

// CPU usage sums the CPU statistics of the System service and memory usage reads its memory
// statistic; both give -1 when there is no System service, no heartbeat or an inactive host.
TEST(HostObjectTest, CpuAndMemoryUsage) {
    HostObject H(1);
    EXPECT_EQ(H.getCpuUsage(), -1) << "no System service";
    ServiceObject &S = H.addService(5);
    S.type = ServiceType_System;
    S.setFloat(StatisticsType_CpuUser, nullptr, 1, 12.5f);
    S.setFloat(StatisticsType_CpuSystem, nullptr, 1, 2.5f);
    // The sum here is 12.5 + 2.5 + 0 = 15, the negative wait counting as 0 and the wait with a
    // descriptor not counting at all.
    S.setFloat(StatisticsType_CpuWait, nullptr, 1, -1.0f); // a negative value counts 0
    S.setFloat(StatisticsType_CpuWait, "other", 1, 50.0f); // with a descriptor it does not count
    // One current timeframe per aggregate level for the time 1000000, the form setAggregate takes.
    int64_t frames[StatisticsAggregate::Levels];
    for (int n = 0; n < StatisticsAggregate::Levels; n++)
        frames[n] = StatisticsAggregate::getCurrentTimeframe(1000000, n);
    S.setAggregate(StatisticsType_MemoryPercent, nullptr, frames, 40.0);
    EXPECT_DOUBLE_EQ(H.getCpuUsage(), 15.0);
    EXPECT_DOUBLE_EQ(H.getMemoryUsage(), 40.0) << "an aggregate counts its latest average";
    // Without a heartbeat the figures read -1 even though the statistics are still set.
    H.statusheartbeat = 0;
    EXPECT_EQ(H.getCpuUsage(), -1);
    H.statusheartbeat = 1;
    // With the heartbeat back, an inactive host also reads -1.
    H.status = HostStatus_Inactive;
    EXPECT_EQ(H.getMemoryUsage(), -1);
}

// Lookups by row id, by name id and by type, where a type that several services share finds the
// first one added.
TEST(HostObjectTest, LookupsAndAssertions) {
    HostObject H(1);
    ServiceObject &a = H.addService(10);
    a.id = 100;
    a.type = ServiceType_Process;
    ServiceObject &b = H.addService(11);
    b.id = 101;
    b.type = ServiceType_Process;
    EXPECT_EQ(H.getServiceById(101), &b);
    EXPECT_EQ(H.getServiceByNameId(10), &a);
    EXPECT_EQ(H.getServiceByType(ServiceType_Process), &a) << "the first in list order";
    EXPECT_EQ(H.getServiceById(5), nullptr);
    // raises checks the kind of exception and that its text names the failed condition.
    EXPECT_TRUE(raises<vrel::AssertException>([&] { H.addService(-1); }, "servicenameid >= 0"));
}

} // namespace
