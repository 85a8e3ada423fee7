// The requests to an agent, against the stub agent over plain HTTP and HTTPS, on IPv4 and IPv6
// loopback: what arrives (request line, form body, token in query and cookie, Basic credentials, Host
// header) and what the client makes of each answer.
#include <gtest/gtest.h>

#include "cache/host/HostObject.hpp"
#include "exceptions/Exception.hpp"
#include "net/URL.hpp"
#include "interface/admin/AgentClient.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "ssl/SSLConnection.hpp"
#include "support/Raises.hpp"
#include "support/StubAgent.hpp"
#include "util/Base64.hpp"

namespace corvan {
namespace {

using test::StubAgent;


struct Endpoint {
    bool tls;
    const char *address;
};

class AgentClientTest : public ::testing::TestWithParam<Endpoint> {
protected:
    static void SetUpTestSuite() { vrel::SSLConnection::start(); }
    void SetUp() override {
        // The stub's certificate is the one authority trusted: the client verifies it as it would an agent's.
        config.setCACertificatePath(StubAgent::certificate().c_str());
        vrel::SSLConnection::setDefaultSSLClientConfig(&config);
        stub = std::make_unique<StubAgent>(GetParam().tls, GetParam().address);
        agent.address = GetParam().address;
        agent.port = stub->port();
        agent.tls = GetParam().tls;
        agent.user = "ad@min/x";
        agent.password = "p:a@s/s"; // the delimiters of a URL's user part must reach the agent as they are
        agent.hostname = "alpha";
    }
    void TearDown() override { vrel::SSLConnection::setDefaultSSLClientConfig(nullptr); }

    std::string hostHeader() const {
        std::string address = GetParam().address;
        return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(stub->port());
    }
    static std::string decoded(const std::string &authorization) {
        EXPECT_EQ(authorization.rfind("Basic ", 0), 0u) << authorization;
        return vrel::Base64::decode(authorization.substr(6).c_str());
    }

    vrel::SSLClientConfig config;
    std::unique_ptr<StubAgent> stub;
    AgentAddress agent;
};

TEST_P(AgentClientTest, ActionArrivesWithTokenInQueryAndCookie) {
    std::string token = AgentClient::securityToken();
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(AgentClient::securityToken(), token) << "new for every request";
    std::unique_ptr<vrel::URL> url = agent.getURL(("/_doaction?action=restart&service=a&service=b&securitytoken=" + token).c_str());
    ASSERT_NE(url, nullptr);
    stub->answer(StubAgent::Answer::Line, "");
    AgentClient::sendAction(*url, token.c_str());
    ASSERT_EQ(stub->requests().size(), 1u);
    StubAgent::Request r = stub->requests()[0];
    EXPECT_EQ(r.method, "POST");
    // The client sends a POST's query as its form body.
    EXPECT_EQ(r.target + "?" + r.body, "/_doaction?action=restart&service=a&service=b&securitytoken=" + token);
    EXPECT_EQ(r.cookie, "securitytoken=" + token);
    EXPECT_EQ(decoded(r.authorization), "ad@min/x:p:a@s/s");
    EXPECT_EQ(r.host, hostHeader());
}

TEST_P(AgentClientTest, Answers) {
    std::unique_ptr<vrel::URL> url = agent.getURL("/_ping");
    ASSERT_NE(url, nullptr);
    const struct {
        StubAgent::Answer answer;
        const char *line;
        const char *read;   // what ping gives; null: it raises
        const char *raises; // the start of the message
    } cases[] = {
        {StubAgent::Answer::Line, "pong", "pong", nullptr},
        {StubAgent::Answer::Line, "pong\r\n", "pong", nullptr},
        {StubAgent::Answer::Line, "Vigil is starting", "Vigil is starting", nullptr},
        {StubAgent::Answer::Line, "", "", nullptr},
        {StubAgent::Answer::Unauthorized, "", nullptr, "Invalid username or password"},
        // Nothing comes: the client gives up after its read time-out, it does not wait for ever.
        {StubAgent::Answer::Silent, "", nullptr, "No response from "},
    };
    size_t sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        stub->answer(c.answer, c.line);
        if (c.read)
            EXPECT_EQ(AgentClient::ping(*url), c.read);
        else
            EXPECT_EQ(raised<vrel::IOException>([&] { AgentClient::ping(*url); }).rfind(c.raises, 0), 0u);
        ASSERT_EQ(stub->requests().size(), ++sent);
        StubAgent::Request r = stub->requests().back();
        EXPECT_EQ(r.method + " " + r.target, "GET /_ping");
        EXPECT_EQ(decoded(r.authorization), "ad@min/x:p:a@s/s");
        EXPECT_EQ(r.host, hostHeader());
    }
    stub->answer(StubAgent::Answer::Unauthorized);
    EXPECT_EQ(raised<vrel::IOException>([&] { AgentClient::sendAction(*url, "t"); }), "Invalid username or password");
    stub->stop();
    std::string refused = raised<vrel::IOException>([&] { AgentClient::ping(*url); });
    EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
}

INSTANTIATE_TEST_SUITE_P(Agents, AgentClientTest,
                         ::testing::Values(Endpoint{false, "127.0.0.1"}, Endpoint{true, "127.0.0.1"},
                                           Endpoint{false, "::1"}, Endpoint{true, "::1"}),
                         [](const auto &info) {
                             return std::string(info.param.tls ? "https" : "http") +
                                    (std::string(info.param.address) == "::1" ? "6" : "4");
                         });

} // namespace
} // namespace corvan
