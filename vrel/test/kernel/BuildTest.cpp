// The server tree read from server.xml files in a temporary home: the shipped fixtures, each malformed
// case with its message, file and line, and values with units.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "../support/TestSupport.hpp"
#include "../support/Raises.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/DatabaseURL.hpp"
#include "store/Realm.hpp"
#include "config/Config.hpp"
#include "exceptions/Exception.hpp"
#include "container/HttpConnector.hpp"
#include "io/FileCache.hpp"
#include "container/Build.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Logger.hpp"
#include "container/Service.hpp"
#include "kernel/SessionManager.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "ssl/TLSVersion.hpp"
#include "base/Error.hpp"

using namespace vrel;
using vrel::test::readFile;
using vrel::test::TempDir;
using vrel::test::writeFile;

namespace {

std::string fixture(const char *name) { return readFile(std::string(TEST_SOURCE_DIR) + "/serverxml/" + name); }

/** A home with logs/, conf/, apps/ROOT, apps/app, apps/other and an empty SQLite file db/test.db. */
struct Home {
    TempDir dir;
    Home() {
        for (const char *d : {"logs", "conf", "apps", "apps/ROOT", "apps/app", "apps/other", "db"})
            mkdir(dir.file(d).c_str(), 0755);
        writeFile(dir.file("db/test.db"), "");
    }
    std::string path(const std::string &name = "") const { return name.empty() ? dir.path() : dir.file(name); }
    std::string xml() const { return dir.file("conf/server.xml"); }

    std::unique_ptr<Build> parse(const std::string &text) const {
        writeFile(xml(), text);
        return std::unique_ptr<Build>(Build::parse(path().c_str(), xml().c_str()));
    }
    /** The message parse raises, or "" when it builds. */
    std::string failure(const std::string &text) const {
        try {
            parse(text);
        } catch (const ConfigException &e) {
            return e.message();
        }
        return "";
    }
};

/** Certificate and key for localhost under the home's conf/. */
void certificate(const Home &home) {
    std::string base = home.path("conf/localhost");
    int rc = vrel::test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", base + ".key", "-out", base + ".crt"},
                             home.path("openssl.out"));
    ASSERT_EQ(rc, 0) << readFile(home.path("openssl.out"));
}

TEST(Build, CompleteFixtureBuildsTheWholeTree) {
    Home home;
    certificate(home);
    writeFile(home.path("conf/web.xml"),
              "<web-app><mime-mapping><extension>vx</extension><mime-type>text/x-v</mime-type></mime-mapping></web-app>");
    std::unique_ptr<Build> build = home.parse(fixture("complete.xml"));

    // Connectors: the newest first, so the second in the file comes first.
    auto &connectors = build->connectors();
    ASSERT_EQ(connectors.size(), 2u);
    HttpConnector *secure = connectors.front().get(), *plain = connectors.back().get();
    EXPECT_EQ(secure->getPort(), 8443);
    EXPECT_TRUE(secure->getSecure());
    EXPECT_EQ(secure->getConnectionTimeout(), 0); // 500ms in seconds
    EXPECT_STREQ(secure->getCiphers(), "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(secure->getMinTLSVersion(), TLSVersion::TLS1_3);
    EXPECT_EQ(secure->getEventLoops(), 3);
    EXPECT_EQ(plain->getEventLoops(), 0); // one per core
    EXPECT_EQ(plain->getPort(), 8080);
    EXPECT_FALSE(plain->getSecure());
    EXPECT_STREQ(plain->getBindAddress(), "127.0.0.1");
    EXPECT_TRUE(plain->getEnableLookups());
    EXPECT_EQ(plain->getRedirectPort(), 8443);
    EXPECT_EQ(plain->getConnectionTimeout(), 30);
    EXPECT_EQ(plain->getProcessorThreads(), 16);
    EXPECT_EQ(plain->getProcessorTimeout(), 120);
    EXPECT_EQ(plain->getContentLengthLimit(), 10000000);
    EXPECT_EQ(plain->getContentLengthBufferLimit(), 64000);
    EXPECT_STREQ(plain->getProxyScheme(), "HTTPS");
    EXPECT_STREQ(plain->getProxyName(), "proxy.example");
    EXPECT_EQ(plain->getProxyPort(), 443);

    EXPECT_EQ(FileCache::getInstance()->getMaxSize(), 2000000);
    ASSERT_NE(Logger::errorLog(), nullptr);
    EXPECT_EQ(std::string(Logger::errorLog()->getFileName()), home.path("logs/error.log"));
    EXPECT_TRUE(Logger::errorLog()->getRotate());

    // The realm's pool on the SQLite file below the home.
    marlo::ConnectionPool *pool = build->realm()->getDatabase();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->getURL(), "sqlite://" + home.path("db/test.db"));
    EXPECT_EQ(pool->getInitialConnections(), 2);
    EXPECT_EQ(pool->getMaxConnections(), 4);

    // The host written "LocalHost" is kept and found in lower case, and is the default.
    Host *host = build->findHost("localhost");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(build->defaultHost(), host);
    EXPECT_STREQ(host->getName(), "localhost");
    EXPECT_EQ(std::string(host->getAppBase()), home.path("apps"));
    EXPECT_EQ(build->findHost("127.0.0.1"), host); // the alias
    EXPECT_EQ(std::string(host->getCertificate()), home.path("conf/localhost.crt"));
    EXPECT_EQ(std::string(host->getCertificateKey()), home.path("conf/localhost.key"));
    ASSERT_NE(Host::getLogger(host), nullptr);
    EXPECT_EQ(std::string(Host::getLogger(host)->getFileName()), home.path("logs/localhost.log"));
    EXPECT_TRUE(Host::getLogger(host)->getTimestamp());
    EXPECT_TRUE(Host::getLogger(host)->getRotate());
    ASSERT_NE(Host::getAccessLogger(host), nullptr);
    EXPECT_FALSE(Host::getAccessLogger(host)->getTimestamp());

    // Two entries for "/app" make one context; the second docBase is ignored.
    ASSERT_EQ(host->getContexts().size(), 2u);
    Context *root = host->getDefaultContext();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::string(root->getDocBase()), home.path("apps/ROOT"));
    EXPECT_EQ(root->getSessionTimeout(), 900);
    EXPECT_TRUE(root->getReloadable());
    ASSERT_NE(root->getSessionManager(), nullptr);
    EXPECT_EQ(root->getSessionManager()->getMaxActiveSessions(), 50);
    EXPECT_EQ(root->getMaxSessionsPerUser(), 7);
    Context *app = host->getContext("/app");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(std::string(app->getDocBase()), home.path("apps/app"));
    EXPECT_EQ(app->getSessionTimeout(), 600);
    EXPECT_TRUE(app->getSaveSessions());
    EXPECT_EQ(app->getSessionManager(), nullptr); // no maxActiveSessions: no sessions at all

    SSLClientConfig *client = host->getSSLClientConfig();
    EXPECT_TRUE(client->allowSelfSigned());
    EXPECT_FALSE(client->hostnameVerification());
    EXPECT_STREQ(client->cipherSuites(), "ECDHE-RSA-AES256-GCM-SHA384");
    EXPECT_EQ(client->minTLSVersion(), TLSVersion::TLS1_2);
    EXPECT_EQ(client->handshakeTimeout(), 2000);

    Host *second = build->findHost("127.0.0.2");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getDefaultContext(), nullptr);

    // The home's default web.xml was read.
    EXPECT_STREQ(Config::getMimeType("a.vx"), "text/x-v");
}

TEST(Build, MinimalFixtureGetsItsDefaultContextAtStart) {
    Home home;
    std::unique_ptr<Build> build = home.parse(fixture("minimal.xml"));
    Host *host = build->defaultHost();
    EXPECT_TRUE(build->connectors().empty());
    EXPECT_EQ(host->getDefaultContext(), nullptr);
    EXPECT_EQ(build->realm()->getDatabase(), nullptr);
    // Without a realm element the pool would have had 5 to 20 connections; nothing opened here.
    rmdir(home.path("apps/ROOT").c_str());
    EXPECT_TRUE(raises<ConfigException>([&] { build->start(); },
                                        ("Default ROOT appBase '" + home.path("apps") + "/ROOT' for the default Context does not exist")
                                            .c_str()));
}

TEST(Build, AnEmptyServerBuildsNothingAndCannotStart) {
    Home home;
    std::unique_ptr<Build> build = home.parse("<Server/>");
    EXPECT_TRUE(build->connectors().empty());
    EXPECT_TRUE(raises<ConfigException>([&] { build->start(); }, "Default host is not defined"));
    EXPECT_TRUE(raises<ConfigException>([&] { build->defaultHost(); }, "The Default Host is not defined"));
}

TEST(Build, RealmPoolDefaultsAndBoundsOfItsConnections) {
    Home home;
    auto realm = [&](const std::string &attributes) {
        return "<Server><Service><Engine defaultHost=\"localhost\"><Realm url=\"sqlite:///db/test.db\" " + attributes +
               "/><Host name=\"localhost\" appBase=\"apps\"/></Engine></Service></Server>";
    };
    {
        std::unique_ptr<Build> build = home.parse(realm(""));
        EXPECT_EQ(build->realm()->getDatabase()->getInitialConnections(), 5);
        EXPECT_EQ(build->realm()->getDatabase()->getMaxConnections(), 20);
    }
    {
        std::unique_ptr<Build> build = home.parse(realm("maxConnections=\"7\""));
        EXPECT_EQ(build->realm()->getDatabase()->getMaxConnections(), 7);
    }
    std::string xml = home.xml();
    EXPECT_EQ(home.failure(realm("minConnections=\"25\"")),
              "minConnections is greater than maxConnections (25 > 20) in <Realm>\n -- in '" + xml + "' near line 1");
}

// A SQLite file is the absolute path when that file exists, else the path below the home; the
// options go with it, and a file name the URL syntax would misread is escaped for the pool.
TEST(Build, RealmSQLiteFilesLieBelowTheHome) {
    Home home;
    writeFile(home.path("db/a+b%.db"), "");
    std::string below = "sqlite://" + home.path("db/test.db");
    struct Case {
        std::string url, location, file;
    } cases[] = {
        {"sqlite:///db/test.db", below, home.path("db/test.db")},
        {"sqlite://db/test.db", below, home.path("db/test.db")},
        {"sqlite:///db/test.db?connect-timeout=3", below + "?connect-timeout=3", home.path("db/test.db")},
        {below + "?connect-timeout=3", below + "?connect-timeout=3", home.path("db/test.db")},
        {"sqlite:///db/a%2Bb%25.db", "sqlite://" + home.path("db/a%2Bb%25.db"), home.path("db/a+b%.db")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        std::unique_ptr<Build> build = home.parse("<Server><Service><Engine defaultHost=\"localhost\"><Realm url=\"" + c.url +
                                                  "\"/><Host name=\"localhost\" appBase=\"apps\"/></Engine></Service></Server>");
        marlo::ConnectionPool *pool = build->realm()->getDatabase();
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->getURL(), c.location);
        EXPECT_EQ(marlo::DatabaseURL::parse(pool->getURL()).path, c.file);
    }
}

TEST(Build, MalformedFilesFailWithTheirMessageFileAndLine) {
    Home home;
    // Each text has the fault on its last line.
    const std::string head = "<Server><Service><Engine defaultHost=\"localhost\">\n";
    const std::string host = "<Host name=\"localhost\" appBase=\"apps\">\n";
    struct Case {
        std::string xml;
        std::string message;
    } cases[] = {
        {"\n<Root/>", "XML parse error -- invalid element <Root>"},
        {"<Server>\n<Engine/></Server>", "XML parse error -- element <Engine> not allowed inside <Server>"},
        {"<Server><Service>\n<Host/></Service></Server>", "XML parse error -- element <Host> not allowed inside <Service>"},
        {head + "<Context/></Engine></Service></Server>", "XML parse error -- element <Context> not allowed inside <Engine>"},
        {"<Server><Service><Engine defaultHost=\"localhost\"><Host name=\"localhost\" appBase=\"apps\">\n<Realm/>",
         "XML parse error -- element <Realm> not allowed inside <Host>"},
        {"<Server><Service><Engine defaultHost=\"x\"><Host name=\"localhost\" appBase=\"apps\"><SSLClientConfig>\n<Host/>",
         "XML parse error -- element <Host> not allowed inside <SSLClientConfig>"},
        {"<Server/>\n<Server/>", "XML parse error -- invalid element Server;"},
        {"<Server><Service>\n<Connector port=\"80\" <x></Service></Server>", ""}, // syntax: checked below by prefix
        {"<Server><Service>\n<Connector port=\"eighty\"/>", "The value 'eighty' given in <Connector> attribute 'port' is not a number"},
        {"<Server><Service>\n<Connector connectionTimeout=\"soon\"/>",
         "The value 'soon' given in <Connector> attribute 'connectionTimeout' is not a valid number"},
        {"<Server><Service>\n<Connector ipversion=\"5\"/>", "Configure parameter(ipversion): Invalid IP-version (5)"},
        {"<Server><Service>\n<Engine/>", "The defaultHost attribute was not defined in the <Engine> element"},
        {"<Server><Service>\n<Engine defaultHost=\"localhost\" fileCache=\"-1\"/>", "Invalid negative fileCache size"},
        {head + "<Errorlogger fileName=\"e.log\"/>", "The directory attribute in <Errorlogger> is not defined"},
        {head + "<Errorlogger directory=\"logs\"/>", "The fileName attribute in <Errorlogger> is not defined"},
        {head + "<Errorlogger directory=\"nowhere\" fileName=\"e.log\"/>",
         "The directory '" + home.path("nowhere") +
             "' specified in the directory attribute in <Errorlogger> does not exist or cannot be resolved"},
        {head + "<Errorlogger directory=\"logs\" fileName=\"e.log\" rotate=\"hourly\"/>", "<ErrorLogger>: invalid rotate value"},
        {head + "<Realm url=\"not a url\"/>", "Invalid URL 'not a url' in <Realm>"},
        {head + "<Realm url=\"ftp://host/x\"/>", "Database protocol 'ftp' not supported in <Realm>"},
        {head + "<Realm url=\"sqlite:///db/missing.db\"/>", "Realm database '" + home.path("db/missing.db") + "' does not exist"},
        {head + "<Realm url=\"sqlite:///db/test.db\" minConnections=\"-1\"/>", "minConnections in <Realm> has a negative value\n"},
        {head + "<Realm url=\"sqlite:///db/test.db\" maxConnections=\"-1\"/>", "maxConnections in <Realm> has a negative value\n"},
        {head + "<Realm url=\"sqlite:///db/test.db\" reapConnections=\"0\"/>",
         "reapConnections in <Realm> has an invalid value outside [1..86400] sec\n"},
        {head + "<Host appBase=\"apps\"/>", "The name attribute was not defined in the <Host> element"},
        {head + "<Host name=\"localhost\"/>", "The appBase attribute was not defined in the <Host> element"},
        {head + "<Host name=\"no-such-host.invalid\" appBase=\"apps\"/>",
         "Cannot resolve host 'no-such-host.invalid' given in <Host> attribute 'name'"},
        {head + "<Host name=\"localhost\" appBase=\"apps\" alias=\"no-such-host.invalid\"/>",
         "Cannot resolve host 'no-such-host.invalid' given in <Host> attribute 'alias'"},
        {head + "<Host name=\"localhost\" appBase=\"/no/such/dir\"/>",
         "The directory '/no/such/dir' given in <Host> attribute 'appBase' does not exist"},
        {head + "<Host name=\"localhost\" appBase=\"apps\" certificate=\"conf/none.crt\"/>",
         "Certificate file '" + home.path("conf/none.crt") + "' given in <Host> certificate attribute does not exist"},
        {head + host + "<Logger directory=\"logs\" fileName=\"h.log\" rotate=\"never\"/>",
         "<Logger> for <Host> 'localhost': invalid rotate value"},
        {head + host + "<Accesslogger directory=\"logs\" fileName=\"a.log\" rotate=\"never\"/>",
         "<AccessLogger> for <Host> 'localhost': invalid rotate value"},
        {head + host + "<Context docBase=\"ROOT\"/>", "The path attribute was not defined in the <Context> element"},
        {head + host + "<Context path=\"app\" docBase=\"ROOT\"/>", "Invalid path attribute in <Context> element"},
        {head + host + "<Context path=\"/x\"/>", "The docBase attribute was not defined in the <Context> element"},
        {head + host + "<Context path=\"/x\" docBase=\"none\"/>",
         "The directory '" + home.path("apps/none") + "' given in <Context> attribute 'docBase' does not exist"},
        {head + host + "<Context path=\"/x\" docBase=\"ROOT\" sessionTimeout=\"0\"/>", "sessionTimeout must be > 0"},
        {head + host + "<Context path=\"/x\" docBase=\"ROOT\" maxSessionsPerUser=\"0\"/>", "maxSessionsPerUser must be > 0"},
        {head + host + "<SSLClientConfig>\n<ClientCertificate keyPath=\"x\"/>",
         "<ClientCertificate> missing required path attribute"},
        {head + host + "<SSLClientConfig>\n<ClientCertificate path=\"x\"/>",
         "<ClientCertificate> missing required keyPath attribute"},
        {head + host + "<SSLClientConfig>\n<ClientCertificate path=\"/none.crt\" keyPath=\"/none.key\"/>",
         "<ClientCertificate> the path attribute '/none.crt' is not a file or does not exist"},
        {head + host + "<SSLClientConfig>\n<CACertificatePath path=\"/no/ca\"/>", "<CACertificatePath> '/no/ca' does not exist"},
        {head + host + "<SSLClientConfig>\n<HandshakeTimeout value=\"0s\"/>", "HandshakeTimeout must be > 0"},
    };
    for (const Case &c : cases) {
        std::string failure = home.failure(c.xml);
        int line = 1 + (int)std::count(c.xml.begin(), c.xml.end(), '\n');
        std::string where = " -- in '" + home.xml() + "' near line " + std::to_string(line);
        if (c.message.empty()) {
            EXPECT_EQ(failure.rfind("XML parse error -- ", 0), 0u) << c.xml << "\n" << failure;
            EXPECT_NE(failure.find(where), std::string::npos) << failure;
        } else {
            EXPECT_EQ(failure, c.message + where) << c.xml;
        }
    }
}

TEST(Build, FailuresOutsideTheElementsAreNotPlacedInTheFile) {
    Home home;
    std::string missing = home.path("conf/none.xml");
    try {
        Build::parse(home.path().c_str(), missing.c_str());
        FAIL() << "built from a missing file";
    } catch (const ConfigException &e) {
        EXPECT_NE(std::string(e.message()).find(" -- for '" + missing + "'"), std::string::npos) << e.message();
    }
    EXPECT_EQ(home.failure("<Server><Service><Engine defaultHost=\"elsewhere\"><Host name=\"localhost\" appBase=\"apps\"/>"
                           "</Engine></Service></Server>"),
              "Unknown Default Host 'elsewhere'");
}

TEST(Build, RealmURLsAreShownWithoutTheirPassword) {
    Home home;
    for (const char *url : {"postgresql://corvan:s3cr3t@[broken", "ftp://corvan:s3cr3t@host/db?password=s3cr3t",
                            "mysql://corvan:s3cr3t@host:99999/db", "mysql://corvan:s3/cr3t@host/db?bogus=1",
                            "postgresql://corvan:pa?s3cr3t@host/db", "sqlite:///db/test.db?password=s3cr3t&bogus=1"}) {
        std::string failure = home.failure("<Server><Service><Engine defaultHost=\"x\"><Realm url=\"" + std::string(url) + "\"/>");
        EXPECT_FALSE(failure.empty()) << url;
        EXPECT_EQ(failure.find("s3cr3t"), std::string::npos) << failure;
    }
}

TEST(Build, UnknownAttributesOnlyWarn) {
    Home home;
    std::unique_ptr<Build> build =
        home.parse("<Server><Service><Connector port=\"1\" colour=\"red\" proxyScheme=\"gopher\"/><Engine defaultHost=\"localhost\">"
                   "<Host name=\"localhost\" appBase=\"apps\" flavour=\"x\"><Context path=\"\" docBase=\"ROOT\" x=\"1\"/>"
                   "</Host></Engine></Service></Server>");
    ASSERT_EQ(build->connectors().size(), 1u);
    EXPECT_STREQ(build->connectors().front()->getProxyScheme(), "gopher");
    EXPECT_NE(build->defaultHost()->getDefaultContext(), nullptr);
}

TEST(Build, TimeAndSizeValuesTakeUnits) {
    Home home;
    struct Case {
        const char *attributes;
        int timeout;        // seconds
        int64_t limit;      // bytes
    } cases[] = {
        {"connectionTimeout=\"30\" contentLengthLimit=\"100\"", 30, 100},
        {"connectionTimeout=\"30s\" contentLengthLimit=\"1KB\"", 30, 1000},
        {"connectionTimeout=\"500ms\" contentLengthLimit=\"2 MB\"", 0, 2000000},
        {"connectionTimeout=\"2 minutes\" contentLengthLimit=\"1 GB\"", 120, 1000000000},
        {"connectionTimeout=\"1h\" contentLengthLimit=\"0\"", 3600, 0},
    };
    for (const Case &c : cases) {
        std::unique_ptr<Build> build =
            home.parse(std::string("<Server><Service><Connector ") + c.attributes + "/></Service></Server>");
        HttpConnector *connector = build->connectors().front().get();
        EXPECT_EQ(connector->getConnectionTimeout(), c.timeout) << c.attributes;
        EXPECT_EQ(connector->getContentLengthLimit(), c.limit) << c.attributes;
    }
}

} // namespace
