#pragma once
// The arithmetic of the uptime reports, apart from the database and the cache so that it can be fed any
// event rows: the time range of a range code, the outages of hosts from their heartbeat events and of
// one host's services from all its events, and the uptime of an item that had no event in the range.
// The uptime servlet streams the rows of its queries through HostWalk or ServiceWalk.
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvan::Uptime {

/** Range codes with a meaning of their own; any other is "today" and reported as 0. */
enum RangeCode : int {
    Range_Today = 0,
    Range_Week = 4,
    Range_Month = 5,
    Range_Quarter = 6,
    Range_HalfYear = 7,
    Range_Year = 8,
    Range_All = 10,
    Range_Custom = 11
};

/** The latest date a custom range may name, the last second of the year 9999: the downtimes of any
 *  number of items up to it add up without overflow. */
inline constexpr int64_t LatestDate = 253402300799;

struct Range {
    int code = Range_Today;
    int64_t from = 0;
    int64_t to = 0;
    /** 00:00:00 UTC of now's day. */
    int64_t today = 0;
    /** Where a quiet item's downtime ends when it stopped reporting before from: to for the codes 0, 10
     *  and 11, the start of today for the others. */
    int64_t end() const noexcept { return code == Range_Today || code == Range_All || code == Range_Custom ? to : today; }
};

/** The range of code seen at now: firstEvent is the earliest event time (code 10; 0 when none; one not
 *  before now gives the last second), datefrom and dateto the custom bounds (code 11). ServletException
 *  "Invalid range from value: %lld" for a from below 0, "Range from (%lld) has to be smaller then range
 *  to value (%lld)" when the custom from is not before its to. */
Range range(int code, int64_t now, int64_t datefrom, int64_t dateto, int64_t firstEvent);

/** One event row: the item (host id, or service name id), the host's creation time, status and name
 *  id (host report), and the event. */
struct Row {
    long long id = 0;
    int64_t created = 0;
    int status = 0;
    long long nameid = 0;
    int64_t collectedsec = 0;
    long long service_nameid = 0;
    int servicetype = 0;
    int event = 0;
    int state = 0;
    bool operator==(const Row &) const = default;
};

/** What an item's outages add up to in the range. */
struct Tally {
    int64_t downtime = 0;
    int events = 0;
};

/** Where an item's percentage starts: the range's from, or the item's creation when that is later (no
 *  later than to). The percentage is over the span from there to to. */
int64_t countedFrom(const Range &r, int64_t created) noexcept;

/** The uptime of an item with its downtime cut to the span to - countedFrom(created). */
struct Result {
    double uptime = 100;
    int64_t downtime = 0;
};
Result result(const Range &r, int64_t created, int64_t downtime) noexcept;

/** An item without events in the range that stopped reporting: its last report before from, or before
 *  to - poll × skew. Nothing when it reported in time. */
std::optional<Result> silent(const Range &r, int64_t created, int64_t lastReport, int64_t poll, int64_t skew) noexcept;

/** Outages still open, matched by service name, service type and event kind. */
class Outages {
public:
    struct Open {
        long long service_nameid;
        int servicetype;
        int event;
        int64_t since;
        int duplicates;
    };
    /** A failure: a second one of an open outage is counted as its duplicate. */
    void fail(const Row &row);
    /** The open outage that the row recovers, or null. */
    Open *find(const Row &row);
    /** Closes the outage at time t: its downtime up to min(to, t), nothing when it began at or after to. */
    static int64_t close(const Open &o, int64_t t, int64_t to) noexcept;
    std::vector<Open> open;
};

/** The host report over heartbeat rows in order of host and time; finished calls back once per host. */
class HostWalk {
public:
    struct Host {
        long long id;
        int64_t created;
        int status;
        long long nameid;
        Tally tally;
    };
    HostWalk(const Range &r, std::function<void(const Host &host, const Result &result)> finished)
        : range_(r), finished_(std::move(finished)) {}
    void add(const Row &row);
    /** Finishes the last host. */
    void end();

private:
    void finish();
    Range range_;
    std::function<void(const Host &, const Result &)> finished_;
    std::optional<Host> host_;
    Outages outages_;
};

/** The service report over one host's rows in time order: a tally per service name id, in the order
 *  the services first appear. */
class ServiceWalk {
public:
    explicit ServiceWalk(const Range &r) : range_(r) {}
    void add(const Row &row);
    /** Outages still open count up to to; then the tallies. */
    const std::vector<std::pair<long long, Tally>> &end();

private:
    Tally &entry(long long nameid);
    void closeInto(const Outages::Open &o, int64_t t);
    Range range_;
    Outages outages_;
    std::vector<std::pair<long long, Tally>> entries_;
    std::unordered_map<long long, size_t> index_;
};

} // namespace corvan::Uptime
