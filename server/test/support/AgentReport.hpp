#pragma once
// Realistic agent reports for the collector's tests and benchmark: the root with identity, version and
// incarnation, platform, server (with the agent's web interface and credentials), services of every kind
// an agent sends (the system, processes, file systems, files, remote hosts with port and ping checks,
// programs, network links), service groups, host groups and at most one event. Values vary with the
// service's position and a seed, so consecutive reports of one agent differ as real ones do.
#include <cstdio>
#include <string>
#include <vector>

namespace corvan::test {

struct AgentEvent {
    std::string service;
    int id = 0x1;       // event kind, one bit
    int state = 1;      // 0 succeeded, 1 failed
    int action = 1;     // alert
    int type = 3;       // service type
    std::string message = "process is not running";
    long long collectedsec = 1700000000;
};

struct AgentReportOptions {
    std::string vigilid = "agent-1";
    std::string version = "5.33.0";
    long long incarnation = 1700000000;
    std::string localhostname = "host-1.example.org";
    /** Services in all, the System service first (1 to 10,000 and beyond). */
    int services = 60;
    int servicegroups = 2;
    std::vector<std::string> hostgroups;
    std::string username = "admin";
    std::string password = "agent-secret";
    std::vector<AgentEvent> events;
    /** The poll cycle in seconds. */
    int poll = 30;
    /** Varies the measured values. */
    unsigned seed = 1;
    /** Inserted in <vigil> before <services>. */
    std::string extraBeforeServices;
    /** Services of the test's own, with known values, inserted after the generated ones in <services>. */
    std::string extraServices;
};

/** Service types of the reports, as the agent numbers them. */
enum AgentServiceType { Filesystem = 0, Directory = 1, File = 2, Process = 3, RemoteHost = 4, System = 5, Fifo = 6, Program = 7, Net = 8 };

/** The kind of the service at a position: 0 is the system, the rest cycle over the other kinds. */
inline int agentServiceType(int index) {
    static const int Cycle[] = {Process, Filesystem, File, RemoteHost, Program, Net, Process, Directory, Fifo};
    return index == 0 ? System : Cycle[(index - 1) % 9];
}

/** The service's name as the report writes it (the collector lower-cases names). */
inline std::string agentServiceName(const AgentReportOptions &o, int index) {
    if (index == 0)
        return o.localhostname;
    static const char *Kind[] = {"filesystem", "directory", "file", "process", "host", "system", "fifo", "program", "net"};
    return std::string(Kind[agentServiceType(index)]) + "-" + std::to_string(index);
}

inline std::string agentReport(const AgentReportOptions &o) {
    std::string x;
    x.reserve(static_cast<size_t>(o.services) * 700 + 2048);
    char b[1024];
    auto add = [&](const char *fmt, auto... args) {
        snprintf(b, sizeof b, fmt, args...);
        x += b;
    };
    unsigned r = o.seed;
    auto rnd = [&](unsigned mod) {
        r = r * 1103515245u + 12345u;
        return (r >> 16) % mod;
    };
    add("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<vigil id=\"%s\" incarnation=\"%lld\" version=\"%s\">\n",
        o.vigilid.c_str(), o.incarnation, o.version.c_str());
    add("<server><uptime>%u</uptime><poll>%d</poll><startdelay>0</startdelay><localhostname>%s</localhostname>"
        "<controlfile>/etc/agentrc</controlfile><httpd><address>127.0.0.1</address><port>2812</port><ssl>0</ssl></httpd>"
        "<credentials><username>%s</username><password>%s</password></credentials></server>\n",
        1000 + rnd(100000), o.poll, o.localhostname.c_str(), o.username.c_str(), o.password.c_str());
    x += "<platform><name>Linux</name><release>6.1.0</release><version>#1 SMP</version><machine>x86_64</machine>"
         "<cpu>8</cpu><memory>16318412</memory><swap>1048572</swap></platform>\n";
    x += o.extraBeforeServices;
    x += "<services>\n";
    for (int i = 0; i < o.services; i++) {
        int type = agentServiceType(i);
        // A service that an event reports failing carries the event's kind in its status, as the agent's does.
        int status = 0;
        for (const AgentEvent &e : o.events)
            if (e.state == 1 && e.service == agentServiceName(o, i))
                status |= e.id;
        add("<service name=\"%s\"><type>%d</type><collected_sec>%lld</collected_sec><collected_usec>%u</collected_usec>"
            "<status>%d</status><status_hint>0</status_hint><monitor>1</monitor><monitormode>0</monitormode>"
            "<onreboot>0</onreboot><pendingaction>0</pendingaction>",
            agentServiceName(o, i).c_str(), type, o.incarnation + 60, rnd(1000000), status);
        switch (type) {
        case System:
            add("<system><load><avg01>%u.%02u</avg01><avg05>0.50</avg05><avg15>0.40</avg15></load><cpu><user>%u.%u</user>"
                "<system>%u.%u</system><wait>0.%u</wait></cpu><memory><percent>%u.%u</percent><kilobyte>%u</kilobyte></memory>"
                "<swap><percent>0.0</percent><kilobyte>0</kilobyte></swap></system><uptime>%u</uptime>",
                rnd(4), rnd(100), rnd(50), rnd(10), rnd(20), rnd(10), rnd(10), rnd(90), rnd(10), 100000 + rnd(900000), 5000 + rnd(100000));
            break;
        case Process:
            add("<pid>%u</pid><ppid>1</ppid><uid>0</uid><euid>0</euid><gid>0</gid><uptime>%u</uptime><threads>%u</threads>"
                "<children>%u</children><memory><percent>%u.%u</percent><percenttotal>%u.%u</percenttotal>"
                "<kilobyte>%u</kilobyte><kilobytetotal>%u</kilobytetotal></memory><cpu><percent>%u.%u</percent>"
                "<percenttotal>%u.%u</percenttotal></cpu><read><bytes><count>%u</count><total>%u</total></bytes></read>"
                "<write><bytes><count>%u</count><total>%u</total></bytes></write>",
                100 + rnd(30000), rnd(100000), 1 + rnd(64), rnd(8), rnd(10), rnd(10), rnd(10), rnd(10), rnd(500000),
                rnd(900000), rnd(50), rnd(10), rnd(50), rnd(10), rnd(10000), rnd(1000000), rnd(10000), rnd(1000000));
            break;
        case Filesystem:
            add("<fstype>ext4</fstype><fsflags>rw,relatime</fsflags><mode>755</mode><uid>0</uid><gid>0</gid>"
                "<block><percent>%u.%u</percent><usage>%u.%u</usage><total>%u.0</total></block>"
                "<inode><percent>%u.%u</percent><usage>%u</usage><total>6553600</total></inode>"
                "<read><bytes><count>%u</count><total>%u</total></bytes><operations><count>%u</count><total>%u</total></operations></read>"
                "<write><bytes><count>%u</count><total>%u</total></bytes><operations><count>%u</count><total>%u</total></operations></write>"
                "<servicetime><read>%u.%u</read><write>%u.%u</write></servicetime>",
                rnd(100), rnd(10), rnd(100000), rnd(10), 200000, rnd(100), rnd(10), rnd(6553600), rnd(100000),
                rnd(10000000), rnd(1000), rnd(1000000), rnd(100000), rnd(10000000), rnd(1000), rnd(1000000), rnd(10),
                rnd(10), rnd(10), rnd(10));
            break;
        case File:
            add("<mode>644</mode><uid>0</uid><gid>0</gid><timestamps><access>%lld</access><change>%lld</change>"
                "<modify>%lld</modify></timestamps><size>%u</size><checksum type=\"SHA1\">%08x%08x%08x%08x%08x</checksum>",
                o.incarnation - rnd(1000), o.incarnation - rnd(1000), o.incarnation - rnd(1000), rnd(1000000), rnd(~0u),
                rnd(~0u), rnd(~0u), rnd(~0u), rnd(~0u));
            break;
        case RemoteHost:
            add("<icmp><type>Ping</type><responsetime>0.%03u</responsetime></icmp>"
                "<port><hostname>backend-%d.example.org</hostname><portnumber>443</portnumber><request><![CDATA[/]]></request>"
                "<protocol>HTTP</protocol><type>TCP</type><responsetime>0.%03u</responsetime>"
                "<certificate><valid>%u</valid></certificate></port>"
                "<port><hostname>backend-%d.example.org</hostname><portnumber>5432</portnumber><request></request>"
                "<protocol>PGSQL</protocol><type>TCP</type><responsetime>0.%03u</responsetime></port>",
                rnd(1000), i, rnd(1000), 30 + rnd(300), i, rnd(1000));
            break;
        case Program:
            add("<program><started>%lld</started><status>%u</status><output><![CDATA[check ok %u]]></output></program>",
                o.incarnation, rnd(2), rnd(1000));
            break;
        case Net:
            add("<link><state>1</state><speed>1000000000</speed><duplex>1</duplex>"
                "<download><packets><now>%u</now><total>%u</total></packets><bytes><now>%u</now><total>%u</total></bytes>"
                "<errors><now>0</now><total>%u</total></errors></download>"
                "<upload><packets><now>%u</now><total>%u</total></packets><bytes><now>%u</now><total>%u</total></bytes>"
                "<errors><now>0</now><total>0</total></errors></upload></link>",
                rnd(10000), rnd(100000000), rnd(10000000), rnd(1000000000), rnd(10), rnd(10000), rnd(100000000),
                rnd(10000000), rnd(1000000000));
            break;
        default:
            add("<mode>755</mode><uid>0</uid><gid>0</gid><timestamps><access>%lld</access><change>%lld</change>"
                "<modify>%lld</modify></timestamps>",
                o.incarnation, o.incarnation, o.incarnation);
            break;
        }
        x += "</service>\n";
    }
    x += o.extraServices;
    x += "</services>\n<servicegroups>";
    for (int g = 0; g < o.servicegroups; g++) {
        add("<servicegroup name=\"group %d\">", g);
        for (int i = g + 1; i < o.services; i += o.servicegroups + 1)
            add("<service>%s</service>", agentServiceName(o, i).c_str());
        x += "</servicegroup>";
    }
    x += "</servicegroups>\n";
    if (!o.hostgroups.empty()) {
        x += "<hostgroups>";
        for (const std::string &g : o.hostgroups)
            add("<name>%s</name>", g.c_str());
        x += "</hostgroups>\n";
    }
    for (const AgentEvent &e : o.events)
        add("<event><collected_sec>%lld</collected_sec><collected_usec>0</collected_usec><service>%s</service>"
            "<type>%d</type><id>%d</id><state>%d</state><action>%d</action><message><![CDATA[%s]]></message></event>\n",
            e.collectedsec, e.service.c_str(), e.type, e.id, e.state, e.action, e.message.c_str());
    x += "</vigil>\n";
    return x;
}

} // namespace corvan::test
