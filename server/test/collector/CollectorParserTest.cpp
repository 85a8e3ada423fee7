// The collector's report parsing applied to hosts of a real cache on SQLite: what each element changes,
// the subtrees it must skip, the values that must not carry from one service to the next, and the event
// a report keeps. Only the parse runs here (no request): the finish is covered through a running server.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/name/Name.hpp"
#include "collector/CollectorContext.hpp"
#include "exceptions/Exception.hpp"
#include "roles/AccessManager.hpp"
#include "support/AgentReport.hpp"
#include "support/EngineDatabase.hpp"
#include "util/Time.hpp"

namespace corvan::test {
namespace {

// Fixture giving CollectorParser what it reaches during a parse: the host tables on the dialect's
// database, an active builtin admin role held by user 2, the name sequence, a cache manager over
// the engine's cache kinds, and an access manager published through the global Access_Manager.
// Each test builds a CollectorContext, parses into it and must call release before the context
// goes out of scope.
class CollectorParserTest : public EngineDatabaseTest {
protected:
    // Each step uses the one before: rows need the tables, and the cache and access manager are
    // built on the same pool once the sequence is initialised.
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        // A skipped base leaves cache_, manager_ and the tables unmade; TearDown checks for that
        // before freeing anything.
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, HostTables);
        // User 2 is the user parse() puts into every context; these two rows give it the admin
        // role.
        db_.execute("INSERT INTO roles (id, role, description, admin, active, builtin) VALUES (1, 'admin', '', 1, 1, 1);");
        db_.execute("INSERT INTO userroles (userid, roleid) VALUES (2, 1);");
        corvan::Sequence::init(*pool_);
        cache_ = std::make_unique<CacheManager>(*pool_, nullptr, EngineServices::cacheKinds());
        manager_ = std::make_unique<AccessManager>(*pool_, nullptr);
        // The global points at the fixture's manager for the test's length; TearDown clears it
        // before resetting manager_, so it never outlives the object.
        Access_Manager = manager_.get();
    }
    void TearDown() override {
        // Reverse order of SetUp: the global first, then the manager, the cache and finally the
        // tables.
        Access_Manager = nullptr;
        manager_.reset();
        // CacheManager::free takes the owning pointer itself rather than letting the unique_ptr
        // delete it.
        if (cache_)
            CacheManager::free(cache_);
        if (db_)
            vrel::test::dropTables(db_, HostTables);
        EngineDatabaseTest::TearDown();
    }

    /** Parses the report; the context keeps the host (new, or borrowed for writing). */
    void parse(CollectorContext &C, const std::string &xml) {
        // Matches the user given the admin role in SetUp.
        C.userid = 2;
        int64_t now = vrel::Time::now();
        // Level 0 keeps the raw time; each higher level gets its current timeframe computed from
        // the same now, so every level describes one instant.
        for (int level = 0; level < StatisticsAggregate::Levels; level++)
            C.timeframes[level] = level == 0 ? now : StatisticsAggregate::getCurrentTimeframe(now, level);
        // Refusals shows this can throw vrel::Exception; the context still holds whatever host it
        // had made or borrowed, so release must run after a throw too.
        CollectorParser::parse(C, xml.c_str());
    }
    /** Frees or gives back the context's host, as the finish does. */
    void release(CollectorContext &C) {
        // host points into whichever of made and borrowed holds the object, so it is cleared first
        // and never dangles; resetting made drops a new host, resetting borrowed returns a cached
        // one.
        C.host = nullptr;
        C.made.reset();
        C.borrowed.reset();
    }
    /** A cached, stored-like host for the vigil id, as an earlier report would leave it. */
    void cacheHost(const AgentReportOptions &o) {
        // Parses a full report so the host and its services exist, then hands it to
        // HostObject::save from whichever holder the parse filled: made for a host the cache did
        // not have, borrowed for one it did. C.host is cleared first because it points at the
        // object being moved.
        CollectorContext C;
        parse(C, agentReport(o));
        C.host = nullptr;
        if (C.made)
            HostObject::save(std::move(C.made));
        else
            HostObject::save(std::move(C.borrowed));
    }
    // Returns nullptr when the host has no such service, which several tests check; lookups by a
    // lower-case name find services written in another case (Root is found as root).
    ServiceObject *service(CollectorContext &C, const char *name) {
        return C.host->getServiceByNameId(Name::id(name));
    }

    // Both owned here; TearDown frees them in the reverse order of their creation.
    std::unique_ptr<CacheManager> cache_;
    std::unique_ptr<AccessManager> manager_;
};

/** Elements nested depth deep. */
std::string nested(int depth) {
    // depth opening tags followed by as many closing ones, so nested(70) is 70 levels deep.
    std::string s;
    for (int i = 0; i < depth; i++)
        s += "<a>";
    for (int i = 0; i < depth; i++)
        s += "</a>";
    return s;
}

// Every report uses the fixed id agent-p; Refusals passes an old version to reach the version
// check.
std::string report(const std::string &inside, const char *version = "5.33.0") {
    return std::string("<vigil id=\"agent-p\" incarnation=\"100\" version=\"") + version + "\">" + inside + "</vigil>";
}

TEST_P(CollectorParserTest, ServiceValuesDoNotCarryOver) {
    CollectorContext C;
    // Two file systems: only the first reports operation counts, so only it gets a service time.
    parse(C, report("<services>"
                    "<service name=\"Root\"><type>0</type><read><operations><count>10</count></operations></read>"
                    "<write><operations><count>10</count></operations></write>"
                    "<servicetime><read>4</read><write>6</write></servicetime></service>"
                    "<service name=\"var\"><type>0</type><servicetime><read>4</read></servicetime></service>"
                    "</services>"));
    // State 1 is where the parser stands once the root has ended, as the second-root message in
    // Refusals shows.
    ASSERT_EQ(C.state, 1);
    ServiceObject *root = service(C, "root"), *var = service(C, "var");
    ASSERT_TRUE(root && var);
    ASSERT_NE(root->getStatistics(StatisticsType_FilesystemServiceTime, nullptr), nullptr);
    // The value fits total service time over operations: (4 + 6) / (10 + 10) = 0.5; the fs service
    // in EveryElementInAnyCase gives (1 + 2 + 3 + 4) / (2 + 2) = 2.5.
    EXPECT_DOUBLE_EQ(root->getStatistics(StatisticsType_FilesystemServiceTime, nullptr)->getData().slot(0).average, 0.5);
    // var reports service times but no counts; a statistic here would mean root's counts were kept
    // into the next service.
    EXPECT_EQ(var->getStatistics(StatisticsType_FilesystemServiceTime, nullptr), nullptr);
    release(C);
}

TEST_P(CollectorParserTest, ElementsAndTheirEffects) {
    CollectorContext C;
    parse(C, report("<services><service name=\"web\"><type>3</type><status>0</status></service></services>"
                    "<servicegroups><servicegroup name=\"web servers\"><service>WEB</service></servicegroup></servicegroups>"
                    "<event><id>512</id><service>WEB</service><state>1</state><message>first</message></event>"
                    "<event><id>32</id><service>web</service><state>0</state><message>second</message></event>"));
    // agent-p is not in the cache, so the parse makes a new host.
    ASSERT_EQ(C.hoststate, CollectorContext::New);
    ASSERT_EQ(C.host->servicegroups.size(), 1u);
    // The group is stored with its first letter raised, and its member WEB is found under web.
    EXPECT_STREQ(Name::string(C.host->servicegroups[0]->nameid), "Web servers");
    EXPECT_TRUE(C.host->servicegroups[0]->members.member(Name::id("web")));
    // The first of several events counts.
    EXPECT_EQ(C.event.event, EventKind_Existence);
    // The second event (id 32, message second) changes none of these fields.
    EXPECT_EQ(C.event.message, "first");
    EXPECT_EQ(C.event.service_nameid, Name::id("web"));
    release(C);
}

TEST_P(CollectorParserTest, UnknownSubtreesAreSkippedWhole) {
    CollectorContext C;
    // A service and an end tag of the root inside unknown elements change nothing and end nothing.
    parse(C, report("<extension><services><service name=\"hidden\"/></services></extension>"
                    "<services><service name=\"shown\"><type>3</type><future><status>32</status></future></service>"
                    "<wrapper><service name=\"nested\"/></wrapper></services>"));
    // The parse still reaches its end state, so nothing inside the unknown elements closed or
    // restarted the root.
    EXPECT_EQ(C.state, 1);
    EXPECT_NE(service(C, "shown"), nullptr);
    // The status 32 sits inside the unknown future element and is skipped, leaving the default 0.
    EXPECT_EQ(service(C, "shown")->status, 0);
    // hidden is inside an unknown element at the top level, nested inside an unknown element
    // within services; neither is created.
    EXPECT_EQ(service(C, "hidden"), nullptr);
    EXPECT_EQ(service(C, "nested"), nullptr);
    release(C);
}

// A service's statusmodified moves when its status turns from 0 to a failure or back, not between failures.
TEST_P(CollectorParserTest, StatusModifiedOnlyBetweenZeroAndFailure) {
    AgentReportOptions o;
    o.vigilid = "agent-status";
    o.services = 2;
    // The host starts cached, as after an earlier report, so each case below reparses a known
    // host.
    cacheHost(o);
    std::string name = agentServiceName(o, 1);
    struct Case {
        // Statuses are set by value: from is written straight into the cached service and to into
        // the report.
        int from, to;
        bool modified;
    } cases[] = {{0, EventKind_Connection, true},
                 {EventKind_Connection, EventKind_Timestamp, false},
                 {EventKind_Timestamp, 0, true},
                 {0, 0, false}};
    for (const Case &c : cases) {
        // Borrows the cached host for writing to set the starting status, with statusmodified
        // marked 1.
        HostObject::Write H = HostObject::getByVigilId(o.vigilid.c_str());
        ASSERT_TRUE(H);
        ServiceObject *S = H->getServiceByNameId(Name::id(name.c_str()));
        S->status = c.from;
        S->statusmodified = 1;
        // Gives the host back to the cache before the parse, which borrows the same host itself.
        H.reset();
        std::string xml = agentReport(o);
        // Searches after the service's name attribute, so only that service's status changes; 18
        // is the length of "<status>0</status>", which agentReport is expected to write for it.
        size_t at = xml.find("<status>0</status>", xml.find("name=\"" + name + "\""));
        xml.replace(at, 18, "<status>" + std::to_string(c.to) + "</status>");
        CollectorContext C;
        parse(C, xml);
        S = service(C, name.c_str());
        EXPECT_EQ(S->status, c.to);
        // Any value but the marker 1 means the parse moved statusmodified.
        EXPECT_EQ(S->statusmodified != 1, c.modified) << c.from << " -> " << c.to;
        release(C);
    }
}

TEST_P(CollectorParserTest, IgnoredHostKeepsNoEvent) {
    AgentReportOptions o;
    o.vigilid = "agent-ignored";
    o.services = 2;
    cacheHost(o);
    HostObject::Write H = HostObject::getByVigilId("agent-ignored");
    ASSERT_TRUE(H);
    // Marks the cached host ignored before a report carrying an event arrives.
    H->status = HostStatus_Ignored;
    H.reset();
    o.events = {AgentEvent{agentServiceName(o, 1)}};
    CollectorContext C;
    parse(C, agentReport(o));
    // The ignored host keeps no event, and the report leaves its ignored status in place.
    EXPECT_EQ(C.event.event, EventKind_None);
    EXPECT_EQ(C.host->status, HostStatus_Ignored);
    release(C);
}

/** The xml with every element name written in another case: upper case, or upper and lower in turn. */
std::string recased(const std::string &xml, bool alternate) {
    std::string out = xml;
    // Visits each '<'; the text holds no '<' outside tags.
    for (size_t at = 0; (at = out.find('<', at)) != std::string::npos; at++) {
        // The name begins after "<" or after "</".
        size_t name = at + 1 + (out.compare(at + 1, 1, "/") == 0);
        // Comments, declarations and processing instructions keep their text.
        if (out.compare(at + 1, 1, "!") == 0 || out.compare(at + 1, 1, "?") == 0)
            continue;
        // Only letters, digits and '_' are touched, so the walk stops at the space before
        // attributes and their values stay as written; alternating raises even positions, turning
        // service into SeRvIcE.
        for (size_t i = name; i < out.size() && (isalnum(static_cast<unsigned char>(out[i])) || out[i] == '_'); i++)
            if (!alternate || (i - name) % 2 == 0)
                out[i] = static_cast<char>(toupper(static_cast<unsigned char>(out[i])));
    }
    return out;
}

/** A statistic's last value as text. */
std::string valueOf(const Statistics *S) {
    // "(none)" lets an expected text say that a statistic must be absent.
    if (!S)
        return "(none)";
    const StatisticsData &D = S->getData();
    char text[64];
    switch (D.getType()) {
    // %g prints up to six significant digits, enough for every expected text below, such as 0.125
    // or 150283.
    case StatisticsData::Aggregate: snprintf(text, sizeof text, "%g", D.slot(0).average); break;
    case StatisticsData::Int: snprintf(text, sizeof text, "%d", D.getInt()); break;
    case StatisticsData::LLong: snprintf(text, sizeof text, "%lld", D.getLLong()); break;
    case StatisticsData::Float: snprintf(text, sizeof text, "%g", static_cast<double>(D.getFloat())); break;
    case StatisticsData::Double: snprintf(text, sizeof text, "%g", D.getDouble()); break;
    // Text-valued statistics, such as the file system type or the checksum, return their string; a
    // null one prints "(null)".
    default: return D.getString() ? D.getString() : "(null)";
    }
    return text;
}

// Every element the collector knows reaches its field or statistic, whatever the case of its name.
TEST_P(CollectorParserTest, EveryElementInAnyCase) {
    // Every host-level element the test expects to reach a HostObject field or the context's
    // credentials.
    const std::string host =
        "<server><uptime>77</uptime><poll>30</poll><startdelay>5</startdelay><localhostname>box</localhostname>"
        "<controlfile>/etc/rc</controlfile><httpd><address>10.0.0.1</address><port>2812</port><ssl>1</ssl></httpd>"
        "<credentials><username>u</username><password>p</password></credentials></server>"
        "<platform><name>Linux</name><release>6.1</release><version>#1</version><machine>x86_64</machine><cpu>8</cpu>"
        "<memory>1024</memory><swap>512</swap></platform>";
    struct Value {
        int type;
        // nullptr for statistics without a descriptor; port and unix checks are keyed by one built
        // from their parts, e.g. db:5432/x [PGSQL/TCP] from hostname, portnumber, request,
        // protocol and type.
        const char *descriptor;
        const char *text;
    };
    struct Service {
        const char *name;
        std::string xml;
        std::vector<Value> values;
    } services[] = {
        {"sys",
         "<type>5</type><status>32</status><status_hint>1</status_hint><monitor>2</monitor><monitormode>1</monitormode>"
         "<onreboot>1</onreboot><pendingaction>4</pendingaction><system><load><avg01>0.67</avg01><avg05>9</avg05></load>"
         "<cpu><user>49.5</user><system>0.75</system><wait>0.25</wait></cpu><memory><percent>55.5</percent>"
         "<kilobyte>150283</kilobyte></memory><swap><percent>1.5</percent><kilobyte>42</kilobyte></swap></system>"
         "<uptime>15113</uptime>",
         {{StatisticsType_LoadAverage, nullptr, "0.67"}, {StatisticsType_CpuUser, nullptr, "49.5"},
          {StatisticsType_CpuSystem, nullptr, "0.75"}, {StatisticsType_CpuWait, nullptr, "0.25"},
          {StatisticsType_MemoryPercent, nullptr, "55.5"}, {StatisticsType_MemoryKilobyte, nullptr, "150283"},
          {StatisticsType_SwapPercent, nullptr, "1.5"}, {StatisticsType_SwapKilobyte, nullptr, "42"},
          {StatisticsType_ProcessUptime, nullptr, "(none)"}}},
        {"proc",
         "<type>3</type><pid>1373</pid><ppid>1</ppid><uid>7</uid><gid>8</gid><uptime>99</uptime><threads>4</threads>"
         "<children>2</children><memory><percent>1.5</percent><percenttotal>2.5</percenttotal><kilobyte>300</kilobyte>"
         "<kilobytetotal>400</kilobytetotal></memory><cpu><percent>3.5</percent><percenttotal>4.5</percenttotal></cpu>"
         "<read><bytes><count>10</count><total>11</total></bytes><operations><count>12</count><total>13</total></operations></read>"
         "<write><bytes><count>14</count><total>15</total></bytes><operations><count>16</count><total>17</total></operations></write>",
         {{StatisticsType_Pid, nullptr, "1373"}, {StatisticsType_ParentPid, nullptr, "1"}, {StatisticsType_Uid, nullptr, "7"},
          {StatisticsType_Gid, nullptr, "8"}, {StatisticsType_ProcessUptime, nullptr, "99"},
          {StatisticsType_ProcessThreads, nullptr, "4"}, {StatisticsType_ProcessChildren, nullptr, "2"},
          {StatisticsType_ProcessMemoryPercent, nullptr, "1.5"}, {StatisticsType_ProcessMemoryPercentTotal, nullptr, "2.5"},
          {StatisticsType_ProcessMemoryKilobyte, nullptr, "300"}, {StatisticsType_ProcessMemoryKilobyteTotal, nullptr, "400"},
          {StatisticsType_ProcessCpuPercent, nullptr, "3.5"}, {StatisticsType_ProcessCpuPercentTotal, nullptr, "4.5"},
          {StatisticsType_ProcessReadBytes, nullptr, "10"}, {StatisticsType_ProcessReadBytesTotal, nullptr, "11"},
          {StatisticsType_ProcessReadOperations, nullptr, "12"}, {StatisticsType_ProcessReadOperationsTotal, nullptr, "13"},
          {StatisticsType_ProcessWriteBytes, nullptr, "14"}, {StatisticsType_ProcessWriteBytesTotal, nullptr, "15"},
          {StatisticsType_ProcessWriteOperations, nullptr, "16"}, {StatisticsType_ProcessWriteOperationsTotal, nullptr, "17"}}},
        {"fs",
         "<type>0</type><fstype>ext4</fstype><fsflags>rw</fsflags><mode>755</mode><block><percent>5.5</percent>"
         "<usage>100.5</usage><total>200.5</total></block><inode><percent>6.5</percent><usage>7</usage><total>8</total></inode>"
         "<read><bytes><count>20</count><total>21</total></bytes><operations><count>2</count><total>23</total></operations></read>"
         "<write><bytes><count>24</count><total>25</total></bytes><operations><count>2</count><total>27</total></operations></write>"
         "<servicetime><read>1</read><write>2</write><wait>3</wait><run>4</run></servicetime>",
         {{StatisticsType_FilesystemType, nullptr, "ext4"}, {StatisticsType_Flags, nullptr, "rw"},
          {StatisticsType_Mode, nullptr, "755"}, {StatisticsType_SpacePercent, nullptr, "5.5"},
          {StatisticsType_SpaceUsage, nullptr, "100.5"}, {StatisticsType_SpaceTotal, nullptr, "200.5"},
          {StatisticsType_InodePercent, nullptr, "6.5"}, {StatisticsType_InodeUsage, nullptr, "7"},
          {StatisticsType_InodeTotal, nullptr, "8"}, {StatisticsType_FilesystemReadBytes, nullptr, "20"},
          {StatisticsType_FilesystemReadBytesTotal, nullptr, "21"}, {StatisticsType_FilesystemReadOperations, nullptr, "2"},
          {StatisticsType_FilesystemReadOperationsTotal, nullptr, "23"}, {StatisticsType_FilesystemWriteBytes, nullptr, "24"},
          {StatisticsType_FilesystemWriteBytesTotal, nullptr, "25"}, {StatisticsType_FilesystemWriteOperations, nullptr, "2"},
          {StatisticsType_FilesystemWriteOperationsTotal, nullptr, "27"}, {StatisticsType_FilesystemServiceTimeRead, nullptr, "1"},
          {StatisticsType_FilesystemServiceTimeWrite, nullptr, "2"}, {StatisticsType_FilesystemServiceTimeWait, nullptr, "3"},
          {StatisticsType_FilesystemServiceTimeRun, nullptr, "4"}, {StatisticsType_FilesystemServiceTime, nullptr, "2.5"}}},
        {"file",
         "<type>2</type><timestamps><access>101</access><change>102</change><modify>103</modify></timestamps>"
         "<size>104</size><checksum type=\"SHA1\">abc</checksum>",
         {{StatisticsType_AccessTimestamp, nullptr, "101"}, {StatisticsType_ChangeTimestamp, nullptr, "102"},
          {StatisticsType_ModificationTimestamp, nullptr, "103"}, {StatisticsType_Size, nullptr, "104"},
          {StatisticsType_Checksum, "SHA1", "abc"}}},
        {"remote",
         "<type>4</type><icmp><type>Ping</type><responsetime>0.5</responsetime></icmp><port><hostname>db</hostname>"
         "<portnumber>5432</portnumber><request>/x</request><protocol>PGSQL</protocol><type>TCP</type>"
         "<responsetime>0.25</responsetime><certificate><valid>30</valid></certificate></port>"
         "<unix><path>/run/s</path><protocol>HTTP</protocol><responsetime>0.125</responsetime></unix>",
         {{StatisticsType_PingResponseTime, nullptr, "0.5"}, {StatisticsType_PortResponseTime, "db:5432/x [PGSQL/TCP]", "0.25"},
          {StatisticsType_CertificateValidDays, "db:5432/x [PGSQL/TCP]", "30"},
          {StatisticsType_UnixResponseTime, "/run/s [HTTP]", "0.125"}}},
        {"prog",
         "<type>7</type><program><started>1</started><status>3</status><output>all well</output></program>"
         "<every><type>2</type><cron>0 * * * *</cron></every>",
         {{StatisticsType_ProgramStatus, nullptr, "3"}, {StatisticsType_ProgramOutput, nullptr, "all well"}}},
        {"eth0",
         "<type>8</type><link><state>1</state><speed>1000</speed><duplex>1</duplex><download><bytes><now>31</now>"
         "<total>32</total></bytes><packets><now>33</now><total>34</total></packets><errors><now>35</now><total>36</total>"
         "</errors></download><upload><bytes><now>41</now><total>42</total></bytes><packets><now>43</now><total>44</total>"
         "</packets><errors><now>45</now><total>46</total></errors></upload></link>"
         "<every><type>1</type><counter>2</counter><number>3</number></every>",
         {{StatisticsType_LinkState, nullptr, "1"}, {StatisticsType_LinkSpeed, nullptr, "1000"},
          {StatisticsType_LinkDuplex, nullptr, "1"}, {StatisticsType_DownloadBytes, nullptr, "31"},
          {StatisticsType_DownloadBytesTotal, nullptr, "32"}, {StatisticsType_DownloadPackets, nullptr, "33"},
          {StatisticsType_DownloadPacketsTotal, nullptr, "34"}, {StatisticsType_DownloadErrors, nullptr, "35"},
          {StatisticsType_DownloadErrorsTotal, nullptr, "36"}, {StatisticsType_UploadBytes, nullptr, "41"},
          {StatisticsType_UploadBytesTotal, nullptr, "42"}, {StatisticsType_UploadPackets, nullptr, "43"},
          {StatisticsType_UploadPacketsTotal, nullptr, "44"}, {StatisticsType_UploadErrors, nullptr, "45"},
          {StatisticsType_UploadErrorsTotal, nullptr, "46"}}},
    };
    // One report holding every service, then a group and an event, so a single parse covers every
    // element.
    std::string xml = host + "<services>";
    for (const Service &s : services)
        xml += std::string("<service name=\"") + s.name + "\">" + s.xml + "</service>";
    xml += "</services><servicegroups><servicegroup name=\"web\"><service>proc</service></servicegroup></servicegroups>"
           "<event><id>512</id><service>sys</service><state>1</state><action>1</action><type>5</type>"
           "<message>down</message><collected_sec>5</collected_sec><collected_usec>6</collected_usec></event>";
    // Three spellings of one report: as written, all upper case, and upper and lower in turn.
    for (const std::string &variant : {xml, recased(xml, false), recased(xml, true)}) {
        // Names the variant in any failure below.
        SCOPED_TRACE(variant.substr(0, 120));
        CollectorContext C;
        parse(C, report(variant));
        ASSERT_EQ(C.state, 1);
        const HostObject &H = *C.host;
        EXPECT_EQ(H.uptime, 77);
        EXPECT_EQ(H.poll, 30);
        EXPECT_EQ(H.startdelay, 5);
        // localhostname sets the host's name, not a service.
        EXPECT_EQ(H.nameid, Name::id("box"));
        EXPECT_EQ(H.controlfilenameid, Name::id("/etc/rc"));
        EXPECT_EQ(H.ipaddrin, "10.0.0.1");
        EXPECT_EQ(H.portin, 2812);
        EXPECT_EQ(H.sslin, 1);
        EXPECT_EQ(H.platformname + " " + H.platformrelease + " " + H.platformversion + " " + H.platformmachine,
                  "Linux 6.1 #1 x86_64");
        EXPECT_EQ(H.platformcpu, 8);
        EXPECT_EQ(H.platformmemory, 1024);
        EXPECT_EQ(H.platformswap, 512);
        // Comes from the sys service's uptime, while the server's uptime (77) goes to H.uptime;
        // the sys expectations above require no ProcessUptime statistic for it.
        EXPECT_EQ(H.platformuptime, 15113);
        // Credentials go to the context, not to the host.
        EXPECT_EQ(C.username.value_or("-") + " " + C.password.value_or("-"), "u p");
        for (const Service &s : services) {
            ServiceObject *S = service(C, s.name);
            ASSERT_NE(S, nullptr) << s.name;
            for (const Value &v : s.values)
                EXPECT_EQ(valueOf(S->getStatistics(v.type, v.descriptor)), v.text) << s.name << " statistic " << v.type;
        }
        const ServiceObject *sys = service(C, "sys"), *prog = service(C, "prog"), *eth0 = service(C, "eth0");
        EXPECT_EQ(sys->type, ServiceType_System);
        EXPECT_EQ(sys->status, 32);
        EXPECT_EQ(sys->statushint, 1);
        EXPECT_EQ(sys->monitoringstate, 2);
        EXPECT_EQ(sys->monitoringmode, 1);
        EXPECT_EQ(sys->onreboot, 1);
        EXPECT_EQ(sys->pendingaction, 4);
        EXPECT_EQ(prog->everytype, 2);
        EXPECT_EQ(prog->everycron, "0 * * * *");
        EXPECT_EQ(eth0->everycyclecounter, 2);
        EXPECT_EQ(eth0->everycyclenumber, 3);
        ASSERT_EQ(H.servicegroups.size(), 1u);
        // Only proc is a member of the one group.
        EXPECT_TRUE(H.servicegroups[0]->members.member(Name::id("proc")));
        EXPECT_EQ(C.event.event, EventKind_Existence);
        EXPECT_EQ(C.event.state, 1);
        EXPECT_EQ(C.event.action, Action_Alert);
        EXPECT_EQ(C.event.servicetype, ServiceType_System);
        EXPECT_EQ(C.event.message, "down");
        EXPECT_EQ(C.event.service_nameid, Name::id("sys"));
        EXPECT_EQ(C.event.collectedsec, 5);
        EXPECT_EQ(C.event.collectedusec, 6);
        // Each variant parses into a fresh context, so the host must be released before the next.
        release(C);
    }
}

// Refusals that leave the host as it was: the context says how the finish treats the host.
TEST_P(CollectorParserTest, Refusals) {
    // message must appear in the exception text; tooLarge is the flag the context must carry
    // afterwards.
    struct Case {
        const char *what;
        std::string xml;
        const char *message;
        bool tooLarge;
    } cases[] = {
        {"old agent", report("", "5.1"), "Unsupported Vigil version (5.1)", false},
        {"no id", "<vigil version=\"5.33.0\"></vigil>", "The id attribute is missing in vigil element", false},
        {"second root", report("") + "<vigil id=\"x\" version=\"5.33.0\"/>", "invalid tag <vigil> (parser state: 1)", false},
        {"event kind not in the table", report("<event><id>3</id></event>"), "Value of <id> out of range: 3", false},
        {"event state", report("<event><state>9</state></event>"), "Value of <state> out of range: 9", false},
        {"port", report("<server><httpd><port>70000</port></httpd></server>"), "Value of <port> out of range: 70000", false},
        {"a number that is none", report("<platform><cpu>many</cpu></platform>"), "", false},
        {"long name", report("<services><service name=\"" + std::string(300, 'x') + "\"/></services>"), "Report too large", true},
        {"deep", report(nested(70)),
         "Report too large -- more than 64 nested elements", true},
    };
    for (const Case &c : cases) {
        CollectorContext C;
        // The placeholder lets 549 fail a case that throws nothing: find("") matches any text, so
        // the case with an empty expected message is checked only by 549.
        std::string message = "no exception";
        try {
            parse(C, c.xml);
        } catch (const vrel::Exception &e) {
            message = e.message();
        }
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        EXPECT_NE(message, "no exception") << c.what;
        // Only the size refusals, a 300-character name and nesting 70 deep, set the flag; every
        // other refusal must leave it false.
        EXPECT_EQ(C.tooLarge, c.tooLarge) << c.what;
        // Runs after a throw as well, since the context may hold a host made before the refusal.
        release(C);
    }
}

// One dialect is enough for the parse; dialectName names the instance.
INSTANTIATE_TEST_SUITE_P(Dialects, CollectorParserTest, ::testing::Values("sqlite"), marlo::test::dialectName);

} // namespace
} // namespace corvan::test
