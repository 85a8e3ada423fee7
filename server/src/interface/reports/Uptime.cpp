/*
 * Turns ordered event rows into downtimes and uptime percentages over a time range. range() fixes
 * the bounds from a code, and every walk reads only that Range. HostWalk takes heartbeat rows
 * grouped by host and keeps the host's open failures in an Outages list. When the host id changes
 * or end() is called, it reports the host once through its callback. ServiceWalk keeps one Tally
 * per item id in first-seen order, found through an id-to-index map, and closes any outage still
 * open at the range's end. result() and silent() turn a downtime or a last report time into a
 * percentage.
 */
#include "interface/reports/Uptime.hpp"

#include <algorithm>

#include "descriptions/Codes.hpp"
#include "exceptions/Exception.hpp"
#include "util/Time.hpp"

using namespace vrel;

namespace corvan::Uptime {

Range range(int code, int64_t now, int64_t datefrom, int64_t dateto, int64_t firstEvent) {
    Range r;
    r.code = code;
    r.to = now;
    // The week to year codes count back from this midnight, not from now, so a week ending at
    // 15:00 starts at 00:00 seven days earlier.
    r.today = Time::build(Time::year(now), Time::month(now), Time::day(now), 0, 0, 0);
    switch (code) {
    case Range_Week: r.from = Time::add(r.today, 0, 0, -7); break;
    case Range_Month: r.from = Time::add(r.today, 0, -1, 0); break;
    case Range_Quarter: r.from = Time::add(r.today, 0, -3, 0); break;
    case Range_HalfYear: r.from = Time::add(r.today, 0, -6, 0); break;
    case Range_Year: r.from = Time::add(r.today, 0, -12, 0); break;
    case Range_All:
        // The first event may be this second's, or stamped ahead by an agent whose clock runs fast: the
        // whole history is then the last second, not a range that ends before it begins.
        r.from = std::min(firstEvent, now - 1);
        break;
    case Range_Custom:
        r.from = datefrom;
        r.to = dateto;
        break;
    default:
        r.code = Range_Today;
        r.from = r.today;
    }
    // These checks run for every code; only Range_Custom and Range_All can actually produce a from
    // below 0 or a from not before to.
    if (r.from < 0)
        THROW(ServletException, "Invalid range from value: %lld", static_cast<long long>(r.from));
    if (r.from >= r.to)
        THROW(ServletException, "Range from (%lld) has to be smaller then range to value (%lld)",
              static_cast<long long>(r.from), static_cast<long long>(r.to));
    return r;
}

// Clamping to max(from, to) keeps the bounds ordered even for a range that was never checked. With
// from 1000 and to 5000, a created of 200 gives 1000 and a created of 9000 gives 5000, which makes
// the span zero.
int64_t countedFrom(const Range &r, int64_t created) noexcept { return std::clamp(created, r.from, std::max(r.from, r.to)); }

Result result(const Range &r, int64_t created, int64_t downtime) noexcept {
    // With from 0, to 1000, created 200 and downtime 80, the span is 800 and the uptime is 90.
    int64_t span = r.to - countedFrom(r, created);
    // An item made after the range's end was never down in it.
    if (span <= 0)
        return {};
    Result x;
    x.downtime = std::clamp<int64_t>(downtime, 0, span);
    x.uptime = 100.0 - static_cast<double>(x.downtime) / static_cast<double>(span) * 100.0;
    return x;
}

std::optional<Result> silent(const Range &r, int64_t created, int64_t lastReport, int64_t poll, int64_t skew) noexcept {
    if (lastReport < r.from)
        return Result{0, std::max<int64_t>(0, r.end() - std::max(r.from, created))};
    // poll × skew is the grace period. With poll 60 and skew 3, a last report more than 180 s
    // before to counts as down from that report on.
    if (lastReport < r.to - poll * skew) {
        Result x;
        x.downtime = r.to - lastReport;
        int64_t span = r.to - countedFrom(r, created);
        x.uptime = span > 0 ? std::max(0.0, 100.0 - static_cast<double>(x.downtime) / static_cast<double>(span) * 100.0) : 0;
        return x;
    }
    return std::nullopt;
}

// ---- Open outages

Outages::Open *Outages::find(const Row &row) {
    for (Open &o : open)
        if (o.service_nameid == row.service_nameid && o.servicetype == row.servicetype && o.event == row.event)
            return &o;
    return nullptr;
}

void Outages::fail(const Row &row) {
    if (Open *o = find(row))
        o->duplicates++;
    else
        open.insert(open.begin(), Open{row.service_nameid, row.servicetype, row.event, row.collectedsec, 1});
}

int64_t Outages::close(const Open &o, int64_t t, int64_t to) noexcept {
    // With since 100, t 400 and to 300, the outage adds 200: downtime stops at the range's end.
    return o.since < to ? std::max<int64_t>(0, std::min(to, t) - o.since) : 0;
}

// ---- Hosts: heartbeat failures and recoveries; duplicate failures end at the first recovery

void HostWalk::add(const Row &row) {
    // A new id ends the previous host, so rows must come grouped by host or one host is reported
    // twice.
    if (!host_ || host_->id != row.id) {
        finish();
        host_ = Host{row.id, row.created, row.status, row.nameid, {}};
    }
    Tally &t = host_->tally;
    bool inRange = row.collectedsec < range_.to;
    if (row.state == EventState_Failed) {
        outages_.fail(row);
        t.events += inRange;
    } else if (row.state == EventState_Succeeded) {
        // A host's recovery closes its outage whatever its duplicates count.
        if (Outages::Open *o = outages_.find(row)) {
            t.downtime += Outages::close(*o, row.collectedsec, range_.to);
            // The pointer from find() is turned back into an index for erase().
            outages_.open.erase(outages_.open.begin() + (o - outages_.open.data()));
        } else if (t.events == 0) {
            // The first event is a recovery: down since the range (or the host) began.
            t.downtime += std::max<int64_t>(0, std::min(row.collectedsec, range_.to) - std::max(host_->created, range_.from));
        }
        t.events += inRange;
    }
}

void HostWalk::finish() {
    if (!host_)
        return;
    for (const Outages::Open &o : outages_.open)
        host_->tally.downtime += Outages::close(o, range_.to, range_.to);
    outages_.open.clear();
    finished_(*host_, result(range_, host_->created, host_->tally.downtime));
    host_.reset();
}

void HostWalk::end() { finish(); }

// ---- Services: every event of one host; duplicate failures end at the recovery of the last

Tally &ServiceWalk::entry(long long nameid) {
    // The new index, entries_.size(), is stored only when the id is new. Later rows reuse the
    // slot, which keeps the order of first appearance.
    auto [at, added] = index_.try_emplace(nameid, entries_.size());
    if (added)
        entries_.emplace_back(nameid, Tally{});
    return entries_[at->second].second;
}

void ServiceWalk::closeInto(const Outages::Open &o, int64_t t) {
    entry(o.service_nameid).downtime += Outages::close(o, t, range_.to);
}

void ServiceWalk::add(const Row &row) {
    // Closing an outage may add an entry: t is not used after one is closed.
    Tally &t = entry(row.id);
    bool inRange = row.collectedsec < range_.to;
    auto &open = outages_.open;
    switch (row.state) {
    case EventState_Failed:
        outages_.fail(row);
        t.events += inRange;
        break;
    case EventState_Succeeded:
        if (Outages::Open *o = outages_.find(row)) {
            // Each recovery cancels one failure; the outage closes only when the last duplicate
            // has recovered.
            if (--o->duplicates <= 0) {
                closeInto(*o, row.collectedsec);
                open.erase(open.begin() + (o - open.data()));
            }
        } else if (t.events == 0) {
            // Unlike the host walk, this counts from the range's start with no creation time,
            // because service rows carry none.
            t.downtime += std::max<int64_t>(0, std::min(row.collectedsec, range_.to) - range_.from);
        }
        entry(row.id).events += inRange;
        break;
    case EventState_Changed: {
        bool restart = row.servicetype == ServiceType_System && row.event == EventKind_VigilInstance;
        // The agent restarted: every outage it watched ends; an action ends its own service's.
        if (restart || row.event == EventKind_Action) {
            // erase() returns the next iterator, so the loop can remove items while it walks the
            // list.
            for (auto o = open.begin(); o != open.end();) {
                if (restart || (o->service_nameid == row.service_nameid && o->servicetype == row.servicetype)) {
                    closeInto(*o, row.collectedsec);
                    o = open.erase(o);
                } else {
                    ++o;
                }
            }
        }
        entry(row.id).events += inRange;
        break;
    }
    default: break;
    }
}

const std::vector<std::pair<long long, Tally>> &ServiceWalk::end() {
    // Outages still open are closed at to, which adds their downtime up to the range's end.
    for (const Outages::Open &o : outages_.open)
        closeInto(o, range_.to);
    outages_.open.clear();
    return entries_;
}

} // namespace corvan::Uptime
