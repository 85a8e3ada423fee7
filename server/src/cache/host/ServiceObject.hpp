#pragma once
// One service that an agent monitors on its host: a file system, directory, file, process, remote
// host, the system itself, a fifo, a program or a network interface. It lives in its host object and is
// reached only through a borrowed host (changed only while the host is borrowed for writing); it holds
// the state of the last report and the service's statistics, and writes its row of table `service`
// when the host is written. No lock of its own.
#include <cstdint>
#include <memory>
#include <string>

#include "descriptions/Codes.hpp"
#include "statistics/Statistics.hpp"
#include "statistics/StatisticsAggregate.hpp"
#include "statistics/StatisticsChains.hpp"

namespace marlo {
class Connection;
class PreparedStatement;
} // namespace marlo

namespace corvan {

struct HostObject;

struct ServiceObject {
    // Bits of flags.
    static constexpr int Stored = 0x1;
    static constexpr int DeletePending = 0x8;
    /** Room of a status text, the terminating zero included. */
    static constexpr size_t StatusSize = 256;

    int flags = 0;
    /** The owning host, set when added and before each write. */
    HostObject *host = nullptr;
    long long id = 0;
    long long nameid = 0;
    /** Stored events of the service (not a column). */
    int events = 0;
    /** Event kinds (EventKind) that fail now, and those of them that are "changed" hints. */
    int status = 0;
    int statushint = 0;
    /** ServiceType. */
    int type = 0;
    /** MonitoringState: 0 or bits. */
    int monitoringstate = 0;
    /** MonitoringMode_Manual: manual. */
    int monitoringmode = 0;
    /** 1 and 2 make an unmonitored service grey. */
    int onreboot = 0;
    /** The Action waiting for the agent, Action_Ignored none (not a column). */
    int pendingaction = 0;
    long long statusmodified = 0;
    long long created_at = 0;
    long long updated_at = 0;
    /** Schedule kind: 1 uses the two counters, 2 and 3 the cron text. */
    int everytype = 0;
    int everycyclenumber = 0;
    int everycyclecounter = 0;
    std::string everycron;
    /** A digest of the row's columns as last written (columnsDigest), 0 while that is not known (a
     *  service loaded at start, or one whose write was rolled back): a host write updates only the
     *  services whose columns changed since. */
    uint64_t written = 0;
    /** Statistic type to the first statistic of that type; others of the type hang behind it. */
    StatisticsChains statistics;

    ServiceObject();
    /** Frees every statistic; a stored one first leaves its host's statistics table. */
    ~ServiceObject();
    ServiceObject(const ServiceObject &) = delete;
    ServiceObject &operator=(const ServiceObject &) = delete;

    bool isStored() const noexcept { return flags & Stored; }
    /** A digest of the columns that the insert and the update write, as they bind them; never 0. */
    uint64_t columnsDigest() const noexcept;
    /** Whether the row may differ from the service: a stored service whose columns are unchanged since
     *  its last write needs no update. */
    bool needsUpdate() const noexcept { return written == 0 || written != columnsDigest(); }

    /** The statistic of the type whose descriptor equals the given one without regard to case; an
     *  absent and an empty descriptor match each other. Null when there is none. */
    Statistics *getStatistics(int type, const char *descriptor) const;

    // Setters: find the statistic as getStatistics does or make it (at the end of its type's chain),
    // store the value and clear the stale mark; the statistic's value record.
    StatisticsData &setString(int type, const char *descriptor, int64_t timestamp, const char *value);
    StatisticsData &logString(int type, const char *descriptor, int64_t timestamp, const char *value);
    StatisticsData &setInt(int type, const char *descriptor, int64_t timestamp, int value);
    StatisticsData &setLLong(int type, const char *descriptor, int64_t timestamp, long long value);
    StatisticsData &setFloat(int type, const char *descriptor, int64_t timestamp, float value);
    StatisticsData &setDouble(int type, const char *descriptor, int64_t timestamp, double value);
    StatisticsData &setAggregate(int type, const char *descriptor, const int64_t (&timeframes)[StatisticsAggregate::Levels],
                                 double value);

    // Statements on the connection, owned by it.
    static marlo::PreparedStatement &prepareSave(marlo::Connection &con);
    static marlo::PreparedStatement &prepareUpdate(marlo::Connection &con);
    static marlo::PreparedStatement &prepareDelete(marlo::Connection &con);

    /** Inserts the row (an id from the sequence first when it has none); true at once when stored,
     *  false (logged) on a database error. */
    bool executeSave(marlo::PreparedStatement &p);
    /** Updates the row; false (logged) on a database error. */
    bool executeUpdate(marlo::PreparedStatement &p);
    /** Deletes the row of a stored service; the caller takes it out of its host and frees it. False
     *  (logged) on a database error. */
    static bool executeDelete(const ServiceObject &S, marlo::PreparedStatement &p);
    /** The same, then frees the service in every case. */
    static bool executeDelete(std::unique_ptr<ServiceObject> S, marlo::PreparedStatement &p);

    /** The Led colour. */
    int getLed() const;
    /** The status text in buffer (StatusSize bytes), which it returns. */
    char *getStatus(char *buffer) const;

private:
    Statistics &statisticsFor(int type, int dataType, const char *descriptor);
    void bindCommon(marlo::PreparedStatement &p, int first) const;
};

} // namespace corvan
