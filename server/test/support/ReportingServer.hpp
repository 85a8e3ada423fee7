#pragma once
// Test support: the built server on a home of one dialect (a SQLite file, or a scratch database on the
// PostgreSQL and MariaDB servers of scripts/with-db-servers.sh), agent reports posted to it with curl
// (Basic login as the agents' user), and SQL on its database to read what the reports left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "support/Clients.hpp"
#include "support/CorvanHome.hpp"
#include "support/ScratchDatabase.hpp"
#include "util/Base64.hpp"

namespace corvan::test {

using vrel::test::writeFile;

class ReportingServer : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        std::string dialect = GetParam();
        if (dialect == "sqlite") {
            home = std::make_unique<CorvanHome>();
            url = "sqlite://" + home->home.file("db/corvan.db");
            return;
        }
        std::string server = testServerUrl(dialect);
        if (server.empty())
            GTEST_SKIP() << dialect << " server not available";
        database = std::make_unique<ScratchDatabase>(dialect, server, "corvan_collector");
        home = std::make_unique<CorvanHome>(database->url);
        home->createDatabase(dialect, database->url);
        url = database->url;
    }
    void TearDown() override {
        if (home) {
            EXPECT_EQ(home->output().find("Sanitizer"), std::string::npos) << home->output();
        }
        home.reset();
        database.reset();
    }

    /** SQL on the server's database. */
    void execute(const std::string &sql) {
        marlo::ConnectionPool pool(url);
        pool.start();
        pool.getConnectionOrException().execute("%s", sql.c_str());
    }
    /** The first column of the first row as a number, -1 without a row. */
    long long value(const std::string &sql) {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        marlo::ResultSet &r = con.executeQuery("%s", sql.c_str());
        return r.next() ? r.getLLong(1) : -1;
    }
    /** Waits for the write-behind thread: success once the query gives expected; a failure names the
     *  last value read, so a count that fell short says by how much. */
    ::testing::AssertionResult eventually(const std::string &sql, long long expected) {
        long long last = -1;
        if (waitUntil([&] { return (last = value(sql)) == expected; }, 20))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << sql << " gave " << last << ", not " << expected << ", for 20 s";
    }

    /** curl's status for the body posted to /collector/; the answer's body in *answer. */
    int post(const std::string &body, const std::vector<std::string> &more = {}, std::string *answer = nullptr,
             const std::string &user = "vigil:vigil") {
        std::string file = home->home.file("report.bin");
        writeFile(file, body);
        std::vector<std::string> argv = {"curl", "-s", "-o", home->home.file("answer"), "-w", "%{http_code}",
                                         "--max-time", "60", "-u", user, "-H", "Content-Type: text/xml",
                                         "--data-binary", "@" + file};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(home->url("/collector/"));
        std::string out;
        run(home->home, argv, &out);
        if (answer)
            *answer = vrel::test::readFile(home->home.file("answer"));
        return atoi(out.c_str());
    }
public:
    /** One POST of the body to /collector/ on a connection of its own, without curl (for many at once),
     *  logged in as the user ("name:password") and sent as the content type, with more header lines
     *  ("Name: value\r\n" each): the status, 0 when the server did not answer (nothing came for
     *  silentMs); the whole answer in *answer. */
    static int postOnConnection(int port, const std::string &body, const std::string &user = "vigil:vigil",
                                const std::string &contentType = "text/xml", std::string *answer = nullptr,
                                int silentMs = 60000, const std::string &moreHead = "") {
        int s = vrel::test::connectTo(port);
        if (s < 0)
            return 0;
        std::string request = "POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                              vrel::Base64::encode(user.data(), user.size()) + "\r\nContent-Type: " + contentType + "\r\n" + moreHead +
                              "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        int status = 0;
        if (vrel::test::sendBytes(s, request)) {
            std::string got = vrel::test::readToEnd(s, nullptr, silentMs);
            if (got.compare(0, 9, "HTTP/1.1 ") == 0 || got.compare(0, 9, "HTTP/1.0 ") == 0)
                status = atoi(got.c_str() + 9);
            if (answer)
                *answer = got;
        }
        close(s);
        return status;
    }

protected:
    long long hostId(const std::string &vigilid) { return value("SELECT id FROM host WHERE vigilid='" + vigilid + "'"); }
    std::string services(long long host) { return "SELECT COUNT(*) FROM service WHERE hostid=" + std::to_string(host); }

    std::unique_ptr<ScratchDatabase> database;
    std::unique_ptr<CorvanHome> home;
    std::string url;
};

} // namespace corvan::test
