#pragma once
// The parse context of one agent report, on the handler's stack: the parser state, the host being
// applied and what the report says beyond the host (credentials, host groups, the event). What the
// report says of the host is recorded first and applied only once the whole report parsed, so a refused
// report leaves the host as it was. Shared by the servlet (CollectorServlet.cpp) and the element
// handlers (CollectorParser.cpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "events/Event.hpp"
#include "statistics/StatisticsAggregate.hpp"

namespace vrel {
class HttpRequest;
class HttpResponse;
} // namespace vrel

namespace corvan {

struct CollectorContext {
    // Host states.
    static constexpr int None = 0;
    static constexpr int New = 2;
    static constexpr int Changed = 3;
    static constexpr int Unchanged = 4;
    static constexpr int Drop = 5;

    int state = 0;
    long long userid = -1;
    long long hostid = 0;
    std::string descriptor;
    vrel::HttpRequest *request = nullptr;
    vrel::HttpResponse *response = nullptr;
    /** The host being applied: the borrowed one or the one being made. */
    HostObject *host = nullptr;
    /** The cached host of the report's identity, borrowed for writing until the report is applied. */
    HostObject::Write borrowed;
    /** The host that the report makes, until it is saved. */
    std::unique_ptr<HostObject> made;
    ServiceObject *service = nullptr;
    ServiceGroupObject *servicegroup = nullptr;
    int hoststate = None;
    bool groupsdue = false;
    long long incarnation = 0;
    int64_t timeframes[StatisticsAggregate::Levels] = {};
    Event event;
    bool credentials = false;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::vector<std::string> hostgroups;
    long long readops = -1, writeops = -1;
    float readtime = 0, writetime = 0, waittime = 0, runtime = 0;

    // Beyond the record of one report: bounds and the skipping of elements the state does not know.
    /** The report's agent identity, for the failure line. */
    std::string vigilid;
    /** Elements open inside a skipped one (0: none skipped). */
    int skip = 0;
    /** Elements open in all. */
    int depth = 0;
    int services = 0;
    int servicegroups = 0;
    int groupMembers = 0;
    int descriptors = 0;
    bool eventSeen = false;
    /** A bound was passed: the answer is 413. */
    bool tooLarge = false;
    /** The host has no name yet: the finish gives it the reverse-DNS name of the address. */
    bool needsName = false;
    /** The report runs on a connector's loop, which must not wait: only a known host that can be
     *  borrowed at once, with the incarnation it has, is applied there. */
    bool onLoop = false;
    /** Raised at the root, before anything changed, by a report that cannot be applied on the loop. */
    struct LeaveLoop {};

    /** The host's services by name id, sorted, built when the services element starts. */
    std::vector<std::pair<long long, ServiceObject *>> byName;

    /** One change to the host that the report asks for, in report order (CollectorParser.cpp). */
    struct Change {
        int code;
        int type;
        int kind;
        /** Offsets into texts, -1 for none. */
        int text;
        int descriptor;
        long long number;
        double real;
    };
    std::vector<Change> changes;
    /** The texts of the changes, each ended by a NUL. */
    std::string texts;
    /** The report's agent version, and the service its event names. */
    std::string version;
    std::optional<std::string> eventService;
};

namespace CollectorParser {
/** Parses the whole report into the context, then applies it to the context's host; an exception ends
 *  the parse before anything of the host changed. */
void parse(CollectorContext &C, const char *xml);
} // namespace CollectorParser

} // namespace corvan
