/*
 * Maps the engine's integer codes to constant words and, for actions, words back to codes, using
 * fixed tables in this unit. Most kinds of code index a plain array through one bounds-checked
 * lookup, so a code out of range gives null; the static_asserts keep each array as long as its
 * enum's highest code plus one. The event table is searched in its written order: by exact id for
 * names and service masks, and by the first shared bit when a service's status mask is put into
 * words. Every text returned is a string literal or null.
 */
#include "descriptions/Config.hpp"

#include <cstdio>
#include <iterator>
#include <strings.h>

#include "descriptions/Codes.hpp"
#include "exceptions/Exception.hpp"

namespace corvan {

namespace {

// Service-type masks: bit n for service type n (Filesystem 0 ... Net 8).
constexpr int AllServices = 0x1FF;

// Row order matters: a status mask takes the first row that shares a bit with it.
constexpr Config::EventRow Events[] = {
    {EventKind_Action, "Action", "Action done", "Action done", "Action done", AllServices},
    {EventKind_ByteIn, "ByteIn", "Download bytes exceeded", "Download bytes ok", "Download bytes changed", 0x100},
    {EventKind_ByteOut, "ByteOut", "Upload bytes exceeded", "Upload bytes ok", "Upload bytes changed", 0x100},
    {EventKind_Checksum, "Checksum", "Checksum failed", "Checksum succeeded", "Checksum changed", 0x4},
    {EventKind_Connection, "Connection", "Connection failed", "Connection succeeded", "Connection changed", 0x18},
    {EventKind_Content, "Content", "Content failed", "Content succeeded", "Content match", 0x4},
    {EventKind_Data, "Data", "Data access error", "Data access succeeded", "Data access changed", 0x18F},
    {EventKind_Execution, "Execution", "Execution failed", "Execution succeeded", "Execution changed", AllServices},
    {EventKind_FilesystemFlags, "Filesystem flags", "Filesystem flags failed", "Filesystem flags succeeded", "Filesystem flags changed", 0x1},
    {EventKind_GID, "GID", "GID failed", "GID succeeded", "GID changed", 0x47},
    {EventKind_VigilHeartbeat, "Vigil heartbeat", "Heartbeat failed", "Heartbeat recovery", "Heartbeat changed", 0x20},
    {EventKind_Ping, "Ping", "ICMP failed", "ICMP succeeded", "ICMP changed", 0x10},
    {EventKind_VigilInstance, "Vigil instance", "Vigil instance failed", "Vigil instance succeeded", "Vigil instance changed", 0x20},
    {EventKind_ValidType, "Valid type", "Invalid type", "Type succeeded", "Type changed", 0x46},
    {EventKind_Link, "Link", "Link down", "Link up", "Link changed", 0x100},
    {EventKind_Existence, "Existence", "Does not exist", "Exists", "Existence changed", 0x8F},
    {EventKind_PacketIn, "PacketIn", "Download packets exceeded", "Download packets ok", "Download packets changed", 0x100},
    {EventKind_PacketOut, "PacketOut", "Upload packets exceeded", "Upload packets ok", "Upload packets changed", 0x100},
    {EventKind_Permissions, "Permissions", "Permission failed", "Permission succeeded", "Permission changed", 0x47},
    {EventKind_PID, "PID", "PID failed", "PID succeeded", "PID changed", 0x8},
    {EventKind_PPID, "PPID", "PPID failed", "PPID succeeded", "PPID changed", 0x8},
    {EventKind_ResourceLimit, "Resource limit", "Resource limit matched", "Resource limit succeeded", "Resource limit changed", 0x29},
    {EventKind_Saturation, "Saturation", "Saturation exceeded", "Saturation ok", "Saturation changed", 0x100},
    {EventKind_Size, "Size", "Size failed", "Size succeeded", "Size changed", 0x4},
    {EventKind_Speed, "Speed", "Speed failed", "Speed ok", "Speed changed", 0x100},
    {EventKind_Status, "Status", "Status failed", "Status succeeded", "Status changed", 0x80},
    {EventKind_Timeout, "Timeout", "Timeout", "Timeout recovery", "Timeout changed", AllServices},
    {EventKind_Timestamp, "Timestamp", "Timestamp failed", "Timestamp succeeded", "Timestamp changed", 0x46},
    {EventKind_UID, "UID", "UID failed", "UID succeeded", "UID changed", 0x47},
    {EventKind_Uptime, "Uptime", "Uptime failed", "Uptime succeeded", "Uptime changed", 0x8},
    {EventKind_None, "No event", "No event", "No event", "No event", 0},
    {EventKind_All, "All events", "All events", "All events", "All events", static_cast<int>(0xFFFFFFFF)},
    {0, nullptr, nullptr, nullptr, nullptr, 0},
};

// Indexed by ServiceType, so the order must stay Filesystem 0 through Net 8.
constexpr const char *Services[] = {"Filesystem", "Directory", "File", "Process", "Host",
                                    "System", "Fifo", "Program", "Net"};
// The word for each service type in good health, by the same index as Services;
// getDescriptionServiceStatus returns it for status 0.
constexpr const char *ServiceStates[] = {"Accessible", "Accessible", "Accessible", "Running", "Online with all services",
                                         "Running", "Accessible", "Status ok", "OK"};
constexpr const char *EventStates[] = {"Succeeded", "Failed", "Changed", "Not changed", "Initializing"};
constexpr const char *HostStates[] = {"Active", "Inactive", "Ignored"};
constexpr const char *Actions[] = {"Ignored", "Alert", "Restart", "Stop", "Exec", "Unmonitor", "Start", "Monitor"};
// Lower-case twins of Actions in the same order, used only by getIdAction to parse words back into
// codes.
constexpr const char *ActionWords[] = {"ignored", "alert", "restart", "stop", "exec", "unmonitor", "start", "monitor"};
constexpr const char *ActionSelectors[] = {"Send Mail to user", "Send Mail to address", "Send Instant Message to user",
                                           "Send Instant Message to address", "Execute Program", "Execute Service"};
constexpr const char *Operators[] = {"any", "none"};
constexpr const char *Ranges[] = {"today", "now", "hour", "day", "week", "month", "3 months",
                                  "6 months", "year", "3 years", "all", "custom", "none"};
// A new enum code without a matching word, or a word without a code, fails the build here rather
// than reading past an array or leaving a code without a word.
static_assert(std::size(Ranges) == Config::Range_Last + 1);
static_assert(std::size(Services) == ServiceType_Last + 1 && std::size(ServiceStates) == ServiceType_Last + 1);
static_assert(std::size(EventStates) == EventState_Last + 1);
static_assert(std::size(HostStates) == HostStatus_Last + 1);
static_assert(std::size(ActionSelectors) == Config::ActionSelector_Last + 1 && std::size(Operators) == Config::Operator_Last + 1);
static_assert(std::size(Actions) == Action_Last + 1 && std::size(ActionWords) == Action_Last + 1);

// Negative and too-large indexes both give null; the size comes from the array's type, so no
// caller passes a length.
template <size_t N>
const char *word(const char *const (&words)[N], int index) noexcept {
    return index >= 0 && static_cast<size_t>(index) < N ? words[index] : nullptr;
}

// Exact match only: a mask such as 0x24 finds no row. The closing all-zero row lies outside
// events(), so id 0 finds the "No event" row rather than the terminator.
const Config::EventRow *row(int id) noexcept {
    for (const Config::EventRow &r : Config::events())
        if (r.id == id)
            return &r;
    return nullptr;
}

} // namespace

// The size minus one leaves out the closing row, so callers never see a row with null texts.
std::span<const Config::EventRow> Config::events() noexcept { return {Events, std::size(Events) - 1}; }

// State 3 (Not changed) and state 4 (Initializing) fall to the default and give null, as does any
// state below -1.
const char *Config::getDescriptionEvent(int id, int state) noexcept {
    const EventRow *r = row(id);
    if (!r)
        return nullptr;
    switch (state) {
    case -1: return r->name;
    case 0: return r->succeeded;
    case 1: return r->failed;
    case 2: return r->changed;
    default: return nullptr;
    }
}

// A combined mask gives 0, the same as an unknown id: 0x24 has no row of its own.
int Config::getEventServiceMap(int id) noexcept {
    const EventRow *r = row(id);
    return r ? r->serviceMask : 0;
}

// Example: status 0x24 (Connection 0x20, Timeout 0x4) with hint 0 reaches the Connection row
// before the Timeout row and gives "Connection failed"; with hint 0x20 it gives "Connection
// changed". The "All events" row matches any status with a bit from 0 to 30 set. So "Unknown"
// comes only for a status whose only set bit is the sign bit.
const char *Config::getDescriptionServiceStatus(int type, int status, int hint) noexcept {
    if (status == 0)
        return getDescriptionServiceState(type);
    for (const EventRow &r : events())
        if (r.id & status)
            return (r.id & hint) ? r.changed : r.failed;
    return "Unknown";
}

// These wrappers differ only in the array they index; each returns null for a code without a word.
const char *Config::getDescriptionService(int type) noexcept { return word(Services, type); }
const char *Config::getDescriptionServiceState(int type) noexcept { return word(ServiceStates, type); }
const char *Config::getDescriptionEventState(int state) noexcept { return word(EventStates, state); }
const char *Config::getDescriptionHostStatus(int status) noexcept { return word(HostStates, status); }
const char *Config::getDescriptionAction(int action) noexcept { return word(Actions, action); }
const char *Config::getDescriptionActionSelector(int selector) noexcept { return word(ActionSelectors, selector); }
const char *Config::getDescriptionOperator(int op) noexcept { return word(Operators, op); }

// Only the single bits 1, 2 and 4 have words; a combined value such as 3 gives null.
const char *Config::getDescriptionPermission(int permission) noexcept {
    switch (permission) {
    case 1: return "Collector access";
    case 2: return "View";
    case 4: return "Service Actions";
    default: return nullptr;
    }
}

// Unlike the other lookups, this one asserts instead of returning null. The static_assert on
// Ranges keeps every code that passes the assert inside the array.
const char *Config::getDescriptionRange(int type) {
    VREL_ASSERT(type >= 0 && type <= Range_Last);
    return Ranges[type];
}

// The index found is the Action code, because ActionWords follows the Action enum. A null or
// unknown word gives 0, the same as "ignored" itself, so a caller cannot tell the two apart.
int Config::getIdAction(const char *action) noexcept {
    if (action)
        for (size_t i = 0; i < std::size(ActionWords); i++)
            if (strcasecmp(action, ActionWords[i]) == 0)
                return static_cast<int>(i);
    return 0;
}

// Both numbers must parse: "5" alone is false, and "5.2.1" reads as 5 and 2, so it is true. "4.9"
// fails on the major version; "6.0" passes whatever its minor version.
bool Config::isSupportedVersion(const char *version) noexcept {
    int major = 0, minor = 0;
    if (!version || sscanf(version, "%d.%d", &major, &minor) != 2)
        return false;
    return major > AgentVersionMajor || (major == AgentVersionMajor && minor >= AgentVersionMinor);
}

} // namespace corvan
