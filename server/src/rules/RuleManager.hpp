#pragma once
// The users' alert rules in memory. Each newly saved event is matched against them on the write-behind
// thread and every resulting action becomes a row of `actionqueue`; the three alert processor tasks that
// the manager owns turn due rows into mail, instant messages and programs. The manager also keeps the
// message-queue settings and the program time-out those processors read, answers the alert-rules
// administration, and reloads the rules when hosts, host groups, users or rules change.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "events/Event.hpp"
#include "util/Bit.hpp"

namespace marlo {
class Connection;
class PreparedStatement;
} // namespace marlo
namespace vrel {
class HttpRequest;
class HttpResponse;
class OutputStream;
class Task;
} // namespace vrel

namespace corvan {

/** Action codes of a rule's action rows; a target of 0, 2 and 5 is an id in decimal. */
enum ActionSelector {
    ActionSelector_MailUser = 0,
    ActionSelector_MailAddress = 1,
    ActionSelector_MessageUser = 2,
    ActionSelector_MessageAddress = 3,
    ActionSelector_Program = 4,
    ActionSelector_Service = 5,
    ActionSelector_Last = 5
};

class RuleManager final : public EventRules {
public:
    /** One condition row: every non-empty set limits what the row matches. */
    struct RuleRow {
        long long id = 0;
        vrel::Bit hosts;         // host ids
        vrel::Bit hostgroups;    // host-group ids
        vrel::Bit services;      // service name ids
        vrel::Bit servicegroups; // service-group name ids
        vrel::Bit states;        // event states
        vrel::Bit events;        // event kinds
        /** Which sets are non-empty (Limits bits), kept at load: a count of a set is too slow per event. */
        unsigned limits = 0;
        enum Limits { Hosts = 1, HostGroups = 2, Services = 4, ServiceGroups = 8, States = 16, Events = 32 };
    };
    /** One action of a rule; its targets and options stay in their tables. */
    struct ActionRow {
        long long id = 0;
        int action = 0;
        int repetition = 0;
        int timeout = 0;
    };
    struct Rule {
        long long id = 0;
        long long created_at = 0;
        long long updated_at = 0;
        std::string description;
        bool active = false;
        /** Non-zero negates the match. */
        int operator_ = 0;
        std::vector<RuleRow> rows;
        std::vector<ActionRow> actions;
    };

    /** Loads the settings and the rules on a pooled connection (AssertException "RuleManager: cannot
     *  initialize rules, aborting -- no db connection available" without one), creates and starts the
     *  three processor tasks and observes the change topics. Needs Connection_Pool, Observable and
     *  Scheduler. */
    RuleManager();
    /** Stops observing, cancels the processor tasks and frees the rules. */
    ~RuleManager() override;
    RuleManager(const RuleManager &) = delete;
    RuleManager &operator=(const RuleManager &) = delete;

    /** The action-queue insert on the caller's connection. */
    static marlo::PreparedStatement &prepare(marlo::Connection &con);
    /** Matches the event against the active rules updated at or after since and queues their actions
     *  with the statement: mode 0 every action due now, mode 1 only repeating ones, due one repetition
     *  later. Then moves the processors that got work earlier. Errors are logged, not raised. */
    void apply(marlo::PreparedStatement &statement, const Event &event, long long since, int mode);
    /** What the event module calls on the connection that stored the event: prepare, then apply(0, 0). */
    void apply(marlo::Connection &con, const Event &event) override;
    /** Every event's actions in one transaction, in multi-row inserts; raises, with nothing recorded,
     *  when the rows do not go through. */
    void applyAll(marlo::Connection &con, const std::vector<const Event *> &events) override;

    /** One action-queue row and the action code of its action row. */
    struct Queued {
        long long actionrowid, eventid, created_at, process_at;
        int action;
    };

    /** Whether the rule applies to the event: operator 0 when a row matches, else when none does.
     *  Borrows the event's host and the rule's host groups for reading. */
    static bool applies(const Rule &rule, const Event &event);

    /** One rule (request parameter "id") or every rule as a JSON array, compressed. */
    void json(vrel::HttpRequest &req, vrel::HttpResponse &res, marlo::Connection &con);
    /** The listing itself: the rule of id, or every rule when id is null or empty. */
    void printJSON(vrel::OutputStream &out, const char *id, marlo::Connection &con);

    /** The queue row's values as the processors use them: a flush interval of at least 1 s, and 200
     *  events a digest where the row holds none; the administration stores them so. */
    static int flushInUse(int flush) noexcept { return flush < 1 ? 1 : flush; }
    static int maxEventsInUse(int events) noexcept { return events < 1 ? 200 : events; }

    int getMaxMessageSize() const noexcept { return maxmsgsize_.load(); }
    int getMaxMessageEvents() const noexcept { return maxmsgevents_.load(); }
    int getFlushInterval() const noexcept { return flush_.load(); }
    int getProgramTimeout() const noexcept { return programtimeout_.load(); }
    /** The SQL type that turns a decimal target into a 64-bit id on this database. */
    const char *getCastType() const noexcept { return castType_; }
    bool hasRule(const char *description);
    /** -1 when no rule has this description. */
    long long getRuleId(const char *description);

    /** Re-reads every rule on con and queues the repeating actions of rules changed since the start
     *  for the active events; the observer of the host, host-group, user and rule changes. */
    void refresh(marlo::Connection &con);
    /** Re-reads the message-queue settings and the program time-out on con. */
    void loadSettings(marlo::Connection &con);

private:
    struct Rules {
        /** In id order, the order they are loaded and matched in. */
        std::vector<std::unique_ptr<Rule>> list;
        std::unordered_map<long long, Rule *> byId;
        std::unordered_map<std::string, Rule *> byDescription;
    };
    /** The targets and options of the listed actions, read in a few queries for all of them. */
    struct ActionTexts;
    static Rules load(marlo::Connection &con);
    void printRule(vrel::OutputStream &out, const Rule &rule, const ActionTexts &texts);
    void moveEarlier(vrel::Task *task, long long due);
    /** The rows that the event's matching rules queue (as apply's since and mode say); mutex_ held. */
    void match(const Event &event, long long since, int mode, long long now, std::vector<Queued> &queued);
    /** Moves the processors that the rows give work earlier. */
    void wake(const std::vector<Queued> &queued, long long now);

    std::mutex mutex_;
    Rules rules_;
    // Written by the "message settings change" observer, read by the processor tasks.
    std::atomic<int> maxmsgsize_{1048576};
    std::atomic<int> maxmsgevents_{200};
    std::atomic<int> flush_{1};
    std::atomic<int> programtimeout_{0};
    vrel::Task *smtpProcessor_ = nullptr;
    vrel::Task *xmppProcessor_ = nullptr;
    vrel::Task *commandProcessor_ = nullptr;
    const char *castType_ = "INTEGER";
};

/** The one rule manager of the server, while it lives. */
inline RuleManager *Rule_Manager = nullptr;

} // namespace corvan
