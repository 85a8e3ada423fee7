#include "rules/AlertProcessors.hpp"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/Error.hpp"
#include "cache/messageformat/MessageFormatObject.hpp"
#include "cache/name/Name.hpp"
#include "container/Build.hpp"
#include "container/Container.hpp"
#include "descriptions/Config.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "kernel/Host.hpp"
#include "kernel/Logger.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "notification/AlertManager.hpp"
#include "process/Command.hpp"
#include "process/Process.hpp"
#include "roles/AccessManager.hpp"
#include "rules/RuleManager.hpp"
#include "services/Services.hpp"
#include "ssl/Crypto.hpp"
#include "thread/Scheduler.hpp"
#include "util/StringBuffer.hpp"
#include "util/Time.hpp"
#include "values/String.hpp"

namespace corvan::AlertProcessors {

namespace {

std::optional<std::string> optionalText(marlo::ResultSet &r, int column) {
    const char *s = r.getString(column);
    return s ? std::optional<std::string>(s) : std::nullopt;
}

std::optional<long long> optionalNumber(marlo::ResultSet &r, int column) {
    return r.isnull(column) ? std::nullopt : std::optional<long long>(r.getLLong(column));
}

/** One due row of the mail, XMPP or program queries, with the queue row it came from. */
struct Row {
    long long eventid = 0;
    std::optional<long long> hostNameid;
    long long collectedsec = 0;
    std::optional<long long> serviceNameid;
    int kind = 0;
    int state = 0;
    int action = 0;
    std::optional<std::string> message;
    std::optional<std::string> target;
    int code = 0;
    long long hostid = 0;
    long long userid = -1;
    int timeout = 0;
    std::optional<std::string> option;
    long long actionrowid = 0;
    // An alert service's script reads these from its environment, never pasted into its text.
    bool service = false;
    std::optional<std::string> endpoint;
    std::optional<std::string> apikey;
};

using Pair = std::pair<long long, long long>; // actionrowid, eventid

/** The texts of one row's event. */
struct RowText {
    explicit RowText(const Row &row) {
        char buffer[64];
        date = vrel::Time::fmt(buffer, sizeof buffer, "%d %b %H:%M:%S %z", row.collectedsec);
        values.action = Config::getDescriptionAction(row.action);
        values.date = date.c_str();
        values.description = row.message ? row.message->c_str() : nullptr;
        values.event = Config::getDescriptionEvent(row.kind, row.state);
        values.host = row.hostNameid ? Name::string(*row.hostNameid) : nullptr;
        values.service = row.serviceNameid ? Name::string(*row.serviceNameid) : nullptr;
    }
    std::string date;
    EventText values;
};

const std::string &text(const std::optional<std::string> &s) {
    static const std::string empty;
    return s ? *s : empty;
}

// ---- Cleaning up and re-arming

/**
 * Cleans up after a run that handled the rows of the pairs: each is due again one repetition later,
 * and removed when its event has ended or its action does not repeat. Rows made before this second
 * that no query can read (their event gone, or a state that sends nothing) get the same treatment;
 * rows made in this second that the run did not read are left for the next run. Then the task is
 * re-armed for the earliest row left, plus wait.
 */
void cleanUp(marlo::Connection &con, vrel::Task &task, long long now, const char *actions, int wait,
             const std::set<Pair> &handled) {
    con.beginTransaction();
    try {
        marlo::PreparedStatement &again = con.prepareStatement(
            "UPDATE actionqueue SET process_at=(SELECT ?+repetition FROM actionrow WHERE actionrow.id=actionqueue.actionrowid) "
            "WHERE actionrowid=? AND eventid=? AND process_at<=?;");
        marlo::PreparedStatement &ended = con.prepareStatement(
            "DELETE FROM actionqueue WHERE actionrowid=? AND eventid=? AND "
            "(process_at<=? OR eventid NOT IN (SELECT id FROM event WHERE active=1));");
        for (const Pair &p : handled) {
            again.setLLong(1, now);
            again.setLLong(2, p.first);
            again.setLLong(3, p.second);
            again.setLLong(4, now);
            again.execute();
            ended.setLLong(1, p.first);
            ended.setLLong(2, p.second);
            ended.setLLong(3, now);
            ended.execute();
        }
        // actions is one of the fixed lists "0,1", "2,3" and "4,5".
        con.execute("UPDATE actionqueue SET process_at=(SELECT %lld+repetition FROM actionrow WHERE actionrow.id=actionqueue.actionrowid) "
                    "WHERE process_at<=%lld AND created_at<%lld AND actionrowid IN (SELECT id FROM actionrow WHERE action IN (%s));",
                    now, now, now, actions);
        con.execute("UPDATE actionqueue SET process_at=0 WHERE created_at<%lld AND eventid NOT IN (SELECT id FROM event WHERE active=1) "
                    "AND actionrowid IN (SELECT id FROM actionrow WHERE action IN (%s));",
                    now, actions);
        con.execute("DELETE FROM actionqueue WHERE process_at<=%lld AND created_at<%lld AND actionrowid IN "
                    "(SELECT id FROM actionrow WHERE action IN (%s));",
                    now, now, actions);
        con.commit();
    } catch (...) {
        con.rollback();
        throw;
    }
    marlo::ResultSet &r = con.executeQuery(
        "SELECT MIN(process_at)+%d FROM actionqueue WHERE actionrowid IN (SELECT id FROM actionrow WHERE action IN (%s));",
        wait, actions);
    long long next = r.next() && !r.isnull(1) ? r.getLLong(1) : 0;
    if (next != 0)
        task.runWithin((double)std::max<long long>(1, next - vrel::Time::now()));
}

// ---- Mail and XMPP

const char *const MailQuery =
    "SELECT DISTINCT e.id eventid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.collectedsec collectedsec, "
    "e.collectedusec collectedusec, e.service_nameid, e.event, e.state, e.action, e.message, e.active, art.target target, "
    "ar.action, e.hostid, -1, aq.actionrowid FROM event AS e, actionrow AS ar, actionrowtarget AS art, actionqueue AS aq "
    "WHERE aq.process_at<=%lld AND aq.actionrowid=ar.id AND ar.action=%d AND aq.eventid=e.id AND aq.actionrowid=art.actionrowid "
    "AND e.state IN (%d, %d, %d, %d) "
    "UNION SELECT DISTINCT e.id eventid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.collectedsec collectedsec, "
    "e.collectedusec collectedusec, e.service_nameid, e.event, e.state, e.action, e.message, e.active, "
    "(SELECT email FROM users WHERE users.id=CAST(art.target AS %s)) target, ar.action, e.hostid, CAST(art.target AS %s), "
    "aq.actionrowid FROM event AS e, actionrow AS ar, actionrowtarget AS art, actionqueue AS aq WHERE aq.process_at<=%lld "
    "AND aq.actionrowid=ar.id AND ar.action=%d AND aq.eventid=e.id AND aq.actionrowid=art.actionrowid AND e.state IN (%d, %d, %d, %d) "
    "UNION SELECT DISTINCT e.id eventid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.collectedsec collectedsec, "
    "e.collectedusec collectedusec, e.service_nameid, e.event, e.state, e.action, e.message, e.active, u.email target, "
    "ar.action, e.hostid, u.id, aq.actionrowid FROM event AS e, actionrow AS ar, actionqueue AS aq, users u "
    "WHERE aq.process_at<=%lld AND aq.actionrowid NOT IN (SELECT actionrowid FROM actionrowtarget) AND aq.actionrowid=ar.id "
    "AND ar.action=%d AND aq.eventid=e.id AND u.email IS NOT NULL AND u.email != '' AND e.state IN (%d, %d, %d, %d) "
    "ORDER BY target, collectedsec, collectedusec, eventid;";

const char *const XMPPQuery =
    "SELECT DISTINCT e.id eventid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.collectedsec collectedsec, "
    "e.collectedusec collectedusec, e.service_nameid, e.event, e.state, e.action, e.message, e.active, art.target target, "
    "ar.action, e.hostid, -1, aq.actionrowid FROM event AS e, actionrow AS ar, actionrowtarget AS art, actionqueue AS aq "
    "WHERE aq.process_at<=%lld AND aq.actionrowid=ar.id AND ar.action=%d AND aq.eventid=e.id AND aq.actionrowid=art.actionrowid "
    "AND e.state IN (%d, %d, %d, %d) "
    "UNION SELECT DISTINCT e.id eventid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.collectedsec collectedsec, "
    "e.collectedusec collectedusec, e.service_nameid, e.event, e.state, e.action, e.message, e.active, "
    "(SELECT imname FROM users u WHERE u.imname IS NOT NULL AND u.imname != '' AND (u.imtype = 'GTalk' OR u.imtype = 'Jabber') "
    "AND u.id=CAST(art.target AS %s)) target, ar.action, e.hostid, CAST(art.target AS %s), aq.actionrowid "
    "FROM event AS e, actionrow AS ar, actionrowtarget AS art, actionqueue AS aq WHERE aq.process_at<=%lld "
    "AND aq.actionrowid=ar.id AND ar.action=%d AND aq.eventid=e.id AND aq.actionrowid=art.actionrowid AND e.state IN (%d, %d, %d, %d) "
    "UNION SELECT DISTINCT e.id eventid, (SELECT nameid FROM host WHERE host.id=e.hostid), e.collectedsec collectedsec, "
    "e.collectedusec collectedusec, e.service_nameid, e.event, e.state, e.action, e.message, e.active, u.imname target, "
    "ar.action, e.hostid, u.id, aq.actionrowid FROM event AS e, actionrow AS ar, actionqueue AS aq, users u "
    "WHERE aq.process_at<=%lld AND aq.actionrowid NOT IN (SELECT actionrowid FROM actionrowtarget) AND aq.actionrowid=ar.id "
    "AND ar.action=%d AND u.imname IS NOT NULL AND u.imname != '' AND (u.imtype = 'GTalk' OR u.imtype = 'Jabber') "
    "AND aq.eventid=e.id AND e.state IN (%d, %d, %d, %d) ORDER BY target, collectedsec, collectedusec, eventid;";

/** One run of the mail (type 0) or XMPP (type 1) processor. */
class Digests {
public:
    Digests(int type, const MessageFormatObject &format, const RuleManager &rules)
        : type_(type), format_(format), flush_(rules.getFlushInterval()), maxmsgsize_(rules.getMaxMessageSize()),
          maxmsgevents_(rules.getMaxMessageEvents()) {}

    ~Digests() {
        if (current_)
            current_->delete_();
    }

    /** Adds the row to the digest of its target. False when no server of the type exists, so nothing
     *  can be sent now. */
    bool add(const Row &row) {
        const char *target = row.target->c_str();
        if (!(current_ && strcasecmp(current_->getRecipients().front().c_str(), target) == 0 &&
              (flush_ > 1 || type_ == 1))) {
            complete();
            Message &message = Alert_Manager->createMessage(type_); // raises without a server
            current_ = &message;
            try {
                message.addRecipient(target);
            } catch (const vrel::AssertException &e) {
                // One bad address costs only its own rows.
                vrel::Error::error("RuleManager: %s: %s -- %s\n", e.name(), e.message(), target);
                message.delete_();
                current_ = nullptr;
                return true;
            }
            RowText t(row);
            message.setSubject(expand(text(format_.subjectsingle), t.values, false).c_str());
            if (type_ == 1 && format_.txtheader)
                message.getBody().append("%s", format_.txtheader->c_str());
        }
        RowText t(row);
        if (type_ == 0) {
            if (i_ < maxmsgevents_ && (long long)(text_.length() + html_.length()) < maxmsgsize_) {
                if (format_.contenttype != MessageFormatObject::Html)
                    text_.append("%s", expand(text(format_.txtbody), t.values, false).c_str());
                if (format_.contenttype != MessageFormatObject::Text)
                    html_.append("%s", expand(text(format_.htmlbody), t.values, true).c_str());
            }
        } else if (i_ < maxmsgevents_ && (long long)current_->getBody().length() < maxmsgsize_) {
            current_->getBody().append("%s", expand(text(format_.txtbody), t.values, false).c_str());
        }
        i_++;
        return true;
    }

    /** Hands the current digest, if any, to the alert manager. */
    void complete() {
        if (!current_)
            return;
        Message &message = *current_;
        current_ = nullptr;
        try {
            if (type_ == 0)
                compose(message, format_, text_.toString(), html_.toString());
            else if (format_.txtfooter && !format_.txtfooter->empty())
                message.getBody().append("%s", format_.txtfooter->c_str());
            finish(message);
        } catch (...) {
            message.delete_();
            throw;
        }
        text_.clear();
        html_.clear();
        i_ = 0;
    }

private:
    static void compose(Message &message, const MessageFormatObject &format, const char *textPart, const char *htmlPart) {
        std::string body;
        if (format.contenttype == MessageFormatObject::Text) {
            message.setContentType("Content-Type: text/plain; charset=\"UTF-8\"");
            body = text(format.txtheader) + textPart + text(format.txtfooter);
        } else if (format.contenttype == MessageFormatObject::Html) {
            message.setContentType("Content-Type: text/html; charset=\"UTF-8\"");
            body = text(format.htmlheader) + htmlPart + text(format.htmlfooter);
        } else {
            std::string b = vrel::Crypto::sessionId();
            message.setContentType("Content-Type: multipart/alternative; boundary=corvan%s", b.c_str());
            body = "\r\n\r\n--corvan" + b + "\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\n" +
                   text(format.txtheader) + textPart + text(format.txtfooter) + "\r\n\r\n--corvan" + b +
                   "\r\nContent-Type: text/html; charset=\"UTF-8\"\r\n\r\n" + text(format.htmlheader) + htmlPart +
                   text(format.htmlfooter) + "\r\n\r\n--corvan" + b + "--";
        }
        message.setBody(body.c_str());
    }

    void finish(Message &message) {
        message.setFromAddress(format_.senderAddress().c_str());
        message.setFromName(text(format_.sendername).c_str());
        if (i_ > 1) {
            std::string subject = text(format_.subjectmulti);
            std::string count = std::to_string(i_);
            for (size_t at = subject.find("$COUNT"); at != std::string::npos; at = subject.find("$COUNT", at + count.size()))
                subject.replace(at, 6, count);
            message.setSubject(subject.c_str());
        }
        if (i_ > maxmsgevents_ || (long long)message.getBody().length() >= maxmsgsize_) {
            if (MessageFormatObject::Read notice = MessageFormatObject::getForRead(3))
                compose(message, *notice, text(notice->txtbody).c_str(), text(notice->htmlbody).c_str());
        }
        Alert_Manager->add(message);
    }

    int type_;
    const MessageFormatObject &format_;
    int flush_;
    long long maxmsgsize_;
    int maxmsgevents_;
    Message *current_ = nullptr;
    int i_ = 0;
    vrel::StringBuffer text_{256};
    vrel::StringBuffer html_{256};
};

/** The event's columns 1 to 9 that every processor's query starts with. */
Row eventColumns(marlo::ResultSet &r) {
    Row row;
    row.eventid = r.getLLong(1);
    row.hostNameid = optionalNumber(r, 2);
    row.collectedsec = r.getLLong(3);
    row.serviceNameid = optionalNumber(r, 5);
    row.kind = r.getInt(6);
    row.state = r.getInt(7);
    row.action = r.getInt(8);
    row.message = optionalText(r, 9);
    return row;
}

/** Rule and user pairs whose skipped alerts were logged, with the time of the line: a user whom a rule
 *  names but who may not view the event's host gets nothing, and the operator is told, once an hour. */
class Unseen {
public:
    static constexpr long long Interval = 3600;

    /** Logs the rows' skips, one line a rule and user pair at most once an interval. */
    void report(marlo::Connection &con, const std::vector<const Row *> &rows, int type, long long now) {
        if (rows.empty())
            return;
        marlo::PreparedStatement &p = con.prepareStatement(
            "SELECT r.id, r.description, (SELECT uname FROM users WHERE id=?) FROM rule r, actionrow ar WHERE ar.id=? AND "
            "r.id=ar.ruleid;");
        std::set<std::pair<long long, long long>> seen; // actionrowid, userid
        for (const Row *row : rows) {
            if (!seen.insert({row->actionrowid, row->userid}).second)
                continue;
            p.setLLong(1, row->userid);
            p.setLLong(2, row->actionrowid);
            marlo::ResultSet &r = p.executeQuery();
            if (!r.next())
                continue;
            long long rule = r.getLLong(1);
            std::string description = r.getString(2) ? r.getString(2) : "";
            std::string user = r.getString(3) ? r.getString(3) : "?";
            if (!due(rule, row->userid, now))
                continue;
            const char *host = row->hostNameid ? Name::string(*row->hostNameid) : nullptr;
            vrel::Error::warn("RuleManager: rule '%s' sends no %s to user '%s' for host '%s' -- the user may not view "
                              "the host (told once an hour for the rule and the user)\n",
                              description.c_str(), type == 0 ? "mail" : "XMPP message", user.c_str(), host ? host : "?");
        }
    }

private:
    bool due(long long rule, long long user, long long now) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = told_.begin(); it != told_.end();)
            it = now - it->second >= Interval ? told_.erase(it) : std::next(it);
        auto [it, fresh] = told_.try_emplace({rule, user}, now);
        return fresh;
    }

    std::mutex mutex_;
    std::map<std::pair<long long, long long>, long long> told_;
};
Unseen Unseens;

void messages(vrel::Task &task, int type) {
    auto *rules = static_cast<RuleManager *>(task.getData());
    VREL_ASSERT(rules);
    long long now = vrel::Time::now();
    if (!Connection_Pool)
        return;
    if (!Alert_Manager) {
        // Start-up makes the alert manager after the rule manager: try again shortly.
        task.runWithin(1);
        return;
    }
    marlo::Connection con = Connection_Pool->getConnection();
    if (!con)
        return;
    con.execute("DELETE FROM actionqueue WHERE created_at < process_at AND eventid NOT IN (SELECT id FROM event WHERE active=1);");
    // A row due for longer than the alert manager retries a message has waited too long for a server
    // of its kind: it goes, so that the queue stays bounded and a server added later does not send
    // stale alerts all at once.
    long long window = Alert_Manager->getRetryWindow();
    con.execute("DELETE FROM actionqueue WHERE process_at>0 AND process_at<%lld AND actionrowid IN "
                "(SELECT id FROM actionrow WHERE action IN (%s));",
                now - window, type == 0 ? "0,1" : "2,3");
    if (long long dropped = con.rowsChanged(); dropped > 0)
        vrel::Error::error("RuleManager: dropped %lld %s alerts due for more than %lld s\n", dropped,
                           type == 0 ? "mail" : "XMPP", window);
    const char *cast = rules->getCastType();
    int toUsers = type == 0 ? ActionSelector_MailUser : ActionSelector_MessageUser;
    int toAddresses = type == 0 ? ActionSelector_MailAddress : ActionSelector_MessageAddress;

    // Read whole before anything else runs on the connection.
    std::vector<Row> rows;
    constexpr int Ok = EventState_Succeeded, Failed = EventState_Failed, Changed = EventState_Changed;
    marlo::ResultSet &r = con.executeQuery(type == 0 ? MailQuery : XMPPQuery, now, toAddresses, -1, Ok, Failed, Changed, cast,
                                           cast, now, toUsers, -1, Ok, Failed, Changed, now, toUsers, -1, Ok, Failed, Changed);
    while (r.next()) {
        Row row = eventColumns(r);
        row.target = optionalText(r, 11);
        row.code = r.getInt(12);
        row.hostid = r.getLLong(13);
        row.userid = r.getLLong(14);
        row.actionrowid = r.getLLong(15);
        rows.push_back(std::move(row));
    }
    std::set<Pair> handled;
    std::vector<const Row *> unseen;
    {
        MessageFormatObject::Read format = MessageFormatObject::getForRead(1);
        if (!format)
            return; // nothing can be sent: the rows stay due
        std::string sender = format->senderAddress();
        if (!Message::isAddress(sender.c_str())) {
            // Nothing of this run can be sent: the alerts go as handled, so that they do not stay due and
            // hold up the queue.
            if (!rows.empty())
                vrel::Error::error("RuleManager: AssertException: Invalid address -- %s (%zu %s alerts dropped)\n",
                                   sender.c_str(), rows.size(), type == 0 ? "mail" : "XMPP");
            for (const Row &row : rows)
                handled.insert({row.actionrowid, row.eventid});
        } else {
            try {
                Digests digests(type, *format, *rules);
                for (const Row &row : rows) {
                    bool allowed = row.code != toUsers || (Access_Manager && Access_Manager->checkHostPermission(
                                                                                 row.hostid, row.userid, AccessManager::View));
                    if (!allowed)
                        unseen.push_back(&row);
                    if (allowed && row.target && !digests.add(row))
                        break;
                    handled.insert({row.actionrowid, row.eventid});
                }
                digests.complete();
            } catch (const vrel::IOException &e) {
                // No server of the type: what was handed over goes, the rest stays due for a later run.
                vrel::Error::error("RuleManager: %s: %s\n", e.name(), e.message());
                if (Alert_Manager)
                    Alert_Manager->wakeup();
                return;
            } catch (...) {
                vrel::Caught e = vrel::Caught::current();
                vrel::Error::error("RuleManager: %s: %s\n", e.name, e.message);
            }
        }
    }
    if (Alert_Manager)
        Alert_Manager->wakeup();
    try {
        Unseens.report(con, unseen, type, now);
    } catch (...) {
        vrel::Caught e = vrel::Caught::current();
        vrel::Error::error("RuleManager: %s: %s\n", e.name, e.message);
    }
    cleanUp(con, task, now, type == 0 ? "0,1" : "2,3", rules->getFlushInterval(), handled);
}

// ---- Programs

// One row, and one run, per event, target and action row: the action's environment is read apart
// (environmentOf), since the editor stores each of its pairs as an option row of its own.
const char *const ProgramQuery =
    "SELECT DISTINCT e.id, (SELECT nameid FROM host WHERE host.id=e.hostid) AS host_nameid, e.collectedsec, e.collectedusec, "
    "e.service_nameid, e.event, e.state, e.action, e.message, ar.timeout, art.target AS target, aq.actionrowid "
    "FROM actionqueue AS aq JOIN event AS e ON aq.eventid = e.id JOIN actionrow AS ar ON aq.actionrowid = ar.id "
    "JOIN actionrowtarget AS art ON aq.actionrowid = art.actionrowid "
    "WHERE aq.process_at <= %lld AND ar.action = %d ORDER BY target, e.collectedsec, e.collectedusec, e.id;";

// The service's script runs as written, with its endpoint and key in the environment; expanded, which
// rows stored earlier may hold with the key pasted into the text, is not run.
const char *const ServiceQuery =
    "SELECT DISTINCT e.id, (SELECT nameid FROM host WHERE host.id=e.hostid) AS host_nameid, e.collectedsec, e.collectedusec, "
    "e.service_nameid, e.event, e.state, e.action, e.message, ar.timeout, als.script AS target, aq.actionrowid, "
    "als.endpoint, als.apikey "
    "FROM actionqueue AS aq JOIN event AS e ON aq.eventid = e.id JOIN actionrow AS ar ON aq.actionrowid = ar.id "
    "JOIN actionrowtarget AS art ON aq.actionrowid = art.actionrowid "
    "LEFT JOIN alertservice AS als ON CAST(art.target AS %s) = als.id "
    "WHERE aq.process_at <= %lld AND ar.action = %d ORDER BY target, e.collectedsec, e.collectedusec, e.id;";

void readPrograms(marlo::ResultSet &r, std::vector<Row> &rows, bool services) {
    while (r.next()) {
        Row row = eventColumns(r);
        row.timeout = r.getInt(10);
        row.target = optionalText(r, 11);
        row.actionrowid = r.getLLong(12);
        if (services) {
            row.service = true;
            row.endpoint = optionalText(r, 13);
            row.apikey = optionalText(r, 14);
        }
        rows.push_back(std::move(row));
    }
}

/** Every pair of every option row of the action, as one list for the command: a row may hold one pair
 *  or several. None when the action has no option. The rows come in the order they were written (their
 *  ids, which no database keeps in its own order of rows), the order of the editor's text, so that of two
 *  pairs with one name the later wins as in its try-out. */
std::optional<std::string> environmentOf(marlo::Connection &con, long long actionrowid) {
    marlo::PreparedStatement &p =
        con.prepareStatement("SELECT value FROM actionrowoption WHERE actionrowid=? ORDER BY id;");
    p.setLLong(1, actionrowid);
    marlo::ResultSet &r = p.executeQuery();
    std::optional<std::string> pairs;
    while (r.next()) {
        const char *value = r.getString(1);
        if (!value || !*value)
            continue;
        pairs = pairs ? *pairs + ";" + value : std::string(value);
    }
    return pairs;
}

void readEnvironments(marlo::Connection &con, std::vector<Row> &rows) {
    std::map<long long, std::optional<std::string>> read;
    for (Row &row : rows) {
        auto found = read.find(row.actionrowid);
        if (found == read.end())
            found = read.emplace(row.actionrowid, environmentOf(con, row.actionrowid)).first;
        row.option = found->second;
    }
}

/** The default host's log, where the programs' exits and outputs go; none outside a server. */
vrel::Logger *commandLog() {
    if (!vrel::Container::Build)
        return nullptr;
    try {
        return vrel::Host::getLogger(vrel::Container::Build->defaultHost());
    } catch (const vrel::Exception &) {
        return nullptr;
    }
}

/** What an alert program writes, read while it runs: a program that fills a pipe nobody reads would wait
 *  for ever. Each stream's first lines, as a 256-byte line reader gives them, are kept for the log; the
 *  rest is read and dropped. Made by run, started in onExec, logged and freed by onExit. */
struct ProgramOutput {
    static constexpr size_t MaxLines = 1000;
    // Once the program has ended, what its descendants still write is read up to this and left.
    static constexpr size_t AfterExit = 1 << 20;

    struct Stream {
        std::vector<std::string> lines;
        std::string partial;
        bool cut = false;

        void add(const char *data, size_t length) {
            for (size_t i = 0; i < length; i++) {
                // The line reader stops at a NUL byte as at the end of the data.
                if (data[i] == '\0') {
                    end();
                    continue;
                }
                partial += data[i];
                if (data[i] == '\n' || partial.size() == 255)
                    end();
            }
        }
        void end() {
            if (partial.empty())
                return;
            if (lines.size() < MaxLines)
                lines.push_back(partial);
            else
                cut = true;
            partial.clear();
        }
    };

    // onExec may still be starting the reader when onExit runs on a command thread.
    std::mutex lock;
    std::condition_variable startedCondition;
    bool started = false;
    std::thread reader;
    Stream streams[2];

    void read(vrel::Process *process, int out, int err) {
        struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = (out >= 0) + (err >= 0);
        size_t afterExit = 0;
        while (open > 0 && afterExit < AfterExit) {
            bool exited = !process->isRunning();
            int ready = poll(fds, 2, exited ? 0 : 100);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready == 0) {
                if (exited)
                    break; // ended, and nothing more waits in the pipes
                continue;
            }
            for (int i = 0; i < 2; i++) {
                if (fds[i].fd < 0 || !fds[i].revents)
                    continue;
                char buffer[4096];
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    streams[i].add(buffer, (size_t)n);
                    if (exited)
                        afterExit += (size_t)n;
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    fds[i].fd = -1;
                    open--;
                }
            }
        }
        for (Stream &s : streams)
            s.end();
    }
};

void onExec(vrel::Process *process, void *data) {
    auto *output = static_cast<ProgramOutput *>(data);
    vrel::InputStream *out = process->getInputStream();
    vrel::InputStream *err = process->getErrorStream();
    // The process lives until onExit has run, and onExit waits for the reader.
    std::lock_guard guard(output->lock);
    output->reader = std::thread(&ProgramOutput::read, output, process, out ? out->getDescriptor() : -1,
                                 err ? err->getDescriptor() : -1);
    output->started = true;
    output->startedCondition.notify_all();
}

void onExit(vrel::Process *process, void *data) {
    std::unique_ptr<ProgramOutput> output(static_cast<ProgramOutput *>(data));
    {
        std::unique_lock guard(output->lock);
        output->startedCondition.wait(guard, [&] { return output->started; });
    }
    output->reader.join();
    vrel::Logger *log = commandLog();
    if (!log)
        return;
    log->log("Command: pid=%d: exit status %d\n", process->getPid(), process->exitStatus());
    const char *const kinds[2] = {"output", "error"};
    for (int i = 0; i < 2; i++) {
        for (const std::string &line : output->streams[i].lines)
            log->log("Command: pid=%d: %s: %s\n", process->getPid(), kinds[i], line.c_str());
        if (output->streams[i].cut)
            log->log("Command: pid=%d: %s: cut after %zu lines\n", process->getPid(), kinds[i], ProgramOutput::MaxLines);
    }
}

void onTimeout(vrel::Process *process, void *) {
    if (vrel::Logger *log = commandLog())
        log->log("Command: pid=%d timed out -- killing the process\n", process->getPid());
    // The whole group goes, the programs it started included.
    process->killGroup();
}

void run(const Row &row, int programtimeout) {
    vrel::Command command;
    char date[64];
    vrel::Time::fmt(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", row.collectedsec);
    const char *host = row.hostNameid ? Name::string(*row.hostNameid) : nullptr;
    const char *service = row.serviceNameid ? Name::string(*row.serviceNameid) : nullptr;
    int state = row.state > EventState_NotChanged || row.state < 0 ? EventState_NotChanged : row.state;
    command.setEnv("VIGIL_EVENT", Config::getDescriptionEvent(row.kind, row.state));
    command.setEnv("VIGIL_STATE", std::to_string(state).c_str());
    command.setEnv("VIGIL_SERVICE", service ? service : "");
    command.setEnv("VIGIL_TIMESTAMP", std::to_string(row.collectedsec).c_str());
    command.setEnv("VIGIL_DATE", date);
    command.setEnv("VIGIL_HOST", host ? host : "");
    command.setEnv("VIGIL_ACTION", Config::getDescriptionAction(row.action));
    command.setEnv("VIGIL_DESCRIPTION", row.message ? row.message->c_str() : "");
    if (row.option)
        command.vSetEnv("%s", row.option->c_str()); // the pairs, taken literally
    if (row.service) {
        command.setEnv("ENDPOINT", text(row.endpoint).c_str());
        command.setEnv("APIKEY", text(row.apikey).c_str());
    }
    int timeout = row.timeout < 0 ? programtimeout : row.timeout;
    if (timeout > 0)
        command.setOnTimeout(timeout, onTimeout, nullptr);
    command.setCommand("/bin/sh", "-c", row.target->c_str());
    // Freed by onExit; when the start fails before the fork no callback runs, and it is freed here.
    auto *output = new ProgramOutput;
    command.setOnExec(onExec, output);
    command.setOnExit(onExit, output);
    try {
        command.execute();
    } catch (...) {
        // Only a failure before the fork reaches here, and then no callback runs.
        delete output;
        throw;
    }
}

} // namespace

std::string expand(const std::string &text, const EventText &values, bool html) {
    std::string result = text;
    auto replace = [&](const char *placeholder, const char *value, bool escape) {
        if (!value) {
            if (!html)
                return; // plain text keeps the placeholder of an absent value
            value = "";
        }
        std::string by = html && escape ? String::entityify(value) : value;
        size_t length = strlen(placeholder);
        for (size_t at = result.find(placeholder); at != std::string::npos; at = result.find(placeholder, at + by.size()))
            result.replace(at, length, by);
    };
    replace("$ACTION", values.action, false);
    replace("$DATE", values.date, false);
    replace("$DESCRIPTION", values.description, true);
    replace("$EVENT", values.event, false);
    replace("$HOST", values.host, true);
    replace("$SERVICE", values.service, true);
    return result;
}

void mail(vrel::Task &task) { messages(task, 0); }

void xmpp(vrel::Task &task) { messages(task, 1); }

void command(vrel::Task &task) {
    auto *rules = static_cast<RuleManager *>(task.getData());
    VREL_ASSERT(rules);
    long long now = vrel::Time::now();
    if (!Connection_Pool)
        return;
    marlo::Connection con = Connection_Pool->getConnection();
    if (!con)
        return;
    std::vector<Row> rows;
    readPrograms(con.executeQuery(ProgramQuery, now, 4), rows, false);
    readPrograms(con.executeQuery(ServiceQuery, rules->getCastType(), now, 5), rows, true);
    readEnvironments(con, rows);
    std::set<Pair> handled;
    int programtimeout = rules->getProgramTimeout();
    for (const Row &row : rows) {
        if (row.eventid > 0) {
            if (row.target)
                run(row, programtimeout);
            else
                vrel::Error::error("RuleManager: the alert service of action row %lld does not exist -- action skipped\n",
                                   row.actionrowid);
        }
        handled.insert({row.actionrowid, row.eventid});
    }
    cleanUp(con, task, now, "4,5", 0, handled);
}

} // namespace corvan::AlertProcessors
