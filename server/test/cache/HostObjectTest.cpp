// What a host and its services show without a database: the LED and status texts of services and
// hosts (tables of cases), the statistics chains of a service and its setters, and the CPU and memory
// figures that the sorted walks order by.
#include <gtest/gtest.h>

#include <string>

#include "../../../vrel/test/support/Raises.hpp"
#include "cache/host/HostObject.hpp"
#include "exceptions/Exception.hpp"
#include "statistics/StatisticsAggregate.hpp"

using namespace corvan;

namespace {

struct ServiceCase {
    const char *what;
    int hostStatus, heartbeat;
    int type, status, hint, monitoringstate, monitoringmode, onreboot, pendingaction;
    int led;
    const char *text;
};

TEST(ServiceObjectTest, LedAndStatusText) {
    const ServiceCase cases[] = {
        {"changed connection", 0, 1, 4, 0x20, 0x20, 1, 0, 0, 0, 1, "Connection changed"},
        {"failed connection", 0, 1, 4, 0x20, 0, 1, 0, 0, 0, 0, "Connection failed"},
        {"manual process", 0, 1, 3, 0, 0, 0, 2, 0, 0, 3, "Not monitored (manual)"},
        {"unmonitored process", 0, 1, 3, 0, 0, 0, 0, 0, 0, 1, "Not monitored"},
        {"unmonitored on reboot 1", 0, 1, 3, 0, 0, 0, 0, 1, 0, 3, "Not monitored"},
        {"unmonitored on reboot 2", 0, 1, 3, 0, 0, 0, 0, 2, 0, 3, "Not monitored (manual)"},
        {"host without heartbeat", 0, 0, 3, 0x20, 0, 1, 0, 0, 0, 3, "Offline"},
        {"restart pending", 0, 0, 3, 0, 0, 1, 0, 0, 2, 3, "Offline - Restart pending"},
        {"inactive host", 1, 1, 3, 0, 0, 1, 0, 0, 0, 3, "Offline"},
        {"initializing", 0, 1, 3, 0, 0, 3, 0, 0, 0, 3, "Initializing"},
        {"running and waiting", 0, 1, 3, 0, 0, 5, 0, 0, 0, 2, "Running (Waiting)"},
    };
    for (const ServiceCase &c : cases) {
        HostObject host(1);
        host.status = c.hostStatus;
        host.statusheartbeat = c.heartbeat;
        ServiceObject &S = host.addService(7);
        S.type = c.type;
        S.status = c.status;
        S.statushint = c.hint;
        S.monitoringstate = c.monitoringstate;
        S.monitoringmode = c.monitoringmode;
        S.onreboot = c.onreboot;
        S.pendingaction = c.pendingaction;
        char text[ServiceObject::StatusSize];
        EXPECT_EQ(S.getLed(), c.led) << c.what;
        EXPECT_STREQ(S.getStatus(text), c.text) << c.what;
    }
}

struct HostCase {
    const char *what;
    int status, heartbeat, up, down, unmonitorauto, unmonitormanual;
    int led;
    const char *text; // a prefix for the no-report text
};

TEST(HostObjectTest, LedAndStatusText) {
    const HostCase cases[] = {
        {"3 up, 1 down", 0, 1, 3, 1, 0, 0, 1, "3 out of 4 services are available"},
        {"manual ones count", 0, 1, 3, 1, 0, 2, 1, "3 out of 6 services are available"},
        {"auto-unmonitored", 0, 1, 2, 0, 1, 1, 1, "2 out of 4 services are available, 1 not monitored"},
        {"all up", 0, 1, 5, 0, 0, 0, 2, "All 5 services are available"},
        {"none up", 0, 1, 0, 2, 0, 0, 0, "0 out of 2 services are available"},
        {"no heartbeat", 0, 0, 5, 0, 0, 0, 0, "No report from Vigil. Last report was "},
        {"inactive", 1, 0, 5, 0, 0, 0, 3, "Inactive"},
        {"ignored", 2, 1, 5, 1, 0, 0, 3, "Ignored"},
    };
    for (const HostCase &c : cases) {
        HostObject H(1);
        H.status = c.status;
        H.statusheartbeat = c.heartbeat;
        H.serviceup = c.up;
        H.servicedown = c.down;
        H.serviceunmonitorauto = c.unmonitorauto;
        H.serviceunmonitormanual = c.unmonitormanual;
        char text[256] = "unchanged";
        EXPECT_EQ(H.getLed(), c.led) << c.what;
        std::string shown = H.getStatus(text, sizeof text);
        EXPECT_EQ(shown.rfind(c.text, 0), 0u) << c.what << ": " << shown;
    }
    HostObject other(2);
    other.status = 3;
    char text[16] = "unchanged";
    EXPECT_STREQ(other.getStatus(text, sizeof text), "unchanged") << "another status leaves the buffer alone";
}

TEST(ServiceObjectTest, StatisticsChainsByDescriptor) {
    HostObject host(1);
    ServiceObject &S = host.addService(3);
    S.setInt(39, "eth0", 100, 1);
    S.setInt(39, "eth1", 100, 2);
    S.setInt(40, nullptr, 100, 3);
    ASSERT_EQ(S.statistics.size(), 2u) << "two statistics of one type form one chain";
    Statistics *eth0 = S.getStatistics(39, "ETH0");
    ASSERT_NE(eth0, nullptr) << "descriptors match without regard to case";
    EXPECT_EQ(eth0->getData().getInt(), 1);
    EXPECT_EQ(eth0->next().get(), S.getStatistics(39, "eth1")) << "the second hangs behind the head";
    EXPECT_EQ(S.getStatistics(39, nullptr), nullptr) << "no statistic of type 39 lacks a descriptor";
    EXPECT_EQ(S.getStatistics(40, ""), S.getStatistics(40, nullptr)) << "an empty descriptor is none";

    StatisticsData &again = S.setInt(39, "eth1", 200, 5);
    EXPECT_EQ(again.getInt(), 5);
    EXPECT_EQ(S.getStatistics(39, "eth1")->getData().getTimestamp(), 200) << "a setter finds the statistic";

    S.getStatistics(40, nullptr)->getData().setStale(true);
    EXPECT_FALSE(S.setInt(40, nullptr, 300, 4).isStale()) << "a new value clears the stale mark";
    EXPECT_THROW(S.setString(41, nullptr, 1, nullptr), vrel::AssertException);
    EXPECT_THROW(S.setLLong(39, "eth0", 1, 1), vrel::AssertException) << "the data type is the statistic's";
}

TEST(HostObjectTest, CpuAndMemoryUsage) {
    HostObject H(1);
    EXPECT_EQ(H.getCpuUsage(), -1) << "no System service";
    ServiceObject &S = H.addService(5);
    S.type = 5;
    S.setFloat(1, nullptr, 1, 12.5f);
    S.setFloat(2, nullptr, 1, 2.5f);
    S.setFloat(3, nullptr, 1, -1.0f); // a negative value counts 0
    S.setFloat(3, "other", 1, 50.0f); // with a descriptor it does not count
    int64_t frames[StatisticsAggregate::Levels];
    for (int n = 0; n < StatisticsAggregate::Levels; n++)
        frames[n] = StatisticsAggregate::getCurrentTimeframe(1000000, n);
    S.setAggregate(4, nullptr, frames, 40.0);
    EXPECT_DOUBLE_EQ(H.getCpuUsage(), 15.0);
    EXPECT_DOUBLE_EQ(H.getMemoryUsage(), 40.0) << "an aggregate counts its latest average";
    H.statusheartbeat = 0;
    EXPECT_EQ(H.getCpuUsage(), -1);
    H.statusheartbeat = 1;
    H.status = 1;
    EXPECT_EQ(H.getMemoryUsage(), -1);
}

TEST(HostObjectTest, LookupsAndAssertions) {
    HostObject H(1);
    ServiceObject &a = H.addService(10);
    a.id = 100;
    a.type = 3;
    ServiceObject &b = H.addService(11);
    b.id = 101;
    b.type = 3;
    EXPECT_EQ(H.getServiceById(101), &b);
    EXPECT_EQ(H.getServiceByNameId(10), &a);
    EXPECT_EQ(H.getServiceByType(3), &a) << "the first in list order";
    EXPECT_EQ(H.getServiceById(5), nullptr);
    EXPECT_TRUE(raises<vrel::AssertException>([&] { H.addService(-1); }, "servicenameid >= 0"));
}

} // namespace
