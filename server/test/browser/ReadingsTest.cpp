// The values an operator reads, in a real browser: corvan on SQLite with the shipped docroot and one host
// whose agent report carries services with known values (a network link, a file system, a process, a
// remote host with a port and a ping test, a file). readings.mjs reads them on the host page, with their
// units and with no label twice in a service, and reads the analytics charts of values around 4,500,000
// and of the host's memory over several hundred MB, whose axis labels must be whole, short and say their
// unit, and whose time axes span the hour chosen. Screenshots under browser-artefacts/readings.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "ShippedPages.hpp"

namespace corvan::test {
namespace {

/** The services of known values: what the host page and the charts must show is in readings.mjs. */
const char *const KnownServices =
    "<service name=\"eth0\"><type>8</type><status>0</status><monitor>1</monitor><monitormode>0</monitormode>"
    "<link><state>1</state><speed>1000000000</speed><duplex>1</duplex>"
    "<download><packets><now>4500000</now><total>123456789</total></packets>"
    "<bytes><now>513963</now><total>4617089843</total></bytes><errors><now>0</now><total>3</total></errors></download>"
    "<upload><packets><now>1200</now><total>5000</total></packets><bytes><now>2048</now><total>1048576</total></bytes>"
    "<errors><now>0</now><total>0</total></errors></upload></link></service>\n"
    "<service name=\"data\"><type>0</type><status>0</status><monitor>1</monitor><monitormode>0</monitormode>"
    "<fstype>ext4</fstype><fsflags>rw,relatime</fsflags><mode>755</mode><uid>0</uid><gid>0</gid>"
    "<block><percent>42.5</percent><usage>1024.0</usage><total>204800.0</total></block>"
    "<inode><percent>1.5</percent><usage>98304</usage><total>6553600</total></inode>"
    "<read><bytes><count>2048</count><total>4617089843</total></bytes><operations><count>120</count><total>5000</total></operations></read>"
    "<write><bytes><count>4096</count><total>1073741824</total></bytes><operations><count>80</count><total>7000</total></operations></write>"
    "<servicetime><read>1.5</read><write>2.5</write></servicetime></service>\n"
    "<service name=\"db-server\"><type>3</type><status>0</status><monitor>1</monitor><monitormode>0</monitormode>"
    "<pid>4242</pid><ppid>1</ppid><uid>0</uid><euid>0</euid><gid>0</gid><uptime>2375294</uptime><threads>12</threads>"
    "<children>3</children><memory><percent>8.2</percent><percenttotal>9.1</percenttotal><kilobyte>2705433</kilobyte>"
    "<kilobytetotal>4500000</kilobytetotal></memory><cpu><percent>12.5</percent><percenttotal>13.0</percenttotal></cpu>"
    "<read><bytes><count>1024</count><total>2048</total></bytes></read>"
    "<write><bytes><count>512</count><total>4096</total></bytes></write></service>\n"
    "<service name=\"web\"><type>4</type><status>0</status><monitor>1</monitor><monitormode>0</monitormode>"
    "<icmp><type>Ping</type><responsetime>0.120</responsetime></icmp>"
    "<port><hostname>www.example.org</hostname><portnumber>443</portnumber><request><![CDATA[/]]></request>"
    "<protocol>HTTP</protocol><type>TCP</type><responsetime>0.024768</responsetime>"
    "<certificate><valid>90</valid></certificate></port></service>\n"
    "<service name=\"config\"><type>2</type><status>0</status><monitor>1</monitor><monitormode>0</monitormode>"
    "<mode>644</mode><uid>0</uid><gid>0</gid><timestamps><access>1700000000</access><change>1700000000</change>"
    "<modify>1700000000</modify></timestamps><size>4096</size>"
    "<checksum type=\"SHA1\">da39a3ee5e6b4b0d3255bfef95601890afd80709</checksum></service>\n";

class Readings : public ShippedPages {
protected:
    void SetUp() override {
        ShippedPages::SetUp();
        if (!home || HasFatalFailure())
            return;
        home->start();
        AgentReportOptions o;
        o.vigilid = "agent-readings";
        o.localhostname = "db-01.example.net";
        o.services = 1;
        o.servicegroups = 0;
        o.poll = 3600;
        o.extraServices = KnownServices;
        std::string answer;
        ASSERT_EQ(post(agentReport(o), {}, &answer), 200) << answer;
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host", 1));
        // The stop stores the running timeframes: the statistics then have their rows.
        ASSERT_EQ(home->stop(), 0);
        // An hour of two-minute averages around 4,500,000 for the download packets and the process's memory
        // (kB), from 300 to 870 MB for the host's memory (kB) and around 0.12 s for the ping; and only the
        // last two minutes of the swap (kB). The analytics' range of the last hour reads these.
        long long now = time(nullptr);
        for (auto [type, base, step, count] : {std::tuple{41, 4400000.0, 10000.0, 20}, {13, 4500000.0, 5000.0, 20},
                                               {5, 300 * 1024.0, 30 * 1024.0, 20}, {17, 0.1, 0.002, 20}, {7, 2048.0, 1024.0, 2}}) {
            long long id = value("SELECT statistics.id FROM statistics, service, host WHERE statistics.serviceid=service.id "
                                 "AND service.hostid=host.id AND host.vigilid='agent-readings' AND statistics.type=" +
                                 std::to_string(type));
            ASSERT_GT(id, 0) << "no stored statistic of type " << type;
            for (int i = 21 - count; i <= 20; i++) {
                long long at = now - now % 120 - 3600 + i * 120;
                execute("INSERT INTO statistics_aggregate_2m (statisticsid, collectedsec, value_avg, count) VALUES (" +
                        std::to_string(id) + ", " + std::to_string(at) + ", " + std::to_string(base + step * (i % 20)) + ", 1)");
            }
        }
        home->start();
        // Scalars and live values are kept in memory only: the agent's next report brings them back.
        ASSERT_EQ(post(agentReport(o), {}, &answer), 200) << answer;
    }
};

TEST_P(Readings, InABrowser) {
    if (!home)
        return;
    walkAsAdministrator("readings.mjs", "readings");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Readings, ::testing::Values("sqlite"));

} // namespace
} // namespace corvan::test
