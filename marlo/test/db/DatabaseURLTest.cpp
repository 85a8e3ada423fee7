// Database URLs: what the pool takes from them, what it refuses, and that its messages keep the
// password out. Also the protocols and types the pool reports.
#include <gtest/gtest.h>

#include <cstring>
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
        const char *path, *database, *query, *unixSocket;
        int timeout;
    } cases[] = {
        {"sqlite:///var/lib/corvan/corvan.db", "sqlite", "", "", "", 0, "/var/lib/corvan/corvan.db",
         "var/lib/corvan/corvan.db", "", "", 10},
        {"sqlite://db/corvan.db", "sqlite", "", "", "", 0, "db/corvan.db", "db/corvan.db", "", "", 10},
        {"SQLite:///tmp/a%20b+c.db", "sqlite", "", "", "", 0, "/tmp/a b c.db", "tmp/a b c.db", "", "", 10},
        {"sqlite:///tmp/x.db?connect-timeout=3&&user=me#top", "sqlite", "me", "", "", 0, "/tmp/x.db", "tmp/x.db",
         "connect-timeout=3&&user=me", "", 3},
        {"sqlite:///tmp/100%25%3F%23.db?connect-timeout=1", "sqlite", "", "", "", 0, "/tmp/100%?#.db", "tmp/100%?#.db",
         "connect-timeout=1", "", 1},
        {"postgresql://corvan:s%40cr%3At@db.example:5433/corvan", "postgresql", "corvan", "s@cr:t", "db.example", 5433,
         "/corvan", "corvan", "", "", 10},
        {"postgresql://corvan:pa/ss@w:rd@db.example/corvan", "postgresql", "corvan", "pa/ss@w:rd", "db.example", 0,
         "/corvan", "corvan", "", "", 10},
        {"mysql://root@127.0.0.1/corvan?connect-timeout=3", "mysql", "root", "", "127.0.0.1", 0, "/corvan", "corvan",
         "connect-timeout=3", "", 3},
        {"mysql://localhost/corvan?user=admin&password=p%26w", "mysql", "admin", "p&w", "localhost", 0, "/corvan", "corvan",
         "user=admin&password=p%26w", "", 10},
        {"mysql://u:p@[::1]:3307/x", "mysql", "u", "p", "::1", 3307, "/x", "x", "", "", 10},
        {"mysql://h%C3%A9l%C3%A8ne:x@h/caf%C3%A9", "mysql", "h\xC3\xA9l\xC3\xA8ne", "x", "h", 0, "/caf\xC3\xA9",
         "caf\xC3\xA9", "", "", 10},
        {"postgresql://u@localhost/x?unix-socket=/run/postgresql", "postgresql", "u", "", "localhost", 0, "/x", "x",
         "unix-socket=/run/postgresql", "/run/postgresql", 10},
        {"postgresql:///x?unix-socket=/run/postgresql", "postgresql", "", "", "", 0, "/x", "x",
         "unix-socket=/run/postgresql", "/run/postgresql", 10},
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
        EXPECT_EQ(url.query, c.query);
        EXPECT_EQ(url.unixSocket, c.unixSocket);
        EXPECT_EQ(url.connectTimeout, c.timeout);
        if (*c.password) {
            EXPECT_EQ(url.toSafeString().find(c.password), std::string::npos) << url.toSafeString();
            EXPECT_EQ(DatabaseURL::withoutPassword(c.text).find(c.password), std::string::npos);
        }
    }
    EXPECT_EQ(DatabaseURL::parse("postgresql://corvan:secret@h:5432/db?password=secret").toSafeString(),
              "postgresql://corvan@h:5432/db");
    EXPECT_EQ(DatabaseURL::parse("mysql://u:p@[::1]:3307/x").toSafeString(), "mysql://u@[::1]:3307/x");
}

// The form for messages about texts that may not parse: never a byte of the password, whatever the
// password holds, even at the cost of more of the text.
TEST(DatabaseURL, TextWithoutPassword) {
    struct Case {
        const char *text, *shown;
    } cases[] = {
        {"not a url", "not a url"},
        {"", ""},
        {"sqlite:///var/db/x.db?password=secret", "sqlite:///var/db/x.db"},
        {"postgresql://corvan:secret@[broken", "postgresql://corvan@[broken"},
        {"ftp://corvan:secret@host/db?password=secret", "ftp://corvan@host/db"},
        {"mysql://corvan@host/db?password=sec@ret", "mysql://corvan@host/db"},
        {"mysql://host:3306/db?password=sec@ret", "mysql://host"},
        {"mysql://corvan:sec/r@t@host/db", "mysql://corvan@host/db"},
        {"mysql://corvan:sec?ret@host/db", "mysql://corvan"},
        {"mysql://corvan:sec#ret@host/db", "mysql://corvan@host/db"},
        {"corvan:secret@host", "corvan@host"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DatabaseURL::withoutPassword(c.text), c.shown) << c.text;
}

// A file name put into a sqlite URL with escape() is read back as it was.
TEST(DatabaseURL, EscapedFileNamesReadBack) {
    for (const char *file : {"/tmp/plain.db", "/tmp/a b+c.db", "/tmp/100%.db", "/tmp/what?#.db", "/tmp/tab\tnl\n.db",
                             "/tmp/caf\xC3\xA9.db", "relative/x.db"}) {
        std::string text = "sqlite://" + DatabaseURL::escape(file) + "?connect-timeout=2";
        SCOPED_TRACE(text);
        DatabaseURL url = DatabaseURL::parse(text);
        EXPECT_EQ(url.path, file);
        EXPECT_EQ(url.connectTimeout, 2);
    }
    EXPECT_EQ(DatabaseURL::escape("/var/db/corvan.db"), "/var/db/corvan.db");
    EXPECT_EQ(DatabaseURL::escape("a b+c%?#"), "a%20b%2Bc%25%3F%23");
}

TEST(DatabaseURL, BadURLsAreRefusedWithoutShowingThePassword) {
    struct Case {
        const char *text, *reason;
    } cases[] = {
        {"", "expected protocol://"},
        {"corvan.db", "expected protocol://"},
        {"://x/y", "expected protocol://"},
        {"my_sql://u:secret@host/db", "bad protocol"},
        {"sqlite://", "no database file"},
        {"sqlite://?connect-timeout=3", "no database file"},
        {"sqlite:///tmp/100%.db", "bad percent escape"},
        {"sqlite:///tmp/a%zz.db", "bad percent escape"},
        {"sqlite:///tmp/a%00.db", "bad percent escape"},
        {"mysql://u:secret%4@host/db", "bad percent escape"},
        {"mysql://u@host/db?password=secret%", "bad percent escape"},
        {"mysql://u:secret@/db", "no host"},
        {"mysql://u:secret@host:99999/db", "bad port"},
        {"mysql://u:secret@host:0/db", "bad port"},
        {"mysql://u:secret@host:port/db", "bad port"},
        {"mysql://u:secret#x@host/db", "bad port"},
        {"postgresql://u:secret@[::1/db", "unclosed IPv6 address"},
        {"postgresql://u:secret@[::1]x/db", "bad host"},
        {"postgresql://u:secret@host/db?bogus=1", "unknown option 'bogus'"},
        {"postgresql://u:12?secret@host/db", "unknown option"},
        {"postgresql://u@host/db?password=secret&connect-timeout=0", "connect-timeout must be 1..3600 seconds"},
        {"postgresql://u@host/db?password=secret&connect-timeout=3601", "connect-timeout must be 1..3600 seconds"},
        {"postgresql://u@host/db?password=secret&connect-timeout=5s", "connect-timeout must be 1..3600 seconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            DatabaseURL::parse(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const SQLException &e) {
            std::string message = e.message();
            EXPECT_EQ(message.find("secret"), std::string::npos) << message;
            EXPECT_EQ(message.rfind("Invalid database URL '", 0), 0u) << message;
            EXPECT_EQ(message.substr(message.size() - strlen(c.reason)), c.reason) << message;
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
