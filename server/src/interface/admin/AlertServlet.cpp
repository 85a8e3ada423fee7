// The alert rules administration on "/admin/alerts/*". A rule is written with its rows and actions in one
// transaction on the lent connection, and "rule change" is published after the commit, so the rule
// manager reloads the rules before the answer goes out and acts on the change at the next event. What
// a request may hold is bounded (rows, actions and the values of each), and every target is checked
// before anything of the rule is kept.
#include "interface/admin/AlertServlet.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/messageformat/MessageFormatObject.hpp"
#include "cache/name/Name.hpp"
#include "cache/user/UserObject.hpp"
#include "db/Sequence.hpp"
#include "descriptions/Config.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "interface/admin/ProgramTest.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "notification/AlertManager.hpp"
#include "notification/Message.hpp"
#include "process/Command.hpp"
#include "rules/RuleManager.hpp"
#include "services/Services.hpp"
#include "template/Service.hpp"
#include "thread/Observable.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"

using namespace vrel;

namespace corvan {

namespace {

/** The most rule rows, action rows, and values of one list, that one rule may hold. */
constexpr int MaxRows = 100;

constexpr const char *RuleIdRequired = "Missing required rule id parameter";

/** The 64-bit "id", -1 when missing or empty. */
long long ruleId(HttpRequest *req) {
    const char *id = req->getParameter("id");
    return id && *id ? Str::parseLLong(id) : -1;
}

int intParameter(HttpRequest *req, const char *name, const char *otherwise) {
    const char *value = req->getParameter("%s", name);
    return Str::parseInt(value && *value ? value : otherwise);
}

/** A count of rows, refused past MaxRows. */
int rowCount(HttpRequest *req, const char *name, const char *what) {
    int n = intParameter(req, name, "0");
    if (n > MaxRows)
        THROW(ServletException, "Too many %s (max %d)", what, MaxRows);
    return std::max(n, 0);
}

/** The values of the list parameter of row i, in the order sent, refused past MaxRows. */
std::vector<const char *> listValues(HttpRequest *req, const char *list, int i) {
    std::vector<const char *> values = req->getParameterValues("%s%d", list, i);
    if ((int)values.size() > MaxRows)
        THROW(ServletException, "Too many values in %s%d (max %d)", list, i, MaxRows);
    std::reverse(values.begin(), values.end()); // the request keeps the newest first
    return values;
}

void publish(ServiceContext &t) {
    if (Observable)
        Observable->notifyObservers("rule change", t.db);
}

// ---- Targets

bool isUser(const char *value) {
    try {
        return UserObject::has(Str::parseLLong(value));
    } catch (const NumberFormatException &) {
        return false;
    }
}

bool isAlertService(marlo::Connection &db, const char *value) {
    long long id;
    try {
        id = Str::parseLLong(value);
    } catch (const NumberFormatException &) {
        return false;
    }
    if (id < 0)
        return false;
    marlo::PreparedStatement &p = db.prepareStatement("SELECT COUNT(*) FROM alertservice WHERE id=?;");
    p.setLLong(1, id);
    marlo::ResultSet &r = p.executeQuery();
    return r.next() && r.getLLong(1) > 0;
}

/** Refuses a target that the action cannot use. Addresses get the alert manager's own check, so that
 *  what is stored here is sent later; an XMPP address may be a bare domain. */
void checkTarget(marlo::Connection &db, int action, const char *value) {
    switch (action) {
    case ActionSelector_MailUser:
    case ActionSelector_MessageUser:
        if (!isUser(value))
            THROW_PLAIN(ServletException, "Invalid user");
        break;
    case ActionSelector_MailAddress:
        if (!Message::isAddress(value))
            THROW_PLAIN(ServletException, "Invalid email address");
        break;
    case ActionSelector_MessageAddress:
        if (!Message::isAddress(value) && !(!strchr(value, '@') && Message::isAddress((std::string("x@") + value).c_str())))
            THROW_PLAIN(ServletException, "Invalid jabber id");
        break;
    case ActionSelector_Program:
        if (!*value)
            THROW_PLAIN(ServletException, "Invalid Program");
        break;
    default:
        if (!isAlertService(db, value))
            THROW_PLAIN(ServletException, "Invalid Alert Service");
    }
}

// ---- Rows and actions

/** The lists of the rule rows, and what each value must name. */
enum List { Hosts, HostGroups, Services, ServiceGroups, States, Events, Lists };

const struct {
    const char *list;
    const char *sql;
    const char *what;
} ListOf[Lists] = {
    {"hosts", "INSERT INTO rulerowhost(rulerowid, hostid) VALUES(?, ?);", "host id"},
    {"hostgroups", "INSERT INTO rulerowhostgroup(rulerowid, hostgroupid) VALUES(?, ?);", "host group id"},
    {"services", "INSERT INTO rulerowservice(rulerowid, service_nameid) VALUES(?, ?);", "service name id"},
    {"servicegroups", "INSERT INTO rulerowservicegroup(rulerowid, servicegroup_nameid) VALUES(?, ?);", "service group name id"},
    {"states", "INSERT INTO rulerowstate(rulerowid, eventstate) VALUES(?, ?);", "event state"},
    {"events", "INSERT INTO rulerowevent(rulerowid, eventid) VALUES(?, ?);", "event kind"},
};

/** Whether the value names something of the list's kind: a cached host or host group, a stored name, a
 *  state or event kind of the description tables. */
bool names(int list, long long value) {
    switch (list) {
    case Hosts:
        return value > 0 && HostObject::has(value);
    case HostGroups:
        return value > 0 && HostGroupObject::getForRead(value);
    case Services:
    case ServiceGroups:
        return value > 0 && Name::string(value) != nullptr;
    case States:
        return Config::getDescriptionEventState((int)value) != nullptr;
    default:
        return Config::getDescriptionEvent((int)value, -1) != nullptr;
    }
}

/** One rule row's lists as sent: the values of each list, in the order sent. */
using RowValues = std::array<std::vector<long long>, Lists>;

/** The rule rows of the request, every value parsed (ids as 64-bit numbers, states and event kinds as
 *  int: NumberFormatException otherwise) and bounded. A value that names nothing is answered 400 here
 *  (false): stored, it could never match, and the rule manager cannot load it. */
bool readRows(ServiceContext &t, std::vector<RowValues> &rows) {
    int n = rowCount(t.req, "rulerowscount", "rule rows");
    rows.resize(n);
    for (int i = 0; i < n; i++)
        for (int l = 0; l < Lists; l++)
            for (const char *text : listValues(t.req, ListOf[l].list, i)) {
                long long value = l < States ? Str::parseLLong(text) : Str::parseInt(text);
                if (!names(l, value)) {
                    Service::sendError(t, 400, "Unknown %s %lld in %s%d\n", ListOf[l].what, value, ListOf[l].list, i);
                    return false;
                }
                rows[i][l].push_back(value);
            }
    return true;
}

void insertRows(ServiceContext &t, long long rule, const std::vector<RowValues> &rows) {
    HttpRequest *req = t.req;
    marlo::Connection &db = *t.db;
    for (const RowValues &values : rows) {
        long long id = Sequence::next();
        marlo::PreparedStatement &row = db.prepareStatement("INSERT INTO rulerow(id, ruleid) VALUES(?, ?);");
        row.setLLong(1, id);
        row.setLLong(2, rule);
        row.execute();
        for (int l = 0; l < Lists; l++)
            for (long long value : values[l]) {
                marlo::PreparedStatement &p = db.prepareStatement(ListOf[l].sql);
                p.setLLong(1, id);
                if (l < States) // ids are 64-bit, states and event kinds int
                    p.setLLong(2, value);
                else
                    p.setInt(2, (int)value);
                p.execute();
            }
    }
    int actions = rowCount(req, "actionrowscount", "action rows");
    for (int i = 0; i < actions; i++) {
        char name[32];
        snprintf(name, sizeof name, "action%d", i);
        int action = intParameter(req, name, "-1");
        if (action < 0 || action > ActionSelector_Last)
            THROW(ServletException, "Invalid action: %d", action);
        long long id = Sequence::next();
        marlo::PreparedStatement &row =
            db.prepareStatement("INSERT INTO actionrow(id, ruleid, action, repetition, timeout) VALUES(?, ?, ?, ?, ?);");
        row.setLLong(1, id);
        row.setLLong(2, rule);
        row.setInt(3, action);
        snprintf(name, sizeof name, "repetition%d", i);
        row.setInt(4, intParameter(req, name, "0"));
        // Without one a program takes the settings' time-out.
        snprintf(name, sizeof name, "timeout%d", i);
        row.setInt(5, intParameter(req, name, "-1"));
        row.execute();
        for (const char *target : listValues(req, "targets", i)) {
            checkTarget(db, action, target);
            marlo::PreparedStatement &p = db.prepareStatement("INSERT INTO actionrowtarget(actionrowid, target) VALUES(?, ?);");
            p.setLLong(1, id);
            p.setString(2, target);
            p.execute();
        }
        // Each with an id of the sequence, in the order given: of two pairs with one name the later wins.
        for (const char *option : listValues(req, "options", i)) {
            marlo::PreparedStatement &p =
                db.prepareStatement("INSERT INTO actionrowoption(actionrowid, name, value, id) VALUES(?, ?, ?, ?);");
            p.setLLong(1, id);
            p.setString(2, action == ActionSelector_Program ? "environment" : "");
            p.setString(3, option);
            p.setLLong(4, Sequence::next());
            p.execute();
        }
    }
}

/** Refuses a description that is missing or that another rule than id (-1: any rule) has. */
void checkDescription(ServiceContext &t, const char *description, long long id) {
    if (!description || !*description)
        THROW_PLAIN(ServletException, "Please set the rule name");
    marlo::PreparedStatement &p = t.db->prepareStatement("SELECT COUNT(*) FROM rule WHERE description=? AND id<>?;");
    p.setString(1, description);
    p.setLLong(2, id);
    marlo::ResultSet &r = p.executeQuery();
    if (r.next() && r.getLLong(1) > 0)
        THROW_PLAIN(ServletException, "Rule exists already. Please choose another name");
}

// ---- Services

void list(ServiceContext &t) {
    VREL_ASSERT(Rule_Manager);
    Rule_Manager->json(*t.req, *t.res, *t.db);
}

void create(ServiceContext &t) {
    const char *description = t.req->getParameter("description");
    long long id = Sequence::next();
    std::vector<RowValues> rows;
    bool refused = false;
    t.db->transaction([&] {
        checkDescription(t, description, -1);
        if ((refused = !readRows(t, rows)))
            return;
        long long now = Time::now();
        marlo::PreparedStatement &p = t.db->prepareStatement(
            "INSERT INTO rule(id, created_at, updated_at, description, active, operator) VALUES(?, ?, ?, ?, 1, ?);");
        p.setLLong(1, id);
        p.setLLong(2, now);
        p.setLLong(3, now);
        p.setString(4, description);
        p.setInt(5, intParameter(t.req, "operator", "0"));
        p.execute();
        insertRows(t, id, rows);
    });
    if (refused)
        return;
    publish(t);
    t.res->getOutputStream()->print("{\"id\":%lld}", id);
}

void update(ServiceContext &t) {
    long long id = ruleId(t.req);
    if (id < 0)
        THROW_PLAIN(ServletException, RuleIdRequired);
    const char *description = t.req->getParameter("description");
    std::vector<RowValues> rows;
    bool refused = false;
    t.db->transaction([&] {
        checkDescription(t, description, id);
        marlo::ResultSet &r = t.db->executeQuery("SELECT COUNT(*) FROM rule WHERE id=%lld;", id);
        if (!r.next() || r.getLLong(1) == 0)
            THROW(ServletException, "Rule %lld not found", id);
        if ((refused = !readRows(t, rows)))
            return;
        // The schema's cascades take the rows' lists, the targets, the options and the queued actions.
        t.db->execute("DELETE FROM rulerow WHERE ruleid=%lld;", id);
        t.db->execute("DELETE FROM actionrow WHERE ruleid=%lld;", id);
        marlo::PreparedStatement &p = t.db->prepareStatement("UPDATE rule SET description=?, operator=?, updated_at=? WHERE id=?;");
        p.setString(1, description);
        p.setInt(2, intParameter(t.req, "operator", "0"));
        p.setLLong(3, Time::now());
        p.setLLong(4, id);
        p.execute();
        insertRows(t, id, rows);
    });
    if (!refused)
        publish(t);
}

void remove(ServiceContext &t) {
    long long id = ruleId(t.req);
    if (id < 0)
        THROW_PLAIN(ServletException, RuleIdRequired);
    t.db->transaction([&] { t.db->execute("DELETE FROM rule WHERE id=%lld;", id); });
    publish(t);
}

void updateActive(ServiceContext &t) {
    long long id = ruleId(t.req);
    if (id < 0) {
        Service::sendError(t, 400, "Missing required rule id\n");
        return;
    }
    int active = intParameter(t.req, "active", "1") != 0 ? 1 : 0;
    t.db->transaction([&] {
        t.db->execute("UPDATE rule SET active=%d, updated_at=%lld WHERE id=%lld;", active, (long long)Time::now(), id);
        if (!active) // its pending and repeating alerts go with it
            t.db->execute("DELETE FROM actionqueue WHERE actionrowid IN (SELECT id FROM actionrow WHERE ruleid=%lld);", id);
    });
    publish(t);
}

void testMessage(ServiceContext &t) {
    int action = intParameter(t.req, "action", "-1");
    if (action < ActionSelector_MailUser || action > ActionSelector_MessageAddress)
        THROW(ServletException, "Unsupported action type: %d", action);
    VREL_ASSERT(Alert_Manager);
    OutputStream *out = t.res->getOutputStream();
    std::vector<const char *> targets = t.req->getParameterValues("targets");
    std::reverse(targets.begin(), targets.end());
    if ((int)targets.size() > MaxRows)
        THROW(ServletException, "Too many values in targets (max %d)", MaxRows);
    Message *message = nullptr;
    // The alert manager frees the message once it is marked, whatever happens here.
    struct Discard {
        Message *&message;
        ~Discard() {
            if (message)
                message->delete_();
        }
    } discard{message};
    try {
        message = &Alert_Manager->createMessage(action <= ActionSelector_MailAddress ? 0 : 1);
        out->print("Message sent to ");
        const char *separator = "";
        for (const char *target : targets) {
            out->print("%s%s", separator, target);
            separator = ", ";
        }
        out->print(":\n");
        // After the line: a refused address is the outcome printed below it.
        for (const char *target : targets)
            message->addRecipient(target);
        {
            MessageFormatObject::Read format = MessageFormatObject::getForRead(2);
            if (!format)
                THROW_PLAIN(AssertException, "Message format id=2 not found");
            if (format->sendername && !format->sendername->empty())
                message->setFromName(format->sendername->c_str());
            message->setFromAddress(format->senderAddress().c_str());
            message->setSubject(format->subjectsingle ? format->subjectsingle->c_str() : "");
            message->setBody(format->txtbody ? format->txtbody->c_str() : "");
        }
        Alert_Manager->send(*message);
    } catch (...) {
        if (message)
            message->setError(Caught::current().message);
    }
    if (!message) {
        out->print("Error: cannot send a test message, please check your server settings\n");
        return;
    }
    out->print("%s", *message->getError() ? message->getError() : "Success");
}

void testProgram(ServiceContext &t) {
    Command command;
    const char *environment = t.req->getParameter("environment");
    if (environment && *environment)
        command.vSetEnv("%s", environment); // the pairs, taken literally
    ProgramTest::setSampleEnvironment(command);
    ProgramTest::run(command, t.req->getParameterDefault("program", ""), *t.res->getOutputStream());
}


// ---- Handlers

void doGet(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{.req = req, .res = res, .adminOnly = true};
    if (Str::endsWith(req->getRequestURI(), "/list")) {
        t.json = true;
        t.service = list;
        Service::doData(t);
        return;
    }
    t.template_ = "/admin/alerts/index.csp";
    Service::doPage(t);
}

void doPost(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{.req = req, .res = res, .json = true, .adminOnly = true};
    static const struct {
        const char *suffix;
        ServiceContext::Function service;
        bool data;
    } Routes[] = {
        {"create", create, true},           {"update", update, true},
        {"delete", remove, true},           {"updateactive", updateActive, true},
        {"testmessage", testMessage, false}, {"testprogram", testProgram, false},
    };
    const char *uri = req->getRequestURI();
    for (const auto &route : Routes) {
        if (Str::endsWith(uri, route.suffix)) {
            t.service = route.service;
            route.data ? Service::doData(t) : Service::doService(t);
            return;
        }
    }
    t.service = Service::noSuchService;
    Service::doService(t);
}

} // namespace

void CreateAdminAlertServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
