/*
 * Keeps one service's statistics chains and its row in table service, and works out the colour and
 * text that lists show for it. The setters find a statistic by type and descriptor, or append a
 * new one to the end of that type's chain, then store the value. executeSave and executeUpdate
 * bind the shared columns through bindCommon and record in written the columnsDigest of what they
 * bound; needsUpdate compares against it to skip unchanged rows. getLed and getStatus check the
 * host first, then the monitoring state, then the failing kinds.
 */
#include "cache/host/ServiceObject.hpp"

#include <cstdio>
#include <cstring>

#include "base/Error.hpp"
#include "cache/host/HostObject.hpp"
#include "db/Sequence.hpp"
#include "descriptions/Config.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"

namespace corvan {

ServiceObject::ServiceObject() = default;

ServiceObject::~ServiceObject() {
    // Stored statistics leave the host's statistics table before any link is freed, while the
    // chains can still be walked; without a host this step is skipped.
    for (auto &[type, head] : statistics)
        for (Statistics *S = head.get(); S; S = S->next().get())
            if (S->isStored() && host)
                host->statistics.remove(*S);
    // A long chain is freed link by link, not by recursion.
    for (auto &[type, head] : statistics)
        while (head)
            head = std::move(head->next());
}

Statistics *ServiceObject::getStatistics(int type, const char *descriptor) const {
    // A null descriptor is read as empty, and an empty one matches only an empty one, so null and
    // "" find the same statistic.
    const char *wanted = descriptor ? descriptor : "";
    for (Statistics *S = statistics.head(type); S; S = S->next().get()) {
        const char *d = S->getDescriptor() ? S->getDescriptor() : "";
        if (*d == 0 ? *wanted == 0 : vrel::Str::isEqual(d, wanted))
            return S;
    }
    return nullptr;
}

Statistics &ServiceObject::statisticsFor(int type, int dataType, const char *descriptor) {
    if (Statistics *S = getStatistics(type, descriptor))
        return *S;
    // The reference is taken before the unique_ptr moves into the chain; the object does not move,
    // so S stays valid.
    auto made = std::make_unique<Statistics>(type, dataType, descriptor);
    Statistics &S = *made;
    // link follows the next pointers to the empty one at the chain's end, so a new statistic goes
    // behind the others of its type.
    std::unique_ptr<Statistics> *link = &statistics[type];
    while (*link)
        link = &(*link)->next();
    *link = std::move(made);
    return S;
}

// Value is the parenthesised argument list handed to the Statistics setter of the same name:
// setInt expands to statisticsFor(type, StatisticsData::Int, descriptor) followed by
// S.setInt(timestamp, value).
#define SETTER(Name, DataType, Value, ...)                                                   \
    StatisticsData &ServiceObject::Name(int type, const char *descriptor, __VA_ARGS__) {    \
        Statistics &S = statisticsFor(type, StatisticsData::DataType, descriptor);           \
        S.Name Value;                                                                       \
        S.getData().setStale(false);                                                         \
        return S.getData();                                                                  \
    }

// Unlike the SETTER ones, the string setters assert that value is not null before storing it.
StatisticsData &ServiceObject::setString(int type, const char *descriptor, int64_t timestamp, const char *value) {
    VREL_ASSERT(value);
    Statistics &S = statisticsFor(type, StatisticsData::String, descriptor);
    S.setString(timestamp, value);
    S.getData().setStale(false);
    return S.getData();
}

StatisticsData &ServiceObject::logString(int type, const char *descriptor, int64_t timestamp, const char *value) {
    VREL_ASSERT(value);
    Statistics &S = statisticsFor(type, StatisticsData::String, descriptor);
    S.logString(timestamp, value);
    S.getData().setStale(false);
    return S.getData();
}

SETTER(setInt, Int, (timestamp, value), int64_t timestamp, int value)
SETTER(setLLong, LLong, (timestamp, value), int64_t timestamp, long long value)
SETTER(setFloat, Float, (timestamp, value), int64_t timestamp, float value)
SETTER(setDouble, Double, (timestamp, value), int64_t timestamp, double value)
SETTER(setAggregate, Aggregate, (timeframes, value), const int64_t (&timeframes)[StatisticsAggregate::Levels],
       double value)

#undef SETTER

marlo::PreparedStatement &ServiceObject::prepareSave(marlo::Connection &con) {
    VREL_ASSERT(con);
    return con.prepareStatement(
        "INSERT INTO service (id, created_at, updated_at, nameid, hostid, status, statushint, type, monitoringstate, "
        "monitoringmode, onreboot, statusmodified, everytype, everycyclenumber, everycyclecounter, everycron) VALUES (?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
}

marlo::PreparedStatement &ServiceObject::prepareUpdate(marlo::Connection &con) {
    VREL_ASSERT(con);
    return con.prepareStatement(
        "UPDATE service SET updated_at=?, status=?, statushint=?, type=?, monitoringstate=?, monitoringmode=?, "
        "onreboot=?, statusmodified=?, everytype=?, everycyclenumber=?, everycyclecounter=?, everycron=? WHERE id=?;");
}

marlo::PreparedStatement &ServiceObject::prepareDelete(marlo::Connection &con) {
    VREL_ASSERT(con);
    return con.prepareStatement("DELETE FROM service WHERE id=?;");
}

// status .. everycron, the columns that the insert and the update share, from parameter first on: the
// counters count only for schedule kind 1, the cron text only for kinds 2 and 3.
void ServiceObject::bindCommon(marlo::PreparedStatement &p, int first) const {
    // Parameter numbers: the insert passes first 6, so everycron lands on 16, the last of its 16
    // placeholders; the update passes 2, so everycron lands on 12 and id takes 13.
    bool cycles = everytype == 1, cron = everytype == 2 || everytype == 3;
    p.setInt(first, status);
    p.setInt(first + 1, statushint);
    p.setInt(first + 2, type);
    p.setInt(first + 3, monitoringstate);
    p.setInt(first + 4, monitoringmode);
    p.setInt(first + 5, onreboot);
    p.setLLong(first + 6, statusmodified);
    p.setInt(first + 7, everytype);
    p.setInt(first + 8, cycles ? everycyclenumber : 0);
    p.setInt(first + 9, cycles ? everycyclecounter : 0);
    p.setString(first + 10, cron ? everycron.c_str() : "");
}

uint64_t ServiceObject::columnsDigest() const noexcept {
    bool cycles = everytype == 1, cron = everytype == 2 || everytype == 3;
    // These are the same values that bindCommon binds, with the counters zeroed the same way, so a
    // change that bindCommon would not bind leaves the digest as it was.
    const long long numbers[] = {status, statushint, type, monitoringstate, monitoringmode, onreboot, statusmodified,
                                 everytype, cycles ? everycyclenumber : 0, cycles ? everycyclecounter : 0};
    // FNV-1a over the values and the cron text as bound.
    uint64_t h = 14695981039346656037ULL;
    auto add = [&h](const void *data, size_t size) {
        for (size_t n = 0; n < size; n++) {
            h ^= static_cast<const unsigned char *>(data)[n];
            h *= 1099511628211ULL;
        }
    };
    add(numbers, sizeof numbers);
    if (cron)
        add(everycron.data(), everycron.size());
    // 0 means a write that is not known, so a hash of 0 is returned as 1.
    return h ? h : 1;
}

bool ServiceObject::executeSave(marlo::PreparedStatement &p) {
    if (isStored())
        return true;
    long long hostid = host ? host->id : 0;
    try {
        if (id == 0)
            id = Sequence::next();
        // Both times come from one clock reading, so a new row has equal created_at and
        // updated_at.
        created_at = updated_at = vrel::Time::now();
        p.setLLong(1, id);
        p.setLLong(2, created_at);
        p.setLLong(3, updated_at);
        p.setLLong(4, nameid);
        p.setLLong(5, hostid);
        bindCommon(p, 6);
        p.execute();
        flags |= Stored;
        // written is set only after execute succeeds; on an exception it keeps its old value and
        // the service is not marked Stored.
        written = columnsDigest();
        return true;
    } catch (const vrel::Exception &e) {
        vrel::Error::error("Service: database insert error (hostid=%lld, serviceid=%lld, servicenameid=%lld, "
                           "cache-db synchronization status=0x%x) -- %s: %s\n",
                           hostid, id, nameid, flags, e.name(), e.message());
        return false;
    }
}

bool ServiceObject::executeUpdate(marlo::PreparedStatement &p) {
    try {
        updated_at = vrel::Time::now();
        p.setLLong(1, updated_at);
        bindCommon(p, 2);
        p.setLLong(13, id);
        p.execute();
        // Recording the digest after a successful update lets needsUpdate skip the row until a
        // bound column changes.
        written = columnsDigest();
        return true;
    } catch (const vrel::Exception &e) {
        vrel::Error::error("Service: database update error (hostid=%lld, serviceid=%lld) -- %s: %s\n", host ? host->id : 0,
                           id, e.name(), e.message());
        return false;
    }
}

bool ServiceObject::executeDelete(std::unique_ptr<ServiceObject> S, marlo::PreparedStatement &p) {
    VREL_ASSERT(S);
    return executeDelete(*S, p);
}

bool ServiceObject::executeDelete(const ServiceObject &S, marlo::PreparedStatement &p) {
    bool result = true;
    if (S.isStored()) {
        try {
            p.setLLong(1, S.id);
            p.execute();
        } catch (const vrel::Exception &e) {
            vrel::Error::error("Service: database delete error (hostid=%lld, serviceid=%lld) -- %s: %s\n",
                               S.host ? S.host->id : 0, S.id, e.name(), e.message());
            result = false;
        }
    }
    return result;
}

namespace {

bool hostOffline(const HostObject *host) noexcept {
    // A null host counts as online, so a service without a host is graded by its own state.
    return host && (host->status == HostStatus_Inactive || host->statusheartbeat == 0);
}

} // namespace

int ServiceObject::getLed() const {
    // The checks run in order, so an offline host makes every service grey whatever its monitoring
    // state or status.
    if (hostOffline(host))
        return Led_Grey;
    if (monitoringstate == MonitoringState_NotMonitored) {
        if (monitoringmode == MonitoringMode_Manual || onreboot == 1 || onreboot == MonitoringMode_Manual)
            return Led_Grey;
        return Led_Yellow;
    }
    if (monitoringstate & MonitoringState_Initializing)
        return Led_Grey;
    if (status == 0)
        return Led_Green;
    // With status nonzero, the service is yellow only when the failing kinds equal the hint kinds;
    // any other failure is red.
    if (status == statushint)
        return Led_Yellow;
    return Led_Red;
}

char *ServiceObject::getStatus(char *buffer) const {
    VREL_ASSERT(buffer);
    if (hostOffline(host)) {
        snprintf(buffer, StatusSize, "Offline");
    } else if (monitoringstate == MonitoringState_NotMonitored) {
        bool manual = monitoringmode == MonitoringMode_Manual || onreboot == MonitoringMode_Manual;
        snprintf(buffer, StatusSize, "Not monitored%s", manual ? " (manual)" : "");
    } else if (monitoringstate & MonitoringState_Initializing) {
        snprintf(buffer, StatusSize, "Initializing");
    } else {
        const char *word = Config::getDescriptionServiceStatus(type, status, statushint);
        snprintf(buffer, StatusSize, "%s%s", word ? word : "", monitoringstate & MonitoringState_Waiting ? " (Waiting)" : "");
    }
    if (pendingaction != Action_Ignored) {
        // The action text is appended from the current end with the room that is left, so snprintf
        // cuts it short instead of writing past the buffer. Example: after "Offline" (7 bytes) it
        // writes at offset 7 with 249 bytes of room.
        size_t length = strlen(buffer);
        const char *action = Config::getDescriptionAction(pendingaction);
        snprintf(buffer + length, StatusSize - length, " - %s pending", action ? action : "");
    }
    return buffer;
}

} // namespace corvan
