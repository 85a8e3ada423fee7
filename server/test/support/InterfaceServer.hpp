#pragma once
// The built server of one dialect with its interface in use: the test templates, the template probe
// servlet (server/test/interface/servlets) where a test needs it, users of the interface with their
// roles, and agent reports posted to make hosts. The shipped web.xml stays: the form login and the CSRF
// protection are the real ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

    /** A client logged in through the form. */
    WebClient client(const std::string &user = Admin, const std::string &password = Password) {
        WebClient c(*home, "client-" + user);
        EXPECT_TRUE(c.login(user, password)) << user;
        return c;
    }

    JsonText json(const std::string &text) const { return JsonText(home->home, text); }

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
};

} // namespace corvan::test
