#pragma once
// The built server with its interface, for tests of what logins may cost and learn from outside: raw
// Basic logins to the collector and form logins from chosen loopback addresses (127.0.0.2 and on reach
// the server as well), with their whole answers, and a user whose stored hash is dear.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ssl/Crypto.hpp"
#include "support/InterfaceServer.hpp"
#include "util/Base64.hpp"

namespace corvan::test {

class LoginServer : public InterfaceServer {
protected:
    /** The whole answer to a request sent from the address on a connection of its own. */
    std::string exchange(const std::string &request, const char *from) {
        int s = vrel::test::connectTo(home->port, 0, from);
        if (s < 0)
            return "";
        std::string answer;
        if (vrel::test::sendBytes(s, request))
            answer = vrel::test::readToEnd(s, nullptr, 120000);
        close(s);
        return answer;
    }
    /** The Authorization header of the credentials ("name:password"), with its line end; "" for none. */
    static std::string basic(const std::string &credentials) {
        return credentials.empty() ? "" : "Authorization: Basic " + vrel::Base64::encode(credentials.data(), credentials.size()) + "\r\n";
    }
    /** The whole answer to a POST of the report (empty by default) to /collector/ from the address, with
     *  the header of the credentials ("" for none). */
    std::string collect(const std::string &credentials, const char *from, const std::string &report = "") {
        return exchange("POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                        "Content-Length: " + std::to_string(report.size()) + "\r\n" + basic(credentials) + "\r\n" + report,
                        from);
    }
    /** The whole answer to a GET of /collector/ with the credentials: a request without a body, whose
     *  login a processor checks. */
    std::string collectorGet(const std::string &credentials, const char *from) {
        return exchange("GET /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + basic(credentials) + "\r\n", from);
    }
    /** The whole answer to a login form posted from a page of the server (its Origin) without the login
     *  page's session, as a browser whose session is gone sends it. Name and password are letters,
     *  digits, '-' and spaces. */
    std::string formLogin(const std::string &user, const std::string &password, const char *from) {
        std::string host = "127.0.0.1:" + std::to_string(home->port);
        std::string body = "v_username=" + user + "&v_password=" + password;
        std::replace(body.begin(), body.end(), ' ', '+');
        return exchange("POST /v_security_check HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        from);
    }
    /** The user "dear", whose stored hash has the cost given: its checks take a while. */
    void addDear(long long id, vrel::Crypto::PasswordCost cost, const std::string &password = "the dear one") {
        std::string hash = vrel::Crypto::sodiumPassword(password.c_str(), cost);
        ASSERT_FALSE(hash.empty());
        execute("INSERT INTO users (id, uname, password, fullname, refresh) VALUES (" + std::to_string(id) + ", 'dear', '" + hash +
                "', 'Dear', 0)");
    }
    /** Stops the flood's threads and waits for them. */
    static void end(std::atomic<bool> &stop, std::vector<std::thread> &flood) {
        stop = true;
        for (auto &t : flood)
            t.join();
    }
    /** One indented line each. */
    static std::string listed(const std::vector<std::string> &lines) {
        std::string all;
        for (const std::string &l : lines)
            all += "\n  " + l;
        return all;
    }
    static int status(const std::string &answer) {
        return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(answer.c_str() + 9) : 0;
    }
    static bool retryAfter(const std::string &answer) {
        return std::regex_search(answer, std::regex("\r\nRetry-After: [1-9][0-9]*\r\n"));
    }
};

} // namespace corvan::test
