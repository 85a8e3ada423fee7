#pragma once
// The built server of one dialect with its interface in use: the test templates, the template probe
// servlet (server/test/interface/servlets) where a test needs it, users of the interface with their
// roles, and agent reports posted to make hosts. The shipped web.xml stays: the form login and the CSRF
// protection are the real ones.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "support/AgentReport.hpp"
#include "support/JsonText.hpp"
#include "support/ReportingServer.hpp"
#include "support/WebClient.hpp"

namespace corvan::test {

class InterfaceServer : public ReportingServer {
protected:
    /** The built-in administrator and its default password (scripts/create-db.sh). */
    static constexpr const char *Admin = "admin";
    static constexpr const char *Password = "marigolds";

    void SetUp() override {
        ReportingServer::SetUp();
        if (!home)
            return;
        installTemplates(*home);
        // Past the first-run wizard, which would send the administrator there; its own test sets it back.
        execute("UPDATE corvan SET welcome=0");
    }

    // The probe servlet on "/probe/..." and "/api/2/probe/...", added to the shipped web.xml.
    void installProbe() {
        mkdir(home->home.file("docroot/WEB-INF/classes").c_str(), 0755);
        writeFile(home->home.file("docroot/WEB-INF/classes/probe.clazz"), vrel::test::readFile(CORVAN_TEST_PROBE));
        std::string file = home->home.file("docroot/WEB-INF/web.xml");
        std::string xml = vrel::test::readFile(file);
        xml = replaced(xml, "</web-app>",
                       " <servlet><servlet-name>probe</servlet-name><servlet-class>probe</servlet-class></servlet>\n"
                       " <servlet-mapping><servlet-name>probe</servlet-name><url-pattern>/probe/*</url-pattern></servlet-mapping>\n"
                       " <servlet-mapping><servlet-name>probe</servlet-name><url-pattern>/api/2/probe/*</url-pattern></servlet-mapping>\n"
                       "</web-app>");
        writeFile(file, xml);
    }

    /**
     * A user with the administrator's password and one role of its own (ids from 1000 up, far above the
     * seed rows) whose one row grants the permissions on the hosts (none: every host). Made before the
     * server starts, so that its cache knows the user.
     */
    void addUser(long long id, const std::string &name, const std::vector<int> &permissions,
                 const std::vector<long long> &hosts = {}) {
        std::string i = std::to_string(id);
        execute("INSERT INTO users (id, uname, password, fullname, refresh) SELECT " + i + ", '" + name +
                "', password, '" + name + "', 0 FROM users WHERE uname='admin'");
        execute("INSERT INTO roles (id, role, description, admin, active, builtin) VALUES (" + i + ", 'role " + name +
                "', '', 0, 1, 0)");
        execute("INSERT INTO rolerow (id, roleid) VALUES (" + i + ", " + i + ")");
        for (int p : permissions)
            execute("INSERT INTO rolerowpermission (rolerowid, permission) VALUES (" + i + ", " + std::to_string(p) + ")");
        for (long long h : hosts)
            execute("INSERT INTO rolerowhost (rolerowid, hostid) VALUES (" + i + ", " + std::to_string(h) + ")");
        execute("INSERT INTO userroles (userid, roleid) VALUES (" + i + ", " + i + ")");
    }

    /** What a form names by id, stored before the server starts: hosts (named "host-ID", never watched
     *  for silence, so they raise no event), host groups ("group-ID") and bare names (what services and
     *  service groups are named by). */
    void addHosts(const std::vector<long long> &ids) {
        addNamed(ids, 2000000, "host-", "INSERT INTO host (id, nameid, vigilid, statusheartbeat) VALUES ",
                 [](const std::string &id, const std::string &nameid) { return "(" + id + ", " + nameid + ", 'agent-" + id + "', 0)"; });
    }
    void addHostGroups(const std::vector<long long> &ids) {
        addNamed(ids, 3000000, "group-", "INSERT INTO hostgroup (id, nameid) VALUES ",
                 [](const std::string &id, const std::string &nameid) { return "(" + id + ", " + nameid + ")"; });
    }
    void addNames(const std::vector<long long> &ids) { addNamed(ids, 0, "name-", "", nullptr); }

    /** Hosts made by one agent report each, "<prefix>agent-i" on "<prefix>host-i" with a few services
     *  (adjust changes the options); their ids, once the server stored them all. */
    std::vector<long long> reportHosts(int n, const std::string &prefix,
                                       const std::function<void(int i, AgentReportOptions &o)> &adjust = {}) {
        std::vector<long long> ids;
        for (int i = 0; i < n; i++) {
            AgentReportOptions o;
            o.vigilid = prefix + "agent-" + std::to_string(i);
            o.localhostname = prefix + "host-" + std::to_string(i);
            o.services = 6;
            o.seed = 7 + i;
            if (adjust)
                adjust(i, o);
            std::string answer;
            EXPECT_EQ(post(agentReport(o), {}, &answer), 200) << i << " " << answer;
        }
        EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE vigilid LIKE '" + prefix + "agent-%'", n));
        for (int i = 0; i < n; i++)
            ids.push_back(hostId(prefix + "agent-" + std::to_string(i)));
        return ids;
    }

    /** A client logged in through the form. */
    WebClient client(const std::string &user = Admin, const std::string &password = Password) {
        WebClient c(*home, "client-" + user);
        EXPECT_TRUE(c.login(user, password)) << user;
        return c;
    }

    JsonText json(const std::string &text) const { return JsonText(home->home, text); }

    /** The error text of a JSON error answer. */
    std::string error(const Reply &r) {
        JsonText v = json(r.body);
        EXPECT_TRUE(v.ok()) << v.error() << "\n" << r.body;
        return v.str("/error");
    }
    /** The first row's columns (as many as the select list names) joined by "|", "" without a row. */
    std::string row(const std::string &sql) {
        size_t from = sql.find(" FROM "), columns = 1;
        int depth = 0;
        for (size_t at = 0; at < from; at++) {
            depth += sql[at] == '(' ? 1 : sql[at] == ')' ? -1 : 0;
            columns += sql[at] == ',' && depth == 0;
        }
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        marlo::ResultSet &r = con.executeQuery("%s", sql.c_str());
        std::string text;
        if (r.next())
            for (int c = 1; c <= (int)columns; c++) {
                const char *v = r.getString(c);
                text += (c > 1 ? "|" : "") + std::string(v ? v : "");
            }
        return text;
    }
    /** One field (name=value) that makes a form refused, and the error text of the refusal. */
    struct Refusal {
        std::string field;
        const char *error;
    };
    /** Posts the form with each refusal's field in place and expects 500 with its error. */
    void expectRefused(const WebClient &c, const std::string &path, const std::vector<std::string> &form,
                       const std::vector<Refusal> &refusals) {
        for (const Refusal &r : refusals) {
            SCOPED_TRACE(r.field);
            Reply a = c.post(path, with(form, r.field));
            EXPECT_EQ(a.status, 500);
            EXPECT_EQ(error(a), r.error);
        }
    }
    /** The form fields with field (name=value) in place of any of the same name. */
    static std::vector<std::string> with(std::vector<std::string> fields, const std::string &field) {
        std::string name = field.substr(0, field.find('=') + 1);
        for (auto it = fields.begin(); it != fields.end();)
            it = it->rfind(name, 0) == 0 ? fields.erase(it) : it + 1;
        fields.push_back(field);
        return fields;
    }
    /** The text of a JSON error answer; "<no error>" for another answer. */
    std::string errorOf(const Reply &r) const {
        JsonText v = json(r.body);
        return v.has("/error") ? v.str("/error") : "<no error>";
    }
    /** The first column of every row, in order, joined by ",". */
    std::string column(const std::string &sql) {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        marlo::ResultSet &r = con.executeQuery("%s", sql.c_str());
        std::string text;
        while (r.next()) {
            const char *v = r.getString(1);
            text += (text.empty() ? "" : ",") + std::string(v ? v : "NULL");
        }
        return text;
    }

private:
    /** A name for each id (at id + offset, "<prefix>ID") and, with an insert, one row each that refers to
     *  it; one statement a table. */
    void addNamed(const std::vector<long long> &ids, long long offset, const std::string &prefix, const std::string &insert,
                  const std::function<std::string(const std::string &id, const std::string &nameid)> &row) {
        if (ids.empty())
            return;
        std::string names = "INSERT INTO name (id, name) VALUES ", rows = insert;
        for (size_t i = 0; i < ids.size(); i++) {
            std::string id = std::to_string(ids[i]), nameid = std::to_string(ids[i] + offset);
            names += (i ? ", (" : "(") + nameid + ", '" + prefix + id + "')";
            if (row)
                rows += (i ? ", " : "") + row(id, nameid);
        }
        execute(names);
        if (row)
            execute(rows);
    }
};

} // namespace corvan::test
