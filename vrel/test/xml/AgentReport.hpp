/*
 * Generates a full agent report as an XML string: a fixed header for server and platform, then one
 * service element per index, then a service group and one event, both naming process-0. Tests rely
 * on the names process-0 to process-(n-1), on the event message, and on every service having
 * exactly one name attribute. Per-service numbers derive from the index i; for i = 1234 the
 * collected_sec is 1700000234 (i % 1000 as three digits), the pid 2234, the port 8234 and the usec
 * 8638.
 */
#pragma once
// Agent reports as agents post them, with any number of services, for the XML tests and the XML benchmark.
#include <cstdio>
#include <string>

namespace vrel::test {

/** A report with the given number of process services (each with memory, cpu and a port test) and one event. */
inline std::string agentReport(int services) {
    std::string xml;
    // The size is reserved up front from about 900 bytes per service plus a 1 KiB frame, so
    // appending 10000 services does not reallocate over and over.
    xml.reserve(1024 + (size_t)services * 900);
    xml += "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
           "<vigil id=\"9f2c61e04f1b3d0b8e7a5c2d4e6f8a1b\" incarnation=\"1700000000\" version=\"5.34.0\">\n"
           "<server><uptime>86400</uptime><poll>30</poll><startdelay>0</startdelay>"
           "<localhostname>web-01.example.net</localhostname><controlfile>/etc/vigilrc</controlfile>"
           "<httpd><address>10.0.0.15</address><port>2812</port><ssl>0</ssl></httpd>"
           "<credentials><username>agent</username><password>s&amp;cret</password></credentials></server>\n"
           "<platform><name>Linux</name><release>6.1.0-18-amd64</release><version>#1 SMP PREEMPT_DYNAMIC</version>"
           "<machine>x86_64</machine><cpu>8</cpu><memory>16318256</memory><swap>1000444</swap></platform>\n"
           "<services>\n";
    // snprintf cuts an entry at 1024 bytes instead of writing past the buffer.
    char service[1024];
    for (int i = 0; i < services; i++) {
        snprintf(service, sizeof service,
                 "<service name=\"process-%d\"><type>3</type><collected_sec>1700000%03d</collected_sec>"
                 "<collected_usec>%d</collected_usec><status>0</status><status_hint>0</status_hint>"
                 "<monitor>1</monitor><monitormode>0</monitormode><onreboot>0</onreboot><pendingaction>0</pendingaction>"
                 "<pid>%d</pid><ppid>1</ppid><uid>0</uid><euid>0</euid><gid>0</gid><uptime>3600</uptime>"
                 "<threads>4</threads><children>0</children>"
                 "<memory><percent>0.5</percent><percenttotal>0.5</percenttotal><kilobyte>81234</kilobyte>"
                 "<kilobytetotal>81234</kilobytetotal></memory>"
                 "<cpu><percent>0.1</percent><percenttotal>0.1</percenttotal></cpu>"
                 "<port><hostname>localhost</hostname><portnumber>%d</portnumber><request><![CDATA[/status?id=%d]]></request>"
                 "<protocol>HTTP</protocol><type>TCP</type><responsetime>0.001</responsetime></port></service>\n",
                 i, i % 1000, i * 7 % 1000000, 1000 + i, 8000 + i % 1000, i);
        // Each entry is appended right after it is formatted, so one buffer serves every service.
        xml += service;
    }
    xml += "</services>\n"
           "<servicegroups><servicegroup name=\"web servers\"><service>process-0</service></servicegroup></servicegroups>\n"
           "<event><collected_sec>1700000000</collected_sec><collected_usec>1</collected_usec><service>process-0</service>"
           "<type>3</type><id>2</id><state>0</state><action>1</action><message><![CDATA[process is running]]></message>"
           "</event>\n"
           "</vigil>\n";
    return xml;
}

} // namespace vrel::test
