// The mail and XMPP servers' administration: one set of services for both tables, told apart by the
// Kind the handler hands in. Writes go straight to the table on the lent connection, each in one
// transaction, and the change is announced after the commit.
#include "interface/admin/AlertServersServlet.hpp"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <strings.h>

#include "cache/messageformat/MessageFormatObject.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "net/Net.hpp"
#include "notification/SMTP.hpp"
#include "notification/XMPP.hpp"
#include "services/Services.hpp"
#include "template/Service.hpp"
#include "thread/Observable.hpp"
#include "util/Str.hpp"

using namespace vrel;

namespace corvan {

namespace {

/** What tells the two servlets apart. */
struct Kind {
    bool mail;
    /** From this fixed list only: the SQL names it. */
    const char *table;
    const char *topic;
};

const Kind Mail{true, "mailserver", "mailserver change"};
const Kind Jabber{false, "jabberserver", "jabberserver change"};

const Kind &kind(const ServiceContext &t) { return *static_cast<const Kind *>(t.data); }

// ---- Parameters

/** An integer parameter; -1 when missing or empty. */
int integer(HttpRequest *req, const char *name) {
    const char *value = req->getParameter("%s", name);
    return value && *value ? Str::parseInt(value) : -1;
}

const char *text(HttpRequest *req, const char *name) {
    const char *value = req->getParameter("%s", name);
    return value ? value : "";
}

long long serverId(HttpRequest *req) {
    const char *id = req->getParameter("id");
    if (!id || !*id)
        THROW_PLAIN(ServletException, "Missing required server id parameter");
    return Str::parseLLong(id);
}

/** A mail user name reaches AUTH lines: no blank, no control character. An XMPP user name is a JID that
 *  stands in the stream's attributes. */
bool isUserName(const Kind &k, const char *name) {
    if (!k.mail)
        return XMPP::isJID(name);
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p <= ' ' || *p == 0x7f)
            return false;
    return true;
}

int checkedPort(HttpRequest *req) {
    int port = integer(req, "port");
    if (port < 1 || port > 65535)
        THROW(ServletException, "Invalid port: %d", port);
    return port;
}

const char *checkedHostname(HttpRequest *req) {
    const char *hostname = text(req, "hostname");
    if (!*hostname)
        THROW_PLAIN(ServletException, "Hostname or IP is required");
    // The client connects to it: a name or an address literal, nothing a blank or control character could split.
    if (!Net::isHostNameOrAddress(hostname))
        THROW_PLAIN(ServletException, "Invalid hostname or IP address");
    return hostname;
}

/** A server's row as the form describes it. */
struct Form {
    long long id = -1;
    int port = 0;
    int ssl = 0;
    std::string hostname;
    /** Absent when authentication is off (stored as null). */
    std::optional<std::string> uname;
    /** Absent also when an update keeps the stored password. */
    std::optional<std::string> password;
    bool keepPassword = false;
    /** An update left the password empty while naming another host or user than the stored ones. */
    bool passwordAgain = false;
};

/** The stored row's host, user and password of a server; nothing when there is no such row. */
struct Stored {
    std::string hostname;
    std::string uname;
    std::string password;

    /** The stored password may go only to the host and user it was given for. */
    bool isFor(const char *host, const char *user) const {
        return strcasecmp(hostname.c_str(), host) == 0 && uname == user;
    }
};

std::optional<Stored> stored(marlo::Connection &db, const Kind &k, long long id) {
    char sql[96];
    snprintf(sql, sizeof sql, "SELECT hostname, uname, password FROM %s WHERE id=?;", k.table);
    marlo::PreparedStatement &p = db.prepareStatement(sql);
    p.setLLong(1, id);
    marlo::ResultSet &r = p.executeQuery();
    if (!r.next())
        return std::nullopt;
    auto column = [&r](int c) {
        const char *s = r.getString(c);
        return std::string(s ? s : "");
    };
    return Stored{column(1), column(2), column(3)};
}

/** The form of a create, or with the row it changes of an update. */
Form read(ServiceContext &t, const std::optional<Stored> &row = std::nullopt, long long id = -1) {
    const Kind &k = kind(t);
    HttpRequest *req = t.req;
    Form f;
    f.id = id;
    f.port = checkedPort(req);
    if (k.mail) {
        f.ssl = integer(req, "enableSSL");
        if (f.ssl != 0 && f.ssl != 1)
            THROW(ServletException, "Invalid SSL flag: %d", f.ssl);
    }
    f.hostname = checkedHostname(req);
    if (k.mail && integer(req, "enableAuthentication") == 0)
        return f;
    const char *uname = text(req, "username"), *password = text(req, "password");
    // An update may leave the password empty to keep the one stored, when one is, for the same host and user.
    if (row && *uname && !*password && !row->password.empty()) {
        f.keepPassword = row->isFor(f.hostname.c_str(), uname);
        f.passwordAgain = !f.keepPassword;
        if (f.passwordAgain)
            return f;
    }
    if (!*uname || (!*password && !f.keepPassword))
        THROW_PLAIN(ServletException, "Username and password required");
    if (!isUserName(k, uname))
        THROW_PLAIN(ServletException, "Invalid username");
    f.uname = uname;
    if (!f.keepPassword)
        f.password = password;
    return f;
}

// ---- Services

void announce(ServiceContext &t) {
    if (Observable)
        Observable->notifyObservers(kind(t).topic, t.db);
}

/** Runs the statements of one change in a transaction, then announces it. */
void change(ServiceContext &t, const std::function<void()> &statements) {
    Service::inTransaction(*t.db, statements);
    announce(t);
}

void setOptional(marlo::PreparedStatement &p, int n, const std::optional<std::string> &s) {
    p.setString(n, s ? s->c_str() : nullptr);
}

void save(ServiceContext &t) {
    const Kind &k = kind(t);
    Form f = read(t);
    long long id = Sequence::next();
    change(t, [&] {
        marlo::PreparedStatement &p = t.db->prepareStatement(
            k.mail ? "INSERT INTO mailserver(id, hostname, port, uname, password, usessl) VALUES(?, ?, ?, ?, ?, ?);"
                   : "INSERT INTO jabberserver(id, hostname, port, uname, password) VALUES(?, ?, ?, ?, ?);");
        p.setLLong(1, id);
        p.setString(2, f.hostname.c_str());
        p.setInt(3, f.port);
        setOptional(p, 4, f.uname);
        setOptional(p, 5, f.password);
        if (k.mail)
            p.setInt(6, f.ssl);
        p.execute();
    });
    t.res->getOutputStream()->print("{\"id\":%lld}", id);
}

void update(ServiceContext &t) {
    const Kind &k = kind(t);
    long long id = serverId(t.req);
    std::optional<Stored> row = stored(*t.db, k, id);
    if (!row) {
        Service::sendError(t, 404, "%s server %lld not found\n", k.mail ? "Mail" : "XMPP", id);
        return;
    }
    Form f = read(t, row, id);
    if (f.passwordAgain) {
        Service::sendError(t, 400, "Enter the password again: the host or user name changed\n");
        return;
    }
    change(t, [&] {
        const char *sql = k.mail ? (f.keepPassword ? "UPDATE mailserver SET hostname=?, port=?, uname=?, usessl=? WHERE id=?;"
                                                   : "UPDATE mailserver SET hostname=?, port=?, uname=?, password=?, usessl=? WHERE id=?;")
                                 : (f.keepPassword ? "UPDATE jabberserver SET hostname=?, port=?, uname=? WHERE id=?;"
                                                   : "UPDATE jabberserver SET hostname=?, port=?, uname=?, password=? WHERE id=?;");
        marlo::PreparedStatement &p = t.db->prepareStatement(sql);
        int n = 0;
        p.setString(++n, f.hostname.c_str());
        p.setInt(++n, f.port);
        setOptional(p, ++n, f.uname);
        if (!f.keepPassword)
            setOptional(p, ++n, f.password);
        if (k.mail)
            p.setInt(++n, f.ssl);
        p.setLLong(++n, f.id);
        p.execute();
    });
    t.res->getOutputStream()->print("{\"id\":%lld}", f.id);
}

void remove(ServiceContext &t) {
    const Kind &k = kind(t);
    long long id = serverId(t.req);
    change(t, [&] {
        char sql[64];
        snprintf(sql, sizeof sql, "DELETE FROM %s WHERE id=?;", k.table);
        marlo::PreparedStatement &p = t.db->prepareStatement(sql);
        p.setLLong(1, id);
        p.execute();
    });
}

// The password never leaves the server: the list says only whether one is set.
void list(ServiceContext &t) {
    const Kind &k = kind(t);
    OutputStream *out = t.res->getOutputStream();
    marlo::ResultSet &r = t.db->executeQuery(
        "SELECT id, hostname, port, uname, CASE WHEN password IS NULL OR password='' THEN 0 ELSE 1 END%s FROM %s "
        "ORDER BY hostname;",
        k.mail ? ", usessl" : "", k.table);
    Arena *A = t.req->getArena();
    out->print("[");
    for (int n = 0; r.next(); n++) {
        if (k.mail)
            out->print("%s{\"id\":%lld,\"hostname\":\"%s\",\"port\":%d,\"username\":\"%s\",\"password\":\"\","
                       "\"passwordset\":%d,\"enableSSL\":%d}",
                       n ? "," : "", r.getLLong(1), Service::json(A, r.getString(2)), r.getInt(3),
                       Service::json(A, r.getString(4)), r.getInt(5), r.getInt(6));
        else
            out->print("%s{\"id\":\"%lld\",\"hostname\":\"%s\",\"port\":\"%d\",\"username\":\"%s\",\"password\":\"\","
                       "\"passwordset\":%d}",
                       n ? "," : "", r.getLLong(1), Service::json(A, r.getString(2)), r.getInt(3),
                       Service::json(A, r.getString(4)), r.getInt(5));
    }
    out->print("]");
}

/** The password of a test: the one sent, or with none sent the stored one of the server "id" names, but
 *  only for that server's own host and user, so a stored password goes to no other peer. */
std::string testPassword(ServiceContext &t, const char *hostname, const char *uname) {
    const char *password = text(t.req, "password");
    const char *id = t.req->getParameter("id");
    if (*password || !id || !*id || !Connection_Pool)
        return password;
    marlo::Connection db = Connection_Pool->getConnectionOrException();
    std::optional<Stored> s = stored(db, kind(t), Str::parseLLong(id));
    if (s && s->isFor(hostname, uname))
        return s->password;
    return "";
}

std::optional<std::string> senderOfFormat1() {
    MessageFormatObject::Read format = MessageFormatObject::getForRead(1);
    if (!format)
        return std::nullopt;
    return format->senderAddress();
}

std::optional<std::string> tryServer(ServiceContext &t) {
    const Kind &k = kind(t);
    HttpRequest *req = t.req;
    try {
        int port = checkedPort(req);
        const char *hostname = checkedHostname(req);
        const char *uname = text(req, "username");
        if (*uname && !isUserName(k, uname))
            THROW_PLAIN(ServletException, "Invalid username");
        std::string password = testPassword(t, hostname, uname);
        if (k.mail) {
            int ssl = integer(req, "enableSSL");
            SMTP::MailServer server(hostname, port, uname, password.c_str(), ssl > 0, false);
            return SMTP::test(server, senderOfFormat1);
        }
        return XMPP::test(XMPP::Server(hostname, port, uname, password.c_str(), false));
    } catch (const Exception &e) {
        return std::string(e.message());
    }
}

void test(ServiceContext &t) {
    std::optional<std::string> failure = tryServer(t);
    t.res->getOutputStream()->print("{\"status\":%d,\"description\":\"%s\"}", failure ? 0 : 2,
                                     failure ? Service::json(t.req->getArena(), failure->c_str()) : "OK");
}


// ---- Handlers

ServiceContext context(HttpRequest *req, HttpResponse *res, const Kind &k) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.json = true;
    t.adminOnly = true;
    t.data = const_cast<Kind *>(&k);
    return t;
}

void doGet(HttpRequest *req, HttpResponse *res, const Kind &k) {
    ServiceContext t = context(req, res, k);
    if (Str::endsWith(req->getRequestURI(), "/list")) {
        t.service = list;
        Service::doData(t);
        return;
    }
    t.service = Service::noSuchService;
    Service::doService(t);
}

void doPost(HttpRequest *req, HttpResponse *res, const Kind &k) {
    ServiceContext t = context(req, res, k);
    const char *uri = req->getRequestURI();
    if (Str::endsWith(uri, "/test")) {
        t.service = test;
        Service::doService(t);
        return;
    }
    t.service = Str::endsWith(uri, "/create")   ? save
                : Str::endsWith(uri, "/update") ? update
                : Str::endsWith(uri, "/delete") ? remove
                                                : nullptr;
    if (!t.service) {
        t.service = Service::noSuchService;
        Service::doService(t);
        return;
    }
    Service::doData(t);
}

} // namespace

void CreateAdminAlertMailServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet([](HttpRequest *req, HttpResponse *res) { doGet(req, res, Mail); });
    wrapper->setDoPost([](HttpRequest *req, HttpResponse *res) { doPost(req, res, Mail); });
}

void CreateAdminAlertJabberServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet([](HttpRequest *req, HttpResponse *res) { doGet(req, res, Jabber); });
    wrapper->setDoPost([](HttpRequest *req, HttpResponse *res) { doPost(req, res, Jabber); });
}

} // namespace corvan
