#include "rules/RuleManager.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unordered_set>

#include "base/Error.hpp"
#include "cache/host/HostObject.hpp"
#include "db/MultiRow.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "rules/AlertProcessors.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "thread/Scheduler.hpp"
#include "util/Time.hpp"
#include "values/JSON.hpp"
#include "values/String.hpp"

namespace corvan {

namespace {

/** The cheap tests first: the group tests borrow the host and the host groups from the cache. */
bool matches(const RuleManager::RuleRow &row, const Event &E) {
    using R = RuleManager::RuleRow;
    auto excludes = [&](unsigned limit, const vrel::Bit &set, long long value) { return (row.limits & limit) && !set.member(value); };
    if (excludes(R::Hosts, row.hosts, E.hostid) || excludes(R::Services, row.services, E.service_nameid) ||
        excludes(R::States, row.states, E.state) || excludes(R::Events, row.events, E.event))
        return false;
    if ((row.limits & R::HostGroups) && !HostObject::isHostGroupMember(E.hostid, row.hostgroups))
        return false;
    if ((row.limits & R::ServiceGroups) && !HostObject::hasServiceInGroups(E.hostid, E.service_nameid, row.servicegroups))
        return false;
    return true;
}

const char *text(marlo::ResultSet &r, int column) {
    const char *s = r.getString(column);
    return s ? s : "";
}

void onChange(void *manager, void *data) {
    VREL_ASSERT(data); // the publisher's open connection
    static_cast<RuleManager *>(manager)->refresh(*static_cast<marlo::Connection *>(data));
}

void onSettingsChange(void *manager, void *data) {
    VREL_ASSERT(data);
    static_cast<RuleManager *>(manager)->loadSettings(*static_cast<marlo::Connection *>(data));
}

const char *const ChangeTopics[] = {"host change", "hostgroup change", "user change", "rule change"};

} // namespace

// ---- Life cycle

RuleManager::RuleManager() {
    VREL_ASSERT(Connection_Pool);
    {
        marlo::Connection con = Connection_Pool->getConnection();
        if (!con)
            THROW_PLAIN(vrel::AssertException, "RuleManager: cannot initialize rules, aborting -- no db connection available");
        con.beginTransaction();
        try {
            loadSettings(con);
            install(load(con));
            con.commit();
        } catch (...) {
            con.rollback();
            throw;
        }
    }
    if (Scheduler) {
        auto make = [this](const char *name, double seconds, vrel::Task::Worker worker) {
            vrel::Task *task = Scheduler->task("%s", name);
            if (task) {
                task->once(seconds);
                task->setData(this);
                task->setWorker(worker);
                task->start();
            }
            return task;
        };
        smtpProcessor_ = make("SMTP processor", flush_.load(), AlertProcessors::mail);
        xmppProcessor_ = make("XMPP processor", flush_.load(), AlertProcessors::xmpp);
        commandProcessor_ = make("Command processor", 1, AlertProcessors::command);
    }
    if (Observable) {
        for (const char *topic : ChangeTopics)
            Observable->addObserver(this, topic, onChange);
        Observable->addObserver(this, "message settings change", onSettingsChange);
    }
    // An id in a decimal target is 64 bits wide: PostgreSQL's INTEGER would be 32. SQLite's INTEGER is 64.
    switch (Connection_Pool->getType()) {
    case marlo::ConnectionPool::MySQL:
        castType_ = "SIGNED";
        break;
    case marlo::ConnectionPool::PostgreSQL:
        castType_ = "BIGINT";
        break;
    default:
        castType_ = "INTEGER";
    }
}

RuleManager::~RuleManager() {
    if (Observable)
        Observable->removeObserver(this);
    for (vrel::Task *task : {smtpProcessor_, xmppProcessor_, commandProcessor_})
        if (task)
            task->cancel();
    // A processor run already under way reads this manager: let it end first.
    for (vrel::Task *task : {smtpProcessor_, xmppProcessor_, commandProcessor_})
        while (task && task->isRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex_);
    rules_ = Rules();
}

// ---- Loading

void RuleManager::loadSettings(marlo::Connection &con) {
    marlo::ResultSet &queue = con.executeQuery("SELECT flush, maxmsgsize, maxmsgevents FROM messagequeue;");
    while (queue.next()) {
        flush_ = flushInUse(queue.getInt(1));
        int size = queue.getInt(2);
        maxmsgsize_ = size < 1 ? 1048576 : size;
        maxmsgevents_ = maxEventsInUse(queue.getInt(3));
    }
    marlo::ResultSet &settings = con.executeQuery("SELECT programtimeout FROM corvan;");
    programtimeout_ = settings.next() ? settings.getInt(1) : 0;
}

namespace {

/** One list table of the rule rows: its query and the set of RuleRow it fills. */
struct RowList {
    const char *sql;
    vrel::Bit RuleManager::RuleRow::*set;
    unsigned limit;
    const char *what;
};

const RowList RowLists[] = {
    {"SELECT rulerowid, hostid FROM rulerowhost;", &RuleManager::RuleRow::hosts, RuleManager::RuleRow::Hosts, "host id"},
    {"SELECT rulerowid, hostgroupid FROM rulerowhostgroup;", &RuleManager::RuleRow::hostgroups, RuleManager::RuleRow::HostGroups,
     "host group id"},
    {"SELECT rulerowid, service_nameid FROM rulerowservice;", &RuleManager::RuleRow::services, RuleManager::RuleRow::Services,
     "service name id"},
    {"SELECT rulerowid, servicegroup_nameid FROM rulerowservicegroup;", &RuleManager::RuleRow::servicegroups,
     RuleManager::RuleRow::ServiceGroups, "service group name id"},
    {"SELECT rulerowid, eventstate FROM rulerowstate;", &RuleManager::RuleRow::states, RuleManager::RuleRow::States, "event state"},
    {"SELECT rulerowid, eventid FROM rulerowevent;", &RuleManager::RuleRow::events, RuleManager::RuleRow::Events, "event kind"},
};

} // namespace

// Each table is read once and its rows grouped here: a join of a row's lists would give the product of
// their lengths, and a reload follows every change of hosts, groups, users and rules.
RuleManager::Rules RuleManager::load(marlo::Connection &con) {
    Rules rules;
    marlo::ResultSet &r = con.executeQuery("SELECT id, created_at, updated_at, description, active, operator FROM rule ORDER BY id;");
    while (r.next()) {
        auto rule = std::make_unique<Rule>();
        rule->id = r.getLLong(1);
        rule->created_at = r.getLLong(2);
        rule->updated_at = r.getLLong(3);
        rule->description = text(r, 4);
        rule->active = r.getInt(5) != 0;
        rule->operator_ = r.getInt(6);
        rules.list.push_back(std::move(rule));
    }
    for (auto &rule : rules.list)
        rules.byId[rule->id] = rule.get();
    // The rows in id order within a rule, which is the order they were written and are matched in.
    struct Place {
        Rule *rule;
        size_t row;
    };
    std::unordered_map<long long, Place> places;
    marlo::ResultSet &rows = con.executeQuery("SELECT id, ruleid FROM rulerow ORDER BY ruleid, id;");
    while (rows.next()) {
        auto owner = rules.byId.find(rows.getLLong(2));
        if (owner == rules.byId.end())
            continue; // a row whose rule is gone
        Rule &rule = *owner->second;
        rule.rows.emplace_back().id = rows.getLLong(1);
        places[rule.rows.back().id] = {&rule, rule.rows.size() - 1};
    }
    for (const RowList &list : RowLists) {
        marlo::ResultSet &values = con.executeQuery("%s", list.sql);
        while (values.next()) {
            auto place = places.find(values.getLLong(1));
            if (place == places.end() || values.isnull(2))
                continue;
            Rule &rule = *place->second.rule;
            RuleRow &row = rule.rows[place->second.row];
            long long value = values.getLLong(2);
            // No host, group, name, state or kind has a negative number, and a set cannot hold one: the
            // rule cannot be read as written, so it is left out whole rather than matched wider or narrower.
            if (value < 0) {
                rules.skipped.try_emplace(rule.id, Rules::Unread{row.id, list.what, value});
                continue;
            }
            (row.*list.set).put(value);
            row.limits |= list.limit;
        }
    }
    // In id order within a rule, which is the order they were written in.
    marlo::ResultSet &actions = con.executeQuery(
        "SELECT ar.id, ar.action, ar.repetition, ar.timeout, ar.ruleid FROM actionrow ar ORDER BY ar.ruleid, ar.id;");
    while (actions.next()) {
        auto owner = rules.byId.find(actions.getLLong(5));
        if (owner == rules.byId.end())
            continue;
        ActionRow &action = owner->second->actions.emplace_back();
        action.id = actions.getLLong(1);
        action.action = actions.getInt(2);
        action.repetition = actions.getInt(3);
        action.timeout = actions.getInt(4);
        if (action.action < 0 || action.action > ActionSelector_Last)
            THROW_PLAIN(vrel::AssertException, "AR->action >= 0 && AR->action <= ActionSelector_Last");
    }
    if (!rules.skipped.empty()) {
        std::erase_if(rules.list, [&](const std::unique_ptr<Rule> &rule) { return rules.skipped.count(rule->id) > 0; });
        rules.byId.clear();
        for (auto &rule : rules.list)
            rules.byId[rule->id] = rule.get();
    }
    for (auto &rule : rules.list)
        rules.byDescription[rule->description] = rule.get();
    return rules;
}

void RuleManager::install(Rules fresh) {
    std::lock_guard lock(mutex_);
    // Once a rule is left out, not at every reload; again should it be mended and broken once more.
    for (const auto &[id, why] : fresh.skipped)
        if (!rules_.skipped.count(id))
            vrel::Error::error("Rule %lld is not used: its row %lld lists %s %lld, which nothing can have -- save the rule "
                               "again or delete it\n",
                               id, why.row, why.what, why.value);
    std::swap(rules_, fresh);
    // The old rules go with fresh, after the lock.
}

// ---- Matching and queueing

#define QUEUE_INSERT_HEAD "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES "

marlo::PreparedStatement &RuleManager::prepare(marlo::Connection &con) {
    return con.prepareStatement(QUEUE_INSERT_HEAD "(?, ?, ?, ?);");
}

namespace {
/** Rows of one multi-row insert of queued actions. */
constexpr size_t QueuedPerInsert = 128;
} // namespace

bool RuleManager::applies(const Rule &rule, const Event &event) {
    bool matched = std::any_of(rule.rows.begin(), rule.rows.end(), [&](const RuleRow &row) { return matches(row, event); });
    return rule.operator_ == 0 ? matched : !matched;
}

void RuleManager::match(const Event &event, long long since, int mode, long long now, std::vector<Queued> &queued) {
    for (const auto &rule : rules_.list) {
        if (!rule->active || rule->updated_at < since || !applies(*rule, event))
            continue;
        for (const ActionRow &action : rule->actions) {
            long long processAt = now;
            if (mode != 0) {
                if (action.repetition <= 0)
                    continue;
                processAt = now + action.repetition;
            }
            queued.push_back({action.id, event.id, now, processAt, action.action});
        }
    }
}

void RuleManager::wake(const std::vector<Queued> &queued, long long now) {
    bool mail = false, message = false, command = false;
    for (const Queued &q : queued) {
        mail = mail || q.action == ActionSelector_MailUser || q.action == ActionSelector_MailAddress;
        message = message || q.action == ActionSelector_MessageUser || q.action == ActionSelector_MessageAddress;
        command = command || q.action == ActionSelector_Program || q.action == ActionSelector_Service;
    }
    if (mail)
        moveEarlier(smtpProcessor_, now + flush_.load());
    if (message)
        moveEarlier(xmppProcessor_, now + flush_.load());
    if (command)
        moveEarlier(commandProcessor_, now + 1);
}

namespace {

/** The four values of an action-queue row from parameter first on. */
void bindQueued(marlo::PreparedStatement &p, int first, const RuleManager::Queued &q) {
    p.setLLong(first, q.actionrowid);
    p.setLLong(first + 1, q.eventid);
    p.setLLong(first + 2, q.created_at);
    p.setLLong(first + 3, q.process_at);
}

} // namespace

void RuleManager::apply(marlo::PreparedStatement &statement, const Event &event, long long since, int mode) {
    std::lock_guard lock(mutex_);
    try {
        long long now = vrel::Time::now();
        std::vector<Queued> queued;
        match(event, since, mode, now, queued);
        for (const Queued &q : queued) {
            bindQueued(statement, 1, q);
            statement.execute();
        }
        wake(queued, now);
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        vrel::Error::error("RuleManager_apply: %s: %s\n", c.name, c.message);
    }
}

// One transaction for the rows of one event: the processors see all of them or none yet, and SQLite
// syncs its log once per event instead of once per row.
void RuleManager::apply(marlo::Connection &con, const Event &event) {
    con.beginTransaction();
    try {
        apply(prepare(con), event, 0, 0);
        con.commit();
    } catch (...) {
        con.rollback();
        throw;
    }
}

// The rows of all the events in multi-row inserts: a round trip for many rows on PostgreSQL and MariaDB.
// A failure is raised (nothing recorded), so that the caller can apply the events one by one.
void RuleManager::applyAll(marlo::Connection &con, const std::vector<const Event *> &events) {
    std::vector<Queued> queued;
    long long now = vrel::Time::now();
    {
        std::lock_guard lock(mutex_);
        for (const Event *event : events)
            match(*event, 0, 0, now, queued);
    }
    if (queued.empty())
        return;
    con.beginTransaction();
    try {
        MultiRowInsert rows(con, QUEUE_INSERT_HEAD, 4, QueuedPerInsert);
        rows.insert(queued.size(),
                    [&queued](marlo::PreparedStatement &p, size_t row, int first) { bindQueued(p, first, queued[row]); });
        con.commit();
    } catch (...) {
        con.rollback();
        throw;
    }
    wake(queued, now);
}

void RuleManager::moveEarlier(vrel::Task *task, long long due) {
    if (!task)
        return;
    task->runWithin((double)std::max<long long>(1, due - vrel::Time::now()));
}

void RuleManager::refresh(marlo::Connection &con) {
    long long start = vrel::Time::now();
    {
        // Read before the swap, so a failing read leaves the rules as they were; one reload at a time,
        // so that the rules last put in force are the last ones read.
        std::lock_guard serial(reloading_);
        install(load(con));
    }
    marlo::Connection db = Connection_Pool->getConnection();
    if (!db)
        return;
    // Read whole before queueing: a client may not run the inserts while it still streams the rows.
    std::vector<Event> events;
    marlo::ResultSet &r = db.executeQuery(
        "SELECT e.id, e.hostid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.serviceid, e.service_nameid, "
        "e.servicetype, e.state, e.event, e.action, e.collectedsec, e.collectedusec, e.message FROM event e WHERE "
        "e.active=1 AND e.collectedsec<%lld;",
        start);
    while (r.next()) {
        Event &E = events.emplace_back();
        E.id = r.getLLong(1);
        E.hostid = r.getLLong(2);
        E.host_nameid = r.isnull(3) ? 0 : r.getLLong(3);
        E.serviceid = r.getLLong(4);
        E.service_nameid = r.getLLong(5);
        E.servicetype = r.getInt(6);
        E.state = r.getInt(7);
        E.event = r.getInt(8);
        E.action = r.getInt(9);
        E.collectedsec = r.getLLong(10);
        E.collectedusec = r.getLLong(11);
        E.message = text(r, 12);
    }
    db.beginTransaction();
    try {
        marlo::PreparedStatement &statement = prepare(db);
        for (const Event &E : events)
            apply(statement, E, start, 1);
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

// ---- Look-ups and the listing

bool RuleManager::hasRule(const char *description) {
    VREL_ASSERT(description);
    std::lock_guard lock(mutex_);
    return rules_.byDescription.count(description) > 0;
}

long long RuleManager::getRuleId(const char *description) {
    VREL_ASSERT(description);
    std::lock_guard lock(mutex_);
    auto found = rules_.byDescription.find(description);
    return found == rules_.byDescription.end() ? -1 : found->second->id;
}

void RuleManager::json(vrel::HttpRequest &req, vrel::HttpResponse &res, marlo::Connection &con) {
    vrel::OutputStream *out = res.getOutputStream();
    VREL_ASSERT(out);
    out->startCompress(6);
    printJSON(*out, req.getParameter("id"), con);
}

struct RuleManager::ActionTexts {
    /** Targets by action row, those that reach someone: for codes 0 and 2 a user with an address of
     *  the kind, for 5 an alert service with a script. */
    std::unordered_map<long long, std::vector<std::string>> targets;
    /** Options by action row: name and value. */
    std::unordered_map<long long, std::vector<std::pair<std::string, std::string>>> options;

    /** Of every rule, or of the one of id rule when it is not negative. */
    ActionTexts(marlo::Connection &con, long long rule) {
        std::string only = rule < 0 ? "" : " AND ar.ruleid=" + std::to_string(rule);
        // Ids in decimal are matched here, not cast in SQL: a cast of an address or a command line
        // would fail on PostgreSQL whichever way its planner orders the conditions.
        std::unordered_set<long long> mail = ids(con, "SELECT id FROM users WHERE email IS NOT NULL AND email!='';");
        std::unordered_set<long long> im = ids(con, "SELECT id FROM users WHERE imname IS NOT NULL AND imname!='';");
        std::unordered_set<long long> services = ids(con, "SELECT id FROM alertservice WHERE script IS NOT NULL;");
        marlo::ResultSet &t = con.executeQuery(
            "SELECT t.actionrowid, ar.action, t.target FROM actionrowtarget t, actionrow ar WHERE t.actionrowid=ar.id%s;",
            only.c_str());
        while (t.next()) {
            const char *target = text(t, 3);
            const std::unordered_set<long long> *known = nullptr;
            switch (t.getInt(2)) {
            case ActionSelector_MailUser:
                known = &mail;
                break;
            case ActionSelector_MessageUser:
                known = &im;
                break;
            case ActionSelector_Service:
                known = &services;
                break;
            default:
                break;
            }
            if (known) {
                char *end;
                errno = 0;
                long long id = strtoll(target, &end, 10);
                if (!*target || *end || errno || !known->count(id))
                    continue;
            }
            targets[t.getLLong(1)].emplace_back(target);
        }
        marlo::ResultSet &o = con.executeQuery(
            "SELECT o.actionrowid, o.name, o.value FROM actionrowoption o, actionrow ar WHERE o.actionrowid=ar.id%s "
            "ORDER BY o.actionrowid, o.id;",
            only.c_str());
        while (o.next())
            options[o.getLLong(1)].emplace_back(text(o, 2), text(o, 3));
    }

private:
    static std::unordered_set<long long> ids(marlo::Connection &con, const char *sql) {
        std::unordered_set<long long> found;
        marlo::ResultSet &r = con.executeQuery("%s", sql);
        while (r.next())
            found.insert(r.getLLong(1));
        return found;
    }
};

void RuleManager::printJSON(vrel::OutputStream &out, const char *id, marlo::Connection &con) {
    std::lock_guard lock(mutex_);
    out.print("[");
    if (id && *id) {
        char *end;
        long long key = strtoll(id, &end, 10);
        auto found = *end ? rules_.byId.end() : rules_.byId.find(key);
        if (found != rules_.byId.end())
            printRule(out, *found->second, ActionTexts(con, found->second->id));
    } else {
        ActionTexts texts(con, -1);
        const char *separator = "";
        for (const auto &rule : rules_.list) {
            out.print("%s", separator);
            printRule(out, *rule, texts);
            separator = ",";
        }
    }
    out.print("]");
}

void RuleManager::printRule(vrel::OutputStream &out, const Rule &rule, const ActionTexts &texts) {
    out.print("{\"id\":%lld,\"description\":\"%s\",\"active\":%s,\"operator\":%d,\"rulerows\":[", rule.id,
              String::escapeJSON(rule.description.c_str()).c_str(), rule.active ? "true" : "false", rule.operator_);
    const char *separator = "";
    for (const RuleRow &row : rule.rows) {
        out.print("%s{", separator);
        JSON::printArray(out, "hosts", row.hosts);
        out.print(",");
        JSON::printArray(out, "hostgroups", row.hostgroups);
        out.print(",");
        JSON::printArray(out, "services", row.services);
        out.print(",");
        JSON::printArray(out, "servicegroups", row.servicegroups);
        out.print(",");
        JSON::printArray(out, "states", row.states);
        out.print(",");
        JSON::printArray(out, "events", row.events);
        out.print("}");
        separator = ",";
    }
    out.print("],\"actionrows\":[");
    separator = "";
    for (const ActionRow &action : rule.actions) {
        out.print("%s{\"action\":\"%d\",\"repetition\":%d,\"timeout\":%d,\"targets\":[", separator, action.action,
                  action.repetition, action.timeout);
        separator = ",";
        const char *comma = "";
        if (auto found = texts.targets.find(action.id); found != texts.targets.end())
            for (const std::string &target : found->second) {
                out.print("%s\"%s\"", comma, String::escapeJSON(target.c_str()).c_str());
                comma = ",";
            }
        out.print("],\"options\":[");
        comma = "";
        if (auto found = texts.options.find(action.id); found != texts.options.end())
            for (const auto &[name, value] : found->second) {
                // Escaped like every other text of the listing: an environment value may hold quotes.
                out.print("%s{\"name\":\"%s\",\"value\":\"%s\"}", comma, String::escapeJSON(name.c_str()).c_str(),
                          String::escapeJSON(value.c_str()).c_str());
                comma = ",";
            }
        out.print("]}");
    }
    out.print("]}");
}

} // namespace corvan
