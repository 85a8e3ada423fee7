#pragma once
// The agent report collector: agents post their status as an XML report to the context "/collector";
// this servlet parses it and applies it to the agent's host (held borrowed for writing), its services,
// service groups, statistics and host-group memberships, queues the host's database write and the
// report's event. Start-up registers it as "CollectorServlet" on "/".
//
// A report comes from outside: every count and length in it is capped (see Limits, documented in the
// README's configuration section) and every number is range-checked, so a bad or hostile report is
// answered 500 (413 past the counts) and changes nothing.
#include <cstddef>
#include <cstdint>

namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the POST handler; other methods are answered 405 by the wrapper. */
void CreateCollectorServlet(vrel::Wrapper *wrapper);

namespace Collector {

/** Bounds of one report, far above what a real agent sends. */
struct Limits {
    static constexpr int Services = 20000;
    static constexpr int ServiceGroups = 1000;
    static constexpr int ServicesInGroup = 20000;
    static constexpr int HostGroups = 100;
    /** Statistics with a descriptor (port, socket and checksum tests) of one service. */
    static constexpr int Descriptors = 1000;
    /** Elements open at once. */
    static constexpr int Depth = 64;
    /** Host, service and group names, descriptors and credentials. */
    static constexpr size_t Name = 255;
    /** Other texts (platform words, program output, addresses, versions). */
    static constexpr size_t Text = 4096;
    /** An event message: fits the event row, a mail line and an alert program's environment variable. */
    static constexpr size_t Message = 1024;
    /** One token of the XML (a text before it is cut or refused, a run of blanks, a piece of a comment). */
    static constexpr size_t Token = 65536;
    /** What decoding a report into UTF-8 may add to its size (bytes widened, or not UTF-8 and replaced);
     *  past it the report is refused (413) before it is decoded. */
    static constexpr size_t Widening = 1 << 20;
    /** Failed reports dumped to the logs directory (debug mode) during one run. */
    static constexpr int Dumps = 100;
    /** Reverse lookup of a new host's address, milliseconds. */
    static constexpr int LookupTimeout = 2000;
    /** The largest report body that a connector's loop reads and applies itself; a larger one goes to a
     *  processor, so that the loop's other connections never wait long behind one report. */
    static constexpr int64_t LoopBody = 64 * 1024;
};

} // namespace Collector

} // namespace corvan
