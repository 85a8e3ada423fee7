/*
 * Every 300 seconds, counts per host the reports made from each address in the last 300 seconds,
 * using address-change statistics read from the database. A host whose total report count is above
 * its number of distinct addresses, with more than one address, gets a warning system message. The
 * message's key is the host's id, and its timestamp is the run's time. After the scan, any host
 * message whose timestamp is not this run's is removed.
 */
#include "cron/DuplicateVigilDetectorTask.hpp"

#include <memory_resource>
#include <string>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "cron/TaskSupport.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "notification/SystemMessages.hpp"
#include "services/Services.hpp"
#include "thread/Scheduler.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"

namespace corvan::DuplicateVigilDetectorTask {

namespace {

// This value is both the task's period and the look-back of the query, in seconds.
constexpr int64_t Window = 300;
constexpr int WarningSeverity = 2;
constexpr const char *ResetLink =
    "<a href=\"https://corvan.org/documentation/agent-identity\" target=\"_blank\" rel=\"noopener noreferrer\">reset</a>";

vrel::Task *task = nullptr;

/** Host names and addresses come from agents: HTML-escaped before they reach the administration page. */
std::string escaped(const char *text) {
    // The escaped text lives in this arena, which is freed on return, so it is copied into the
    // std::string first. A null input becomes an empty string.
    std::pmr::monotonic_buffer_resource arena;
    const char *e = vrel::Str::entityify(&arena, text ? text : "");
    return e ? e : "";
}

// Collects one host's rows: one address per distinct value, and count as the sum of their report
// counts.
struct Host {
    long long id = 0;
    long long nameid = 0;
    std::vector<std::string> addresses;
    long long count = 0;
};

// For example, addresses A and B with counts 2 and 1 give n=2 and count=3 > 2, so a warning is
// sent. A and B once each give count=2, which equals n, so there is no warning.
void warn(const Host &host, int64_t now) {
    // Went back to an address it had left: more reports than distinct addresses, and more than one.
    long long n = (long long)host.addresses.size();
    if (n <= 1 || host.count <= n)
        return;
    std::string message = "The host " + escaped(Name::string(host.nameid)) +
                          " gets reports from multiple Vigil agents under the same identity (e.g. cloned system "
                          "image). Please " +
                          ResetLink + " the vigil id on all but one of the following machines: ";
    for (size_t i = 0; i < host.addresses.size(); i++) {
        if (i)
            message += ", ";
        message += escaped(host.addresses[i].c_str());
    }
    // The stamp `now` is what the clearing pass in check compares against.
    System_Messages->set(host.id, WarningSeverity, now, "%s\n", message.c_str());
}

void run(vrel::Task &) { check(vrel::Time::now()); }

} // namespace

void check(int64_t now) {
    marlo::Connection db = Connection_Pool ? Connection_Pool->getConnection() : marlo::Connection();
    if (!db)
        THROW_PLAIN(marlo::SQLException, "Cannot detect vigil agents with duplicate ID -- database connection not available");
    // Ordered: the rows of one host must come one after the other, which grouping alone does not promise.
    marlo::ResultSet &r = db.executeQuery(
        "SELECT host.id, host.nameid, statistics_string.value, COUNT(*) FROM host, service, statistics, statistics_string "
        "WHERE host.id=service.hostid AND service.id=statistics.serviceid AND statistics.id=statistics_string.statisticsid "
        "AND statistics.type=%d AND statistics_string.collectedsec > %lld GROUP BY host.id, statistics_string.value "
        "ORDER BY host.id, statistics_string.value;",
        StatisticsType_IPAddressChange, (long long)(now - Window));
    // The starting Host has id 0 and no addresses, so flushing it on the first row returns without
    // a warning.
    Host host;
    while (r.next()) {
        long long id = r.getLLong(1);
        if (id != host.id) {
            warn(host, now);
            host = Host{id, r.getLLong(2), {}, 0};
        }
        const char *address = r.getString(3);
        host.addresses.emplace_back(address ? address : "");
        host.count += r.getLLong(4);
    }
    // The last host's rows are flushed here, since no later id change would trigger it.
    warn(host, now);
    // The connection is closed before the cache scan, which needs no database.
    db.close();
    // A warning that this run did not renew goes: its host is quiet again.
    HostObject::mapRead([now](HostObject &H) {
        // A stamp of 0 means there is no message. Any other stamp that differs from now was not
        // renewed in this run.
        long long stamp = System_Messages->has(H.id);
        if (stamp && stamp != now)
            System_Messages->unset(H.id);
    });
}

void init() {
    task = Scheduler->task("Automatic detection of Vigil agents with duplicate ID");
    task->periodic(0, (double)Window);
    task->setWorker(run);
    task->start();
}

void destroy() { TaskSupport::stop(task); }

} // namespace corvan::DuplicateVigilDetectorTask
