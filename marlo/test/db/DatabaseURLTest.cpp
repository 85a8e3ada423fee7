// Database URLs: what the pool takes from them, what it refuses, and that its messages keep the
// password out. Also the protocols and types the pool reports.
#include <gtest/gtest.h>

#include <string>

#include "marlo/ConnectionPool.hpp"
#include "marlo/DatabaseURL.hpp"
#include "marlo/SQLException.hpp"

using namespace marlo;
using marlo::DatabaseURL;

namespace {

TEST(DatabaseURL, PartsOfValidURLs) {
    struct Case {
        const char *text;
        const char *protocol, *user, *password, *host;
        int port;
        const char *path, *database, *unixSocket;
        int timeout;
    } cases[] = {
        {"sqlite:///var/lib/corvan/corvan.db", "sqlite", "", "", "", 0, "/var/lib/corvan/corvan.db",
         "var/lib/corvan/corvan.db", "", 10},
        {"sqlite://db/corvan.db", "sqlite", "", "", "", 0, "db/corvan.db", "db/corvan.db", "", 10},
        {"SQLite:///tmp/a%20b.db", "sqlite", "", "", "", 0, "/tmp/a b.db", "tmp/a b.db", "", 10},
        {"postgresql://corvan:s%40cr%3At@db.example:5433/corvan", "postgresql", "corvan", "s@cr:t", "db.example", 5433,
         "/corvan", "corvan", "", 10},
        {"mysql://root@127.0.0.1/corvan?connect-timeout=3", "mysql", "root", "", "127.0.0.1", 0, "/corvan", "corvan", "",
         3},
        {"mysql://localhost/corvan?user=admin&password=p%26w", "mysql", "admin", "p&w", "localhost", 0, "/corvan",
         "corvan", "", 10},
        {"mysql://u:p@[::1]:3307/x", "mysql", "u", "p", "::1", 3307, "/x", "x", "", 10},
        {"postgresql://u@localhost/x?unix-socket=/run/postgresql", "postgresql", "u", "", "localhost", 0, "/x", "x",
         "/run/postgresql", 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        DatabaseURL url = DatabaseURL::parse(c.text);
        EXPECT_EQ(url.protocol, c.protocol);
        EXPECT_EQ(url.user, c.user);
        EXPECT_EQ(url.password, c.password);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
        EXPECT_EQ(url.database(), c.database);
        EXPECT_EQ(url.unixSocket, c.unixSocket);
        EXPECT_EQ(url.connectTimeout, c.timeout);
        EXPECT_EQ(url.toSafeString().find(c.password[0] ? c.password : "\x01"), std::string::npos);
    }
    EXPECT_EQ(DatabaseURL::parse("postgresql://corvan:secret@h:5432/db").toSafeString(), "postgresql://corvan@h:5432/db");
}

TEST(DatabaseURL, BadURLsAreRefusedWithoutShowingThePassword) {
    const char *bad[] = {
        "",
        "corvan.db",
        "://x/y",
        "sqlite://",
        "mysql://u:secret@/db",
        "mysql://u:secret@host:99999/db",
        "mysql://u:secret@host:port/db",
        "postgresql://u:secret@[::1/db",
        "postgresql://u:secret@host/db?bogus=1",
        "postgresql://u@host/db?password=secret&connect-timeout=0",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        try {
            DatabaseURL::parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const SQLException &e) {
            EXPECT_EQ(std::string(e.message()).find("secret"), std::string::npos) << e.message();
            EXPECT_NE(std::string(e.message()).find("Invalid database URL"), std::string::npos) << e.message();
        }
    }
}

TEST(ConnectionPool, TypeAndProtocols) {
    EXPECT_EQ(ConnectionPool("sqlite:///tmp/x.db").getType(), ConnectionPool::SQLite);
    EXPECT_EQ(ConnectionPool("mysql://u@localhost/x").getType(), 2);
    EXPECT_EQ(ConnectionPool("postgresql://u@localhost/x").getType(), ConnectionPool::PostgreSQL);
    EXPECT_EQ(ConnectionPool("sqlite:///tmp/x.db").getURL(), "sqlite:///tmp/x.db");
    EXPECT_THROW(ConnectionPool("oracle://u@localhost/x"), SQLException);

    for (const char *protocol : {"sqlite", "mysql", "postgresql", "MySQL"})
        EXPECT_TRUE(Connection::isSupported(protocol)) << protocol;
    for (const char *protocol : {"oracle", "", "postgres", "http", "sqlite3"})
        EXPECT_FALSE(Connection::isSupported(protocol)) << protocol;
    EXPECT_FALSE(Connection::isSupported(nullptr));
}

TEST(ConnectionPool, LendingBeforeStartIsRefused) {
    ConnectionPool pool("sqlite:///tmp/never-opened.db");
    EXPECT_THROW(pool.getConnection(), SQLException);
    Connection empty;
    EXPECT_FALSE(empty);
    EXPECT_THROW(empty.execute("SELECT 1"), vrel::AssertException);
}

} // namespace
