// The element handlers of an agent report: one parser state per element that has children, a table
// of what each child sets. An element that a state does not know is skipped with everything inside it,
// and so are the children of an element that carries a value, so nothing of an unknown subtree (and no
// end tag inside it) is taken for a known element or the end of the report.
#include <cstring>

#include "base/Error.hpp"
#include "cache/name/Name.hpp"
#include "collector/CollectorContext.hpp"
#include "collector/CollectorServlet.hpp"
#include "db/Sequence.hpp"
#include "descriptions/Codes.hpp"
#include "descriptions/Config.hpp"
#include "exceptions/Exception.hpp"
#include "roles/AccessManager.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"
#include "xml/XMLParser.hpp"

using namespace vrel;

namespace corvan {

namespace {

using Limits = Collector::Limits;

enum State : int {
    Start = 0, Stop = 1, Root = 2, Platform = 3, Server = 4, Httpd = 5, Service = 6, Services = 7, ServiceGroup = 8,
    ServiceGroups = 9, HostGroups = 10, EventState = 11, System = 12, Load = 13, SystemCpu = 14, SystemMemory = 15,
    Swap = 16, ServiceCpu = 17, ServiceMemory = 18, Certificate = 19, Port = 20, Unix = 21, Icmp = 22, Block = 23,
    Inode = 24, Credentials = 25, Program = 26, Every = 27, Link = 28, Download = 29, DownloadBytes = 30,
    DownloadPackets = 31, DownloadErrors = 32, Upload = 33, UploadBytes = 34, UploadPackets = 35, UploadErrors = 36,
    Read = 37, ReadBytes = 38, ReadOperations = 39, Write = 40, WriteBytes = 41, WriteOperations = 42,
    ServiceTime = 43, Timestamps = 44, StateCount
};

/** The state that the end of each state's element returns to. */
constexpr int Parent[StateCount] = {
    Start, Stop, Stop, Root, Root, Server, Services, Root, ServiceGroups, Root, Root, Root, Service, System, System,
    System, System, Service, Service, Port, Service, Service, Service, Service, Service, Server, Service, Service,
    Service, Link, Download, Download, Download, Link, Upload, Upload, Upload, Service, Read, Read, Service, Write,
    Write, Service, Service};

bool is(const char *a, const char *b) noexcept { return Str::isEqual(a, b); }

[[noreturn]] void tooLarge(CollectorContext &C, const char *what, long long limit) {
    C.tooLarge = true;
    THROW(AssertException, "Report too large -- more than %lld %s", limit, what);
}

/** The element's text, at most max bytes. */
std::string text(CollectorContext &C, const char *t, size_t max = Limits::Text) {
    if (!t)
        return std::string();
    size_t length = strlen(t);
    if (length > max)
        tooLarge(C, "bytes in an element's text", static_cast<long long>(max));
    return std::string(t, length);
}

/** An int within [low, high]; a value outside is refused, never passed on to a table lookup. */
int integer(const char *t, long long low, long long high, const char *name) {
    long long v = Str::parseLLong(t);
    if (v < low || v > high)
        THROW(AssertException, "Value of <%s> out of range: %lld", name, v);
    return static_cast<int>(v);
}
int integer(const char *t, const char *name) { return integer(t, INT32_MIN, INT32_MAX, name); }

void markChanged(CollectorContext &C) {
    if (C.hoststate != CollectorContext::New)
        C.hoststate = CollectorContext::Changed;
}

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- The root

void startRoot(CollectorContext &C, const char **attributes) {
    const char *id = XMLParser::getAttribute("id", attributes);
    if (!id)
        THROW(AssertException,
              "The id attribute is missing in vigil element -- Corvan %s requires Vigil %d.%d or later, please upgrade Vigil",
              ProductVersion, AgentVersionMajor, AgentVersionMinor);
    if (!*id)
        THROW_PLAIN(AssertException, "The vigil id attribute is empty -- please remove Vigil's id file and restart Vigil");
    C.vigilid = text(C, id, Limits::Name);
    const char *version = XMLParser::getAttribute("version", attributes);
    if (!version || !Config::isSupportedVersion(version))
        THROW(AssertException,
              "Unsupported Vigil version (%s) -- Corvan %s requires Vigil %d.%d or later, please upgrade Vigil",
              version ? version : "?", ProductVersion, AgentVersionMajor, AgentVersionMinor);
    std::string versionText = text(C, version, Limits::Name);
    int64_t now = C.timeframes[0];
    if ((C.borrowed = HostObject::getByVigilId(id))) {
        C.host = C.borrowed.get();
        C.hoststate = CollectorContext::Unchanged;
        if (!Access_Manager || !Access_Manager->checkHostPermission(C.host->id, C.userid, AccessManager::CollectorAccess))
            THROW_PLAIN(ServletException, "Permission denied");
        if (C.host->flags & HostObject::WriteFailed)
            C.hoststate = CollectorContext::New;
        if (C.host->status == HostStatus_Inactive)
            C.host->status = HostStatus_Active;
    } else {
        if (!Access_Manager || !Access_Manager->checkHostPermission(AccessManager::AnyHost, C.userid, AccessManager::CollectorAccess)) {
            C.hoststate = CollectorContext::None;
            THROW_PLAIN(ServletException,
                        "Permission denied: collector role with any-host permission is required to be able to create a new host");
        }
        C.hoststate = CollectorContext::New;
        C.made = std::make_unique<HostObject>(Sequence::next());
        C.host = C.made.get();
        C.host->status = HostStatus_Active;
        C.host->portout = -1;
        C.host->vigilid = C.vigilid;
        C.host->statusheartbeat = 1;
        C.host->statusmodified = now;
    }
    C.host->servicemodified = now;
    if (C.host->version != versionText)
        C.host->version = versionText;
    const char *incarnation = XMLParser::getAttribute("incarnation", attributes);
    C.incarnation = Str::parseLLong(incarnation);
    C.state = Root;
}

void startServices(CollectorContext &C) {
    HostObject &H = *C.host;
    if (C.incarnation != H.incarnation) {
        long long vigil = Name::id("vigil");
        for (auto &S : H.services) {
            if (S->nameid == vigil)
                continue;
            S->flags |= ServiceObject::DeletePending;
            for (auto &entry : S->statistics)
                for (Statistics *s = entry.second.get(); s; s = s->next().get())
                    s->getData().setStale(true);
        }
        for (auto &G : H.servicegroups) {
            G->flags |= ServiceGroupObject::DeletePending;
            G->members.clear();
        }
        C.groupsdue = true;
        markChanged(C);
    }
    H.serviceup = H.servicedown = H.serviceunmonitorauto = H.serviceunmonitormanual = 0;
    C.byName.clear();
    for (auto &S : H.services)
        C.byName.emplace(S->nameid, S.get());
}

// ---- Host elements

void platform(CollectorContext &C, const char *name, const char *t) {
    HostObject &H = *C.host;
    std::string *word = is(name, "name") ? &H.platformname
                        : is(name, "release") ? &H.platformrelease
                        : is(name, "version") ? &H.platformversion
                        : is(name, "machine") ? &H.platformmachine
                                              : nullptr;
    if (is(name, "cpu"))
        H.platformcpu = integer(t, 0, INT32_MAX, name);
    else if (is(name, "memory"))
        H.platformmemory = Str::parseLLong(t);
    else if (is(name, "swap"))
        H.platformswap = Str::parseLLong(t);
    else if (word) {
        std::string value = text(C, t);
        if (*word != value)
            *word = value;
    }
}

void server(CollectorContext &C, const char *name, const char *t) {
    HostObject &H = *C.host;
    if (is(name, "poll"))
        H.poll = integer(t, name);
    else if (is(name, "startdelay"))
        H.startdelay = integer(t, name);
    else if (is(name, "localhostname")) {
        std::string value = text(C, t, Limits::Name);
        if (value.empty())
            return;
        long long id = Name::id(value.c_str());
        if (!H.keepname && id != H.nameid) {
            H.nameid = id;
            markChanged(C);
        }
    } else if (is(name, "uptime"))
        H.uptime = Str::parseLLong(t);
    else if (is(name, "controlfile")) {
        std::string value = text(C, t, Limits::Text);
        if (!value.empty())
            H.controlfilenameid = Name::id(value.c_str());
    }
}

void httpd(CollectorContext &C, const char *name, const char *t) {
    HostObject &H = *C.host;
    if (is(name, "ssl"))
        H.sslin = integer(t, 0, 1, name);
    else if (is(name, "port"))
        H.portin = integer(t, 0, 65535, name);
    else if (is(name, "address")) {
        std::string value = text(C, t, Limits::Name);
        if (!value.empty() && !Str::isEqual(value.c_str(), H.ipaddrin.c_str())) {
            H.getVigilService().logString(StatisticsType_IPAddressChange, nullptr, C.timeframes[0], value.c_str());
            H.ipaddrin = value;
            markChanged(C);
        }
    }
}

// ---- Services

void startService(CollectorContext &C, const char **attributes) {
    if (++C.services > Limits::Services)
        tooLarge(C, "services", Limits::Services);
    const char *name = XMLParser::getAttribute("name", attributes);
    VREL_ASSERT(name);
    long long nameid = Name::id(lower(text(C, name, Limits::Name)).c_str());
    auto found = C.byName.find(nameid);
    if (found != C.byName.end()) {
        C.service = found->second;
        C.service->flags &= ~ServiceObject::DeletePending;
        if (!C.service->isStored())
            markChanged(C);
    } else {
        C.service = &C.host->addService(nameid);
        C.byName.emplace(nameid, C.service);
        markChanged(C);
    }
    // Nothing of the service before carries over.
    C.descriptor.clear();
    C.descriptors = 0;
    C.readops = C.writeops = -1;
    C.readtime = C.writetime = C.waittime = C.runtime = 0;
    C.state = Service;
}

void endService(CollectorContext &C) {
    HostObject &H = *C.host;
    ServiceObject &S = *C.service;
    if (S.monitoringstate == MonitoringState_NotMonitored) {
        if (S.monitoringmode == MonitoringMode_Manual || S.onreboot == MonitoringMode_Manual)
            H.serviceunmonitormanual++;
        else
            H.serviceunmonitorauto++;
    } else if (S.monitoringstate == MonitoringState_Initializing)
        H.serviceup++;
    else if (S.status & ~EventKind_VigilInstance)
        H.servicedown++;
    else
        H.serviceup++;
    if (S.type == ServiceType_Filesystem && !(C.readops < 0 && C.writeops < 0)) {
        long long ops = (C.readops > 0 ? C.readops : 0) + (C.writeops > 0 ? C.writeops : 0);
        double value = ops > 0 ? (C.readtime + C.writetime + C.waittime + C.runtime) / ops : 0;
        S.setAggregate(StatisticsType_FilesystemServiceTime, nullptr, C.timeframes, value);
    }
    C.readtime = C.writetime = C.waittime = C.runtime = 0;
    C.readops = C.writeops = -1;
    C.service = nullptr;
}

/** The descriptor of a port or socket test, when one is being built. */
const char *descriptor(CollectorContext &C) { return C.descriptor.empty() ? nullptr : C.descriptor.c_str(); }

void appendDescriptor(CollectorContext &C, const char *format, const char *t) {
    std::string value = text(C, t, Limits::Name);
    char piece[Limits::Name + 16];
    snprintf(piece, sizeof piece, format, value.c_str());
    C.descriptor += piece;
    if (C.descriptor.size() > Limits::Name * 4)
        tooLarge(C, "bytes in a descriptor", Limits::Name * 4);
}

void countDescriptor(CollectorContext &C) {
    if (++C.descriptors > Limits::Descriptors)
        tooLarge(C, "descriptors in a service", Limits::Descriptors);
}

// A statistic of a leaf: the type and how its text is read.
enum Kind { Agg, Dbl, Flt, Int, LLong, Str_, Log };
struct Stat {
    int state;
    const char *element;
    int type;
    Kind kind;
};

constexpr Stat Stats[] = {
    {Load, "avg01", StatisticsType_LoadAverage, Agg},
    {SystemCpu, "user", StatisticsType_CpuUser, Agg},
    {SystemCpu, "system", StatisticsType_CpuSystem, Agg},
    {SystemCpu, "wait", StatisticsType_CpuWait, Agg},
    {SystemMemory, "percent", StatisticsType_MemoryPercent, Agg},
    {SystemMemory, "kilobyte", StatisticsType_MemoryKilobyte, LLong},
    {Swap, "percent", StatisticsType_SwapPercent, Agg},
    {Swap, "kilobyte", StatisticsType_SwapKilobyte, LLong},
    {ServiceCpu, "percent", StatisticsType_ProcessCpuPercent, Flt},
    {ServiceCpu, "percenttotal", StatisticsType_ProcessCpuPercentTotal, Agg},
    {ServiceMemory, "percent", StatisticsType_ProcessMemoryPercent, Flt},
    {ServiceMemory, "percenttotal", StatisticsType_ProcessMemoryPercentTotal, Flt},
    {ServiceMemory, "kilobyte", StatisticsType_ProcessMemoryKilobyte, LLong},
    {ServiceMemory, "kilobytetotal", StatisticsType_ProcessMemoryKilobyteTotal, Agg},
    {Icmp, "responsetime", StatisticsType_PingResponseTime, Agg},
    {Block, "percent", StatisticsType_SpacePercent, Agg},
    {Block, "usage", StatisticsType_SpaceUsage, Dbl},
    {Block, "total", StatisticsType_SpaceTotal, Dbl},
    {Inode, "percent", StatisticsType_InodePercent, Agg},
    {Inode, "usage", StatisticsType_InodeUsage, LLong},
    {Inode, "total", StatisticsType_InodeTotal, LLong},
    {Program, "status", StatisticsType_ProgramStatus, Int},
    {Program, "output", StatisticsType_ProgramOutput, Str_},
    {Link, "state", StatisticsType_LinkState, Int},
    {Link, "speed", StatisticsType_LinkSpeed, LLong},
    {Link, "duplex", StatisticsType_LinkDuplex, Int},
    {DownloadBytes, "now", StatisticsType_DownloadBytes, Agg},
    {DownloadBytes, "total", StatisticsType_DownloadBytesTotal, LLong},
    {DownloadPackets, "now", StatisticsType_DownloadPackets, Agg},
    {DownloadPackets, "total", StatisticsType_DownloadPacketsTotal, LLong},
    {DownloadErrors, "now", StatisticsType_DownloadErrors, LLong},
    {DownloadErrors, "total", StatisticsType_DownloadErrorsTotal, LLong},
    {UploadBytes, "now", StatisticsType_UploadBytes, Agg},
    {UploadBytes, "total", StatisticsType_UploadBytesTotal, LLong},
    {UploadPackets, "now", StatisticsType_UploadPackets, Agg},
    {UploadPackets, "total", StatisticsType_UploadPacketsTotal, LLong},
    {UploadErrors, "now", StatisticsType_UploadErrors, LLong},
    {UploadErrors, "total", StatisticsType_UploadErrorsTotal, LLong},
    {Timestamps, "access", StatisticsType_AccessTimestamp, LLong},
    {Timestamps, "change", StatisticsType_ChangeTimestamp, LLong},
    {Timestamps, "modify", StatisticsType_ModificationTimestamp, LLong},
};

void setStat(CollectorContext &C, int type, Kind kind, const char *desc, const char *t) {
    ServiceObject &S = *C.service;
    int64_t ts = C.timeframes[0];
    switch (kind) {
    case Agg: S.setAggregate(type, desc, C.timeframes, Str::parseDouble(t)); break;
    case Dbl: S.setDouble(type, desc, ts, Str::parseDouble(t)); break;
    case Flt: S.setFloat(type, desc, ts, Str::parseFloat(t)); break;
    case Int: S.setInt(type, desc, ts, integer(t, "value")); break;
    case LLong: S.setLLong(type, desc, ts, Str::parseLLong(t)); break;
    case Str_: S.setString(type, desc, ts, text(C, t).c_str()); break;
    case Log: S.logString(type, desc, ts, text(C, t).c_str()); break;
    }
}

/** A child of a service-level state that carries a value; false when the state does not know it. */
bool serviceLeaf(CollectorContext &C, const char *name, const char *t) {
    ServiceObject &S = *C.service;
    bool process = S.type == ServiceType_Process;
    switch (C.state) {
    case Port:
        if (is(name, "hostname")) appendDescriptor(C, "%s", t);
        else if (is(name, "portnumber")) appendDescriptor(C, ":%s", t);
        else if (is(name, "request")) appendDescriptor(C, "%s", t);
        else if (is(name, "protocol")) appendDescriptor(C, " [%s/", t);
        else if (is(name, "type")) appendDescriptor(C, "%s]", t);
        else if (is(name, "responsetime")) setStat(C, StatisticsType_PortResponseTime, Agg, descriptor(C), t);
        else return false;
        return true;
    case Certificate:
        if (!is(name, "valid"))
            return false;
        setStat(C, StatisticsType_CertificateValidDays, Int, descriptor(C), t);
        return true;
    case Unix:
        if (is(name, "path")) appendDescriptor(C, "%s", t);
        else if (is(name, "protocol")) appendDescriptor(C, " [%s]", t);
        else if (is(name, "responsetime")) setStat(C, StatisticsType_UnixResponseTime, Agg, descriptor(C), t);
        else return false;
        return true;
    case Every:
        if (is(name, "type")) S.everytype = integer(t, 0, 3, name);
        else if (is(name, "counter")) { if (S.everytype == 1) S.everycyclecounter = integer(t, name); }
        else if (is(name, "number")) { if (S.everytype == 1) S.everycyclenumber = integer(t, name); }
        else if (is(name, "cron")) {
            if (S.everytype == 2 || S.everytype == 3) {
                std::string cron = text(C, t, Limits::Name);
                if (S.everycron != cron)
                    S.everycron = cron;
            }
        } else return false;
        return true;
    case ReadBytes:
    case WriteBytes: {
        bool read = C.state == ReadBytes;
        int count = process ? (read ? StatisticsType_ProcessReadBytes : StatisticsType_ProcessWriteBytes)
                            : (read ? StatisticsType_FilesystemReadBytes : StatisticsType_FilesystemWriteBytes);
        int total = process ? (read ? StatisticsType_ProcessReadBytesTotal : StatisticsType_ProcessWriteBytesTotal)
                            : (read ? StatisticsType_FilesystemReadBytesTotal : StatisticsType_FilesystemWriteBytesTotal);
        if (is(name, "count")) setStat(C, count, Agg, nullptr, t);
        else if (is(name, "total")) setStat(C, total, LLong, nullptr, t);
        else return false;
        return true;
    }
    case ReadOperations:
    case WriteOperations: {
        bool read = C.state == ReadOperations;
        int count = process ? (read ? StatisticsType_ProcessReadOperations : StatisticsType_ProcessWriteOperations)
                            : (read ? StatisticsType_FilesystemReadOperations : StatisticsType_FilesystemWriteOperations);
        int total = process ? (read ? StatisticsType_ProcessReadOperationsTotal : StatisticsType_ProcessWriteOperationsTotal)
                            : (read ? StatisticsType_FilesystemReadOperationsTotal
                                    : StatisticsType_FilesystemWriteOperationsTotal);
        if (is(name, "count")) {
            long long ops = Str::parseLLong(t);
            (read ? C.readops : C.writeops) = ops;
            setStat(C, count, Agg, nullptr, t);
        } else if (is(name, "total")) setStat(C, total, LLong, nullptr, t);
        else return false;
        return true;
    }
    case ServiceTime: {
        float *held = is(name, "read") ? &C.readtime : is(name, "write") ? &C.writetime
                    : is(name, "wait") ? &C.waittime : is(name, "run") ? &C.runtime : nullptr;
        if (!held)
            return false;
        int type = held == &C.readtime    ? StatisticsType_FilesystemServiceTimeRead
                   : held == &C.writetime ? StatisticsType_FilesystemServiceTimeWrite
                   : held == &C.waittime  ? StatisticsType_FilesystemServiceTimeWait
                                          : StatisticsType_FilesystemServiceTimeRun;
        *held = Str::parseFloat(t);
        S.setFloat(type, nullptr, C.timeframes[0], *held);
        return true;
    }
    default:
        break;
    }
    for (const Stat &s : Stats)
        if (s.state == C.state && is(name, s.element)) {
            setStat(C, s.type, s.kind, nullptr, t);
            return true;
        }
    return false;
}

/** A child of <service>: a value (true) or a new state; false when unknown. */
bool serviceChild(CollectorContext &C, const char *name, const char *t, const char **attributes) {
    ServiceObject &S = *C.service;
    int64_t ts = C.timeframes[0];
    static constexpr struct { const char *element; int state; } Children[] = {
        {"system", System}, {"cpu", ServiceCpu}, {"memory", ServiceMemory}, {"port", Port}, {"unix", Unix},
        {"icmp", Icmp}, {"block", Block}, {"inode", Inode}, {"program", Program}, {"every", Every}, {"link", Link},
        {"read", Read}, {"write", Write}, {"servicetime", ServiceTime}, {"timestamps", Timestamps}};
    for (const auto &child : Children)
        if (is(name, child.element)) {
            if (child.state == Port || child.state == Unix) {
                countDescriptor(C);
                C.descriptor.clear();
            }
            C.state = child.state;
            return false;
        }
    if (is(name, "type")) S.type = integer(t, 0, ServiceType_Last, name);
    else if (is(name, "status_hint")) S.statushint = integer(t, name);
    else if (is(name, "monitor")) S.monitoringstate = integer(t, 0, MonitoringState_Last, name);
    else if (is(name, "onreboot")) S.onreboot = integer(t, 0, 2, name);
    else if (is(name, "pendingaction")) S.pendingaction = integer(t, 0, Action_Last, name);
    else if (is(name, "status")) {
        int status = integer(t, name);
        if ((status == 0) != (S.status == 0))
            S.statusmodified = ts;
        S.status = status;
    } else if (is(name, "monitormode")) {
        S.monitoringmode = integer(t, 0, MonitoringMode_Manual, name);
        if (S.monitoringmode == MonitoringMode_Manual)
            S.onreboot = MonitoringMode_Manual;
    } else if (is(name, "threads")) setStat(C, StatisticsType_ProcessThreads, Agg, nullptr, t);
    else if (is(name, "children")) setStat(C, StatisticsType_ProcessChildren, Agg, nullptr, t);
    else if (is(name, "fstype")) setStat(C, StatisticsType_FilesystemType, Str_, nullptr, t);
    else if (is(name, "fsflags")) { if (t && *t) setStat(C, StatisticsType_Flags, Str_, nullptr, t); }
    else if (is(name, "mode")) setStat(C, StatisticsType_Mode, Int, nullptr, t);
    else if (is(name, "uid")) setStat(C, StatisticsType_Uid, Int, nullptr, t);
    else if (is(name, "gid")) setStat(C, StatisticsType_Gid, Int, nullptr, t);
    else if (is(name, "pid")) setStat(C, StatisticsType_Pid, Int, nullptr, t);
    else if (is(name, "ppid")) setStat(C, StatisticsType_ParentPid, Int, nullptr, t);
    else if (is(name, "size")) setStat(C, StatisticsType_Size, LLong, nullptr, t);
    else if (is(name, "checksum")) {
        countDescriptor(C);
        std::string type = text(C, XMLParser::getAttribute("type", attributes), Limits::Name);
        setStat(C, StatisticsType_Checksum, Str_, type.empty() ? nullptr : type.c_str(), t);
    } else if (is(name, "uptime")) {
        if (S.type == ServiceType_System)
            C.host->platformuptime = Str::parseLLong(t);
        else
            setStat(C, StatisticsType_ProcessUptime, LLong, nullptr, t);
    } else
        return false;
    return true;
}

/** Children with children of their own, inside a service's sub-elements. */
bool serviceContainer(CollectorContext &C, const char *name) {
    static constexpr struct { int state; const char *element; int next; } Containers[] = {
        {System, "load", Load}, {System, "cpu", SystemCpu}, {System, "memory", SystemMemory}, {System, "swap", Swap},
        {Port, "certificate", Certificate}, {Link, "download", Download}, {Link, "upload", Upload},
        {Download, "bytes", DownloadBytes}, {Download, "packets", DownloadPackets}, {Download, "errors", DownloadErrors},
        {Upload, "bytes", UploadBytes}, {Upload, "packets", UploadPackets}, {Upload, "errors", UploadErrors},
        {Read, "bytes", ReadBytes}, {Read, "operations", ReadOperations}, {Write, "bytes", WriteBytes},
        {Write, "operations", WriteOperations}};
    for (const auto &c : Containers)
        if (c.state == C.state && is(name, c.element)) {
            C.state = c.next;
            return true;
        }
    return false;
}

// ---- Service groups, host groups, the event

void startServiceGroup(CollectorContext &C, const char **attributes) {
    if (++C.servicegroups > Limits::ServiceGroups)
        tooLarge(C, "service groups", Limits::ServiceGroups);
    const char *attribute = XMLParser::getAttribute("name", attributes);
    VREL_ASSERT(attribute);
    std::string name = lower(text(C, attribute, Limits::Name));
    if (!name.empty())
        name[0] = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
    long long nameid = Name::id(name.c_str());
    ServiceGroupObject *G = C.host->getServiceGroupByNameId(nameid);
    if (G) {
        G->flags &= ~ServiceGroupObject::DeletePending;
        if (!G->isStored())
            markChanged(C);
    } else {
        G = C.host->servicegroups.emplace_back(std::make_unique<ServiceGroupObject>()).get();
        G->nameid = nameid;
        markChanged(C);
    }
    C.servicegroup = G;
    C.groupMembers = 0;
    C.state = ServiceGroup;
}

void event(CollectorContext &C, const char *name, const char *t) {
    Event &E = C.event;
    if (is(name, "message")) {
        std::string message = t ? t : "";
        if (message.size() > Limits::Message) {
            // Cut on a character boundary.
            size_t cut = Limits::Message;
            while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
                cut--;
            message.resize(cut);
        }
        E.message = message;
    } else if (is(name, "id")) {
        int kind = integer(t, 0, INT32_MAX, name);
        if (kind != EventKind_None && !Config::getDescriptionEvent(kind, EventState_Succeeded))
            THROW(AssertException, "Value of <%s> out of range: %d", name, kind);
        E.event = kind;
    } else if (is(name, "service"))
        E.service_nameid = Name::id(lower(text(C, t, Limits::Name)).c_str());
    else if (is(name, "action")) {
        E.action = integer(t, 0, INT32_MAX, name);
        if (!Config::getDescriptionAction(E.action))
            THROW(AssertException, "Value of <%s> out of range: %d", name, E.action);
    } else if (is(name, "state")) {
        E.state = integer(t, 0, EventState_Last, name);
    } else if (is(name, "type")) {
        E.servicetype = integer(t, 0, ServiceType_Last, name);
    } else if (is(name, "collected_sec"))
        E.collectedsec = Str::parseLLong(t);
    else if (is(name, "collected_usec"))
        E.collectedusec = Str::parseLLong(t);
}

void endEvent(CollectorContext &C) {
    HostObject &H = *C.host;
    Event &E = C.event;
    if (H.status == HostStatus_Ignored) {
        E.event = EventKind_None;
        return;
    }
    if (E.servicetype == ServiceType_System && E.event == EventKind_VigilInstance && E.collectedsec > H.incarnation &&
        E.collectedsec > H.statusmodified) {
        if (E.action == Action_Stop)
            H.status = HostStatus_Inactive;
        else if (E.action == Action_Restart || E.action == Action_Start)
            H.status = HostStatus_Active;
        H.statusmodified = E.collectedsec;
        markChanged(C);
    }
}

// ---- Parser callbacks

CollectorContext &context(void *userdata) { return *static_cast<CollectorContext *>(userdata); }

void startDocument(void *userdata) { context(userdata).state = Start; }

void startElement(const char *name, const char **attributes, const char *t, void *userdata) {
    CollectorContext &C = context(userdata);
    if (++C.depth > Limits::Depth)
        tooLarge(C, "nested elements", Limits::Depth);
    if (C.skip > 0) {
        C.skip++;
        return;
    }
    // Values carry no children: whatever is inside one is skipped, like an unknown element.
    auto leaf = [&] { C.skip = 1; };
    switch (C.state) {
    case Start:
        if (!is(name, "vigil"))
            break;
        startRoot(C, attributes);
        return;
    case Root:
        if (is(name, "platform")) C.state = Platform;
        else if (is(name, "server")) C.state = Server;
        else if (is(name, "hostgroups")) {
            if (C.incarnation != C.host->incarnation)
                C.groupsdue = true;
            C.state = HostGroups;
        } else if (is(name, "services")) {
            startServices(C);
            C.state = Services;
        } else if (is(name, "servicegroups")) C.state = ServiceGroups;
        else if (is(name, "event") && !C.eventSeen) {
            C.eventSeen = true;
            C.state = EventState;
        } else {
            Error::debug("XML parse error -- element <%s> not allowed inside <vigil>\n", name);
            leaf();
        }
        return;
    case Platform: platform(C, name, t); leaf(); return;
    case Server:
        if (is(name, "httpd")) C.state = Httpd;
        else if (is(name, "credentials")) C.state = Credentials;
        else { server(C, name, t); leaf(); }
        return;
    case Httpd: httpd(C, name, t); leaf(); return;
    case Credentials:
        if (is(name, "username"))
            C.username = text(C, t, Limits::Name);
        else if (is(name, "password")) {
            C.password = text(C, t, Limits::Name);
            C.credentials = true;
        }
        leaf();
        return;
    case Services:
        if (is(name, "service"))
            startService(C, attributes);
        else
            leaf();
        return;
    case Service:
        if (serviceChild(C, name, t, attributes))
            leaf();
        else if (C.state == Service)
            leaf(); // unknown child
        return;
    case ServiceGroups:
        if (is(name, "servicegroup"))
            startServiceGroup(C, attributes);
        else
            leaf();
        return;
    case ServiceGroup:
        if (is(name, "service") && t && *t) {
            if (++C.groupMembers > Limits::ServicesInGroup)
                tooLarge(C, "services in a service group", Limits::ServicesInGroup);
            C.servicegroup->members.put(Name::id(lower(text(C, t, Limits::Name)).c_str()));
        }
        leaf();
        return;
    case HostGroups:
        if (is(name, "name") && t && *t && C.groupsdue) {
            if (C.hostgroups.size() >= static_cast<size_t>(Limits::HostGroups))
                tooLarge(C, "host groups", Limits::HostGroups);
            C.hostgroups.push_back(text(C, t, Limits::Name));
        }
        leaf();
        return;
    case EventState: event(C, name, t); leaf(); return;
    default:
        if (C.state >= System && C.state < StateCount && C.state != Credentials) {
            if (!serviceContainer(C, name)) {
                serviceLeaf(C, name, t);
                leaf();
            }
            return;
        }
        break;
    }
    THROW(AssertException, "XML start element parse error -- invalid tag <%s> (parser state: %d)", name, C.state);
}

void endElement(const char *name, void *userdata) {
    CollectorContext &C = context(userdata);
    C.depth--;
    if (C.skip > 0) {
        C.skip--;
        return;
    }
    switch (C.state) {
    case Root:
        if (!is(name, "vigil"))
            Error::debug("XML and element parse -- invalid tag <%s> (parser state: %d)\n", name, C.state);
        C.host->incarnation = C.incarnation;
        C.state = Stop;
        return;
    case Service:
        endService(C);
        break;
    case Port:
    case Unix:
        C.descriptor.clear();
        break;
    case EventState:
        endEvent(C);
        break;
    case Start:
    case Stop:
        Error::debug("XML end element parse error -- invalid tag <%s> (parser state: %d)\n", name, C.state);
        return;
    default:
        break;
    }
    C.state = Parent[C.state];
}

void endDocument(void *userdata) {
    CollectorContext &C = context(userdata);
    if (C.state != Stop)
        THROW_PLAIN(AssertException, "The XML Parser is not in the correct stop state");
    // The reverse lookup of a nameless host waits until no lock is held (the finish).
    C.needsName = C.host->nameid == 0;
    C.hostid = C.host->id;
    C.event.hostid = C.host->id;
    C.event.host_nameid = C.host->nameid;
}

void error(const char *message, void *userdata) {
    size_t length = strlen(message), tail = strlen(XMLParser::TokenTooLong);
    if (length >= tail && strcmp(message + length - tail, XMLParser::TokenTooLong) == 0)
        tooLarge(context(userdata), "bytes in one token", static_cast<long long>(Limits::Token));
    THROW(AssertException, "XML parse error -- %s", message);
}

} // namespace

void CollectorParser::parse(CollectorContext &C, const char *xml) {
    auto parser = XMLParser::createFromBuffer(xml, &C);
    parser->setMaxTokenLength(Limits::Token);
    parser->setStartDocumentHandler(startDocument);
    parser->setStartElementHandler(startElement);
    parser->setEndElementHandler(endElement);
    parser->setEndDocumentHandler(endDocument);
    parser->setErrorHandler(error);
    parser->parse();
}

} // namespace corvan
