// Writes the agent reports that bench/collector.sh posts: one file per agent (report-N.xml in the given
// folder), each a distinct agent identity with the given number of services, as the test tree's
// generator makes them; with EVENTS 1 each report also carries one failure event of its second service.
//
// Usage: agent-reports FOLDER [AGENTS=1000] [SERVICES=60] [EVENTS=0]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/AgentReport.hpp"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FOLDER [AGENTS] [SERVICES]\n", argv[0]);
        return 2;
    }
    int agents = argc > 2 ? atoi(argv[2]) : 1000;
    int services = argc > 3 ? atoi(argv[3]) : 60;
    bool events = argc > 4 && atoi(argv[4]) > 0;
    for (int n = 0; n < agents; n++) {
        corvan::test::AgentReportOptions o;
        o.vigilid = "bench-agent-" + std::to_string(n);
        o.localhostname = "bench-" + std::to_string(n) + ".example.org";
        o.services = services;
        o.seed = static_cast<unsigned>(n + 1);
        o.hostgroups = {"Bench"};
        if (events)
            o.events = {corvan::test::AgentEvent{corvan::test::agentServiceName(o, 1)}};
        std::string path = std::string(argv[1]) + "/report-" + std::to_string(n) + ".xml";
        FILE *f = fopen(path.c_str(), "w");
        if (!f) {
            perror(path.c_str());
            return 1;
        }
        std::string report = corvan::test::agentReport(o);
        fwrite(report.data(), 1, report.size(), f);
        fclose(f);
    }
    return 0;
}
