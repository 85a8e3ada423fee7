#pragma once
// What the login tests (integration and browser) share: the realm database, the shipped schema made by
// scripts/create-db.sh with test users stored in each password form and the roles "viewer" and "admin"
// (needs CORVAN_PWHASH and CORVAN_SOURCE_DIR), and the deployment descriptor of the form-login application.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "TestSupport.hpp"
#include "ssl/Crypto.hpp"

namespace vrel::test {

// Users of the test database: name, password, stored form, role.
struct User {
    const char *name;
    const char *password;
    const char *form; // "sodium", "salted" or "md5"
    const char *role; // null: none
};
inline const User Users[] = {
    {"sodium", "s0dium pass+1", "sodium", "viewer"},
    {"salted", "salted-pass", "salted", "viewer"},
    {"digest", "digest-pass", "md5", "viewer"},
    {"boss", "boss-pass", "md5", "admin"},
    {"outsider", "outsider-pass", "md5", nullptr},
    {"percent", "p%41ss%2", "salted", "viewer"}, // Basic takes it as sent
};

inline std::string sqlText(const std::string &s) {
    std::string quoted = "'";
    for (char c : s)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

inline std::string storedForm(const User &user, const TempDir &dir) {
    std::string form = user.form;
    if (form == "sodium") {
        // The password reaches corvan-pwhash on its standard input only.
        std::string hash;
        int rc = run({"sh", "-c", "printf '%s' \"$1\" | \"$0\"", CORVAN_PWHASH, user.password}, dir.file("pwhash.out"), &hash);
        EXPECT_EQ(rc, 0) << hash;
        while (!hash.empty() && hash.back() == '\n')
            hash.pop_back();
        EXPECT_EQ(hash[0], '$');
        return hash;
    }
    if (form == "salted") {
        std::string salt = "pepper";
        return "#" + salt + "#" + vrel::Crypto::sha256((salt + user.password).c_str());
    }
    std::string md5 = vrel::Crypto::md5(user.password);
    for (char &c : md5)
        c = (char)toupper((unsigned char)c); // stored hex digits are compared without regard to case
    return md5;
}

/** The realm's database: the shipped schema with the test users and the roles "viewer" and "admin". */
inline void makeDatabase(const TempDir &home) {
    mkdir(home.file("db").c_str(), 0755);
    std::string db = home.file("db/corvan.db");
    setenv("CORVAN_PWHASH", CORVAN_PWHASH, 1);
    std::string out;
    int rc = run({"bash", std::string(CORVAN_SOURCE_DIR) + "/scripts/create-db.sh", "sqlite", db}, home.file("create-db.out"), &out);
    ASSERT_EQ(rc, 0) << out;
    std::string sql = "INSERT INTO roles (id, role) VALUES (100, 'viewer');\n";
    int id = 200;
    for (const User &user : Users) {
        sql += "INSERT INTO users (id, uname, password) VALUES (" + std::to_string(id) + ", " + sqlText(user.name) + ", " +
               sqlText(storedForm(user, home)) + ");\n";
        if (user.role)
            sql += "INSERT INTO userroles (userid, roleid) VALUES (" + std::to_string(id) + ", " +
                   (std::string(user.role) == "admin" ? "4" : "100") + ");\n";
        id++;
    }
    writeFile(home.file("users.sql"), sql);
    rc = run({"sh", "-c", "sqlite3 -bail \"$0\" < \"$1\"", db, home.file("users.sql")}, home.file("sqlite.out"), &out);
    ASSERT_EQ(rc, 0) << out;
}

// The form-login application "/secure" of the login and browser tests: the echo servlet, the private
// pages and the token page need the role "viewer"; POSTs to the echo servlet need the CSRF token.
inline const char *const FormWebXml = R"(<web-app>
 <security-constraint>
  <web-resource-collection>
   <url-pattern>/secure/echo/*</url-pattern>
   <url-pattern>/secure/private/*</url-pattern>
   <url-pattern>/secure/token.csp</url-pattern>
  </web-resource-collection>
  <web-resource-collection>
   <http-method>POST</http-method>
   <csrf-protect><url-pattern>/secure/echo/*</url-pattern></csrf-protect>
  </web-resource-collection>
  <auth-constraint><role-name>viewer</role-name></auth-constraint>
 </security-constraint>
 <login-config>
  <auth-method>FORM</auth-method>
  <form-login-config><form-login-page>/login.html</form-login-page><form-error-page>/error.html</form-error-page></form-login-config>
 </login-config>
</web-app>
)";

} // namespace vrel::test
