// The upgrade tool as an operator runs it: installed in a new release's home built from a fixture
// release tree, given an old installation at schema version 24 on SQLite, PostgreSQL or MariaDB, and
// judged by what it prints and by what the databases' catalogs then show.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "marlo/DatabaseURL.hpp"
#include "support/HeldLock.hpp"
#include "support/UpgradeHomes.hpp"

namespace corvan::test {
namespace {

// An old installation on the dialect's database and the new release's home, from a fixture release tree.
class Upgrade : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        dialect = GetParam();
        if (dialect != "sqlite" && marlo::test::serverUrlOf(dialect).empty())
            GTEST_SKIP() << dialect << " server not available";
        prepare("good");
    }
    /** The homes with the release tree's schema files and the old database at 24. */
    void prepare(const std::string &release) {
        if (dialect == "sqlite") {
            homes = std::make_unique<UpgradeHomes>(release);
            old = std::make_unique<FixtureDatabase>(dialect, homes->oldHome + "/db/corvan.db", "", upgradeFixture("fixture/24.sql"));
        } else {
            old = std::make_unique<FixtureDatabase>(dialect, "", "corvan_upgrade", upgradeFixture("fixture/24.sql"));
            homes = std::make_unique<UpgradeHomes>(release, old->url);
        }
    }
    /** The database the tool patches: on SQLite the copy in the new home. */
    std::string patchedUrl() const { return dialect == "sqlite" ? "sqlite://" + homes->newHome + "/db/corvan.db" : old->url; }
    std::string query(const std::string &sql) const { return rows(patchedUrl(), sql, 1); }
    std::string version() const { return query("SELECT schemaversion FROM corvan"); }
    bool hasTable(const std::string &table) const {
        std::string sql = dialect == "sqlite" ? "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='" + table + "'"
                          : dialect == "postgresql"
                              ? "SELECT count(*) FROM information_schema.tables WHERE table_schema=current_schema() AND table_name='" + table + "'"
                              : "SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME='" + table + "'";
        return query(sql) == "1\n";
    }
    /** A fresh fixture database at 26. */
    std::string freshCatalog() const {
        remove(homes->oldDir.file("fresh.db").c_str());
        FixtureDatabase fresh(dialect, homes->oldDir.file("fresh.db"), "corvan_fresh", upgradeFixture("fixture/26.sql"));
        return catalog(dialect, fresh.url);
    }
    void expectUpgradedTo26() const {
        EXPECT_EQ(version(), "26\n");
        // schemaversion as each step found it: 24 before the first, 25 before the second
        EXPECT_EQ(query("SELECT version FROM steps ORDER BY version"), "24\n25\n");
        EXPECT_EQ(rows(patchedUrl(), "SELECT id, hostid, note FROM hostnote ORDER BY id", 3), "1|1|alpha\n2|2|beta\n");
        EXPECT_EQ(rows(patchedUrl(), "SELECT id, name, description FROM host ORDER BY id", 3), "1|alpha|\n2|beta|\n");
        EXPECT_EQ(catalog(dialect, patchedUrl()), freshCatalog());
    }

    std::string dialect;
    std::unique_ptr<FixtureDatabase> old;
    std::unique_ptr<UpgradeHomes> homes;
};

TEST_P(Upgrade, From24To26LikeAFreshDatabase) {
    std::string out;
    ASSERT_EQ(homes->upgrade(&out), 0) << out;
    std::vector<std::string> lines = {upgradingLine(*homes), "\n" + std::string(WarningLine) + "\n"};
    if (dialect == "sqlite")
        lines.push_back("Patching the SQLite database '" + homes->newHome + "/db/corvan.db'\n");
    for (const std::string &line : std::vector<std::string>{
             "Upgrading schema version 24 to 25\n", "\t" + dialect + ": a column with a default, an index and the steps table\n",
          std::string("Upgrading schema version 25 to 26\n"), "\t" + dialect + ": a table with a foreign key, rows copied\n",
          std::string("Upgrade successful\n")})
        lines.push_back(line);
    expectInOrder(out, lines);
    // Only the block of the realm's database ran.
    for (const char *other : {"sqlite:", "postgresql:", "mysql:"}) {
        if (dialect + ":" != other) {
            EXPECT_EQ(out.find(std::string("\t") + other), std::string::npos) << out;
        }
    }
    expectUpgradedTo26();

    // data.sh copied the configuration, keeping the release's own, and the pictures.
    EXPECT_EQ(readFile(homes->newHome + "/conf/server.xml"), homes->oldServerXml);
    EXPECT_EQ(readFile(homes->newHome + "/conf/server.xml.dist"), readFile(source("home/conf/server.xml")));
    EXPECT_EQ(access((homes->newHome + "/conf/web.xml.dist").c_str(), F_OK), -1) << "an equal file needs no .dist";
    EXPECT_EQ(readFile(homes->newHome + "/docroot/uploads/admin.png"), homes->picture);
    EXPECT_EQ(access((homes->newHome + "/db/corvan.db").c_str(), F_OK), dialect == "sqlite" ? 0 : -1);

    // Once more: the script runs again and keeps the release's files as they were kept. On SQLite it
    // copies the old database again, which is upgraded anew; a server's database is already at 26.
    ASSERT_EQ(homes->upgrade(&out), 0) << out;
    EXPECT_EQ(readFile(homes->newHome + "/conf/server.xml.dist"), readFile(source("home/conf/server.xml")));
    if (dialect == "sqlite") {
        expectInOrder(out, {"Upgrading schema version 24 to 25\n", "Upgrading schema version 25 to 26\n", "Upgrade successful\n"});
        expectUpgradedTo26();
        homes->setScript("#!/bin/sh\nexit 0\n");
        ASSERT_EQ(homes->upgrade(&out), 0) << out;
    }
    expectInOrder(out, {upgradingLine(*homes), "Latest schema version (26) already installed\n", "Upgrade successful\n"});
    EXPECT_EQ(out.find("Upgrading schema version"), std::string::npos) << out;
    EXPECT_EQ(query("SELECT version FROM steps ORDER BY version"), "24\n25\n");
}

// A statement that fails in 26.xml: the step is undone where the database can undo schema changes, the
// database stays at 25 and a run after the file is mended completes.
TEST_P(Upgrade, FailedStepLeavesTheVersionBefore) {
    homes->setRelease("failing");
    std::string out;
    EXPECT_EQ(homes->upgrade(&out), 1) << out;
    expectInOrder(out, {"Upgrading schema version 24 to 25\n", "Upgrading schema version 25 to 26\n", "Upgrade failed: SQLException: "});
    EXPECT_NE(out.find("nosuchtable"), std::string::npos) << out;
    EXPECT_EQ(out.find("Upgrade successful"), std::string::npos) << out;
    EXPECT_EQ(version(), "25\n");
    EXPECT_EQ(query("SELECT version FROM steps"), "24\n");
    if (dialect == "mysql") {
        // Its schema changes commit at once: the report says which statement failed and what stayed.
        EXPECT_NE(out.find("The step from schema version 25 to 26 failed at the statement:\n  INSERT INTO nosuchtable (id) VALUES (1)\n"
                           "mysql commits schema changes at once: the statements of this step before it stayed applied.\n"),
                  std::string::npos)
            << out;
        // The schema change ended the transaction, so the rows copied after it stayed too.
        EXPECT_TRUE(hasTable("hostnote"));
        EXPECT_EQ(query("SELECT count(*) FROM hostnote"), "2\n");
        // what the operator does, as the report tells, before running it again
        rows(old->url, "DROP TABLE hostnote", 0);
    } else {
        EXPECT_NE(out.find("The step from schema version 25 to 26 was rolled back; the database stays at version 25.\n"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(hasTable("hostnote"));
    }
    homes->setRelease("good");
    ASSERT_EQ(homes->upgrade(&out), 0) << out;
    if (dialect == "sqlite") {
        // data.sh copied the old database again: both steps ran anew.
        expectInOrder(out, {"Upgrading schema version 24 to 25\n", "Upgrading schema version 25 to 26\n", "Upgrade successful\n"});
    } else {
        EXPECT_EQ(out.find("Upgrading schema version 24 to 25\n"), std::string::npos) << out;
        expectInOrder(out, {"Upgrading schema version 25 to 26\n", "Upgrade successful\n"});
    }
    expectUpgradedTo26();
}

// Dropping foreign keys and indexes: read from the catalog, dropped by quoted name on the patch
// connection in the step's transaction; a database without the operation fails the step.
TEST_P(Upgrade, DropsFromTheCatalog) {
    homes->setRelease("dropkeys");
    std::string out;
    int status = homes->upgrade(&out);
    if (dialect == "sqlite") {
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("Upgrade failed: AssertException: <dropforeignkeys/> is not implemented for sqlite"), std::string::npos) << out;
        EXPECT_EQ(version(), "24\n");
        // the ALTER before it was rolled back
        EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('event') WHERE name='origin'"), "0\n");
    } else if (dialect == "postgresql") {
        // After an ALTER of the same table in the same step: no second connection waits for its locks.
        EXPECT_EQ(status, 1) << out;
        expectInOrder(out, {"Upgrading schema version 24 to 25\n", "\tDrop foreign key Event-Host\n",
                            "Upgrading schema version 25 to 26\n",
                            "Upgrade failed: AssertException: <dropindexes/> is not implemented for postgresql"});
        EXPECT_EQ(version(), "25\n");
        EXPECT_EQ(query("SELECT count(*) FROM information_schema.table_constraints WHERE constraint_type='FOREIGN KEY' "
                        "AND table_schema=current_schema()"),
                  "0\n");
        EXPECT_EQ(query("SELECT count(*) FROM information_schema.columns WHERE table_name='event' AND column_name='origin' "
                        "AND table_schema=current_schema()"),
                  "1\n");
        EXPECT_EQ(query("SELECT indexname FROM pg_indexes WHERE tablename='event' AND schemaname=current_schema()"), "event_pkey\n");
    } else {
        ASSERT_EQ(status, 0) << out;
        expectInOrder(out, {"Upgrading schema version 24 to 25\n", "\tDrop foreign key Event-Host\n",
                            "Upgrading schema version 25 to 26\n", "\tDrop index Event-Host\n", "\tDrop index event_origin\n",
                            "Upgrade successful\n"});
        EXPECT_EQ(version(), "26\n");
        EXPECT_EQ(query("SELECT count(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA=DATABASE() "
                        "AND REFERENCED_TABLE_NAME IS NOT NULL"),
                  "0\n");
        EXPECT_EQ(query("SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() "
                        "AND TABLE_NAME='event'"),
                  "PRIMARY\n");
    }
}

// A patch whose root is not <patch>: the step fails and nothing of it runs.
TEST_P(Upgrade, WrongRootElement) {
    homes->setRelease("badroot");
    std::string out;
    EXPECT_EQ(homes->upgrade(&out), 1) << out;
    EXPECT_NE(out.find("Upgrade failed: AssertException: XML parse error -- invalid tag <schema>"), std::string::npos) << out;
    EXPECT_EQ(out.find("never run"), std::string::npos) << out;
    EXPECT_EQ(version(), "24\n");
    EXPECT_FALSE(hasTable("steps"));
}

// With -d the tool says where it connects, without the database's password; a wrong password fails
// to connect, and shows up nowhere either.
TEST_P(Upgrade, DatabasePasswordNeverShown) {
    if (dialect == "sqlite")
        GTEST_SKIP() << "no password";
    std::string password = marlo::DatabaseURL::parse(old->url).password;
    ASSERT_FALSE(password.empty());
    std::string out;
    ASSERT_EQ(homes->upgrade({"-d", "-p", homes->oldHome}, &out), 0) << out;
    marlo::DatabaseURL url = marlo::DatabaseURL::parse(old->url);
    EXPECT_NE(out.find("Connecting to " + url.toSafeString() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ALTER TABLE host ADD COLUMN description"), std::string::npos) << out;
    EXPECT_EQ(out.find(password), std::string::npos) << out;

    const std::string wrong = "Wr0ngUpgradeSecret";
    std::string xml = replaced(homes->oldServerXml, ":" + password + "@", ":" + wrong + "@");
    ASSERT_NE(xml, homes->oldServerXml);
    writeFile(homes->oldHome + "/conf/server.xml", xml);
    EXPECT_EQ(homes->upgrade(&out), 1) << out;
    EXPECT_NE(out.find("SQLException: "), std::string::npos) << out;
    EXPECT_EQ(out.find(wrong), std::string::npos) << out;
    // -d aborts on an uncaught error, and shows no password either
    EXPECT_EQ(homes->upgrade({"-d", "-p", homes->oldHome}, &out), 128 + SIGABRT) << out;
    EXPECT_NE(out.find("Connecting to " + url.toSafeString() + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(wrong), std::string::npos) << out;
    EXPECT_EQ(out.find("Upgrade successful"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Dialects, Upgrade, ::testing::Values("sqlite", "postgresql", "mysql"), marlo::test::dialectName);

// The tool on SQLite: command line, refusals, how it finds its home, and the data-copy script.
class UpgradeTool : public ::testing::Test {
protected:
    void SetUp() override { FixtureDatabase(std::string("sqlite"), homes.oldHome + "/db/corvan.db", "", upgradeFixture("fixture/24.sql")); }
    std::string version() const { return rows("sqlite://" + homes.newHome + "/db/corvan.db", "SELECT schemaversion FROM corvan", 1); }
    UpgradeHomes homes{"good"};
};

const char *const Help = "upgrade 4.3.4\n"
                         "This program will upgrade a previous Corvan installation and copy necessary\n"
                         "data and upgrade the database.\n"
                         "Usage:\n"
                         "  Specify the path to the previous Corvan installation you want to upgrade.\n"
                         "    upgrade -p <directory> [-d | -h | -v]\n"
                         "  Example:\n"
                         "    /usr/local/corvan-4.3.4/upgrade/upgrade -p /usr/local/corvan-4.2.0\n"
                         "\n"
                         "Other available options:\n"
                         " -d  Diagnostic mode, work noisy\n"
                         " -h  Print this text\n"
                         " -v  Print version number\n"
                         "This program can upgrade Corvan version 2.3 and later.\n"
                         "Please report problems to the Corvan support.\n";

TEST_F(UpgradeTool, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
        bool exact;
    };
    std::string longPath = "/no/such/" + std::string(80, 'x');
    const Case cases[] = {
        {{"-h"}, 0, Help, true},
        {{"--help"}, 0, Help, true},
        {{"-v"}, 0, "upgrade 4.3.4\n", true},
        {{"--version"}, 0, "upgrade 4.3.4\n", true},
        {{}, 1, "Missing argument: please set the path to the previous Corvan installation directory (-p)\n", true},
        {{"-d"}, 1, "Missing argument: please set the path to the previous Corvan installation directory (-p)\n", true},
        {{"-p"}, 1, "option 'p' -- requires an argument\n", true},
        {{"--path"}, 1, "option 'p' -- requires an argument\n", true},
        {{"-x", "-p", homes.oldHome}, 1, "invalid option -- x (-h will show valid options)\n", true},
        {{"--bogus"}, 1, "invalid option -- --bogus (-h will show valid options)\n", true},
        // the new home itself, also by another way to it
        {{"-p", homes.newHome}, 1, "source and target directory must be different\n", true},
        {{"-p", homes.newHome + "/upgrade/.."}, 1, "source and target directory must be different\n", true},
        {{"-p", "/no/such/home"}, 1, "AssertException: Cannot resolve path to the old installation '/no/such/home'\n", false},
        {{"-p", longPath}, 1, "Cannot resolve path to the old installation '" + longPath.substr(0, 53) + "...'\n", false},
        {{"-p", homes.tool()}, 1, "AssertException: The old Corvan home '" + homes.tool() + "' is not a directory\n", false},
    };
    for (const Case &c : cases) {
        std::string out, shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        EXPECT_EQ(homes.upgrade(c.args, &out), c.status) << shown << out;
        if (c.exact)
            EXPECT_EQ(out, c.text) << shown;
        else
            EXPECT_NE(out.find(c.text), std::string::npos) << shown << "\n" << out;
    }
    // Nothing was copied by any of them.
    EXPECT_EQ(access((homes.newHome + "/conf/server.xml.dist").c_str(), F_OK), -1);
}

// Homes are told apart by their real paths exactly: one that differs only in case is another.
TEST_F(UpgradeTool, HomesComparedExactly) {
    std::string upper = homes.newDir.file("CORVAN 4.3.4 \"NEW\"");
    ASSERT_EQ(rename(homes.oldHome.c_str(), upper.c_str()), 0);
    std::string out;
    ASSERT_EQ(homes.upgrade({"-p", upper}, &out), 0) << out;
    EXPECT_NE(out.find("Upgrading Corvan from " + upper + " to " + homes.newHome + " ...\n"), std::string::npos) << out;
}

TEST_F(UpgradeTool, RunningServerRefused) {
    std::string pidFile = homes.oldHome + "/logs/corvan.pid";
    // A live process: a sleeping child of ours.
    Child sleeper({"sh", "-c", "echo $$ >\"$0\"; exec sleep 600", pidFile}, homes.oldDir.file("sleeper.out"));
    ASSERT_TRUE(waitUntil([&] { return !readFile(pidFile).empty() && readFile(pidFile).back() == '\n'; }, 30));
    int pid = std::stoi(readFile(pidFile));
    std::string out;
    EXPECT_EQ(homes.upgrade(&out), 1) << out;
    EXPECT_EQ(out, "Aborting upgrade: Corvan is running with pid (" + std::to_string(pid) +
                       "). Please stop Corvan first\nbefore running upgrade to ensure database consistency.\n");
    EXPECT_EQ(access((homes.newHome + "/db/corvan.db").c_str(), F_OK), -1) << "the script ran";

    // A pid file that is not a pid is refused as well.
    for (const char *text : {"", "abc\n", "0\n", "-1\n"}) {
        writeFile(pidFile, text);
        EXPECT_EQ(homes.upgrade(&out), 1) << out;
        EXPECT_NE(out.find("AssertException: Failed to read pid from '" + pidFile + "' -- "), std::string::npos) << text << out;
    }
    // A stale pid file: its process has ended.
    ASSERT_EQ(run(homes.oldDir, {"sh", "-c", "echo $$ >\"$0\"", pidFile}), 0);
    ASSERT_EQ(homes.upgrade(&out), 0) << out;
    EXPECT_NE(out.find("Upgrade successful\n"), std::string::npos) << out;
}

// A server holds its pid file's lock until its last write is done, whatever the file names by then (a
// stop still writing, a number since given to another process): the tool refuses while the old or the
// new home's lock is held, and goes on once it is let go, though the file still names the same number.
TEST_F(UpgradeTool, ALockedPidFileIsARunningServer) {
    const std::string dead = std::to_string(vrel::test::endedPid());
    const struct {
        std::string home, refusal;
    } cases[] = {
        {homes.oldHome, "Aborting upgrade: Corvan is running with pid (" + dead +
                            "). Please stop Corvan first\nbefore running upgrade to ensure database consistency.\n"},
        {homes.newHome, "Aborting upgrade: the new installation's Corvan is running with pid (" + dead +
                            "). Please stop it first\nbefore running upgrade to ensure database consistency.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.home);
        const std::string pidFile = c.home + "/logs/corvan.pid";
        writeFile(pidFile, dead + "\n");
        std::string out;
        {
            vrel::test::HeldLock server(pidFile);
            EXPECT_EQ(homes.upgrade(&out), 1) << out;
            EXPECT_EQ(out, c.refusal);
            EXPECT_EQ(access((homes.newHome + "/db/corvan.db").c_str(), F_OK), -1) << "the script ran";
        }
        EXPECT_EQ(readFile(pidFile), dead + "\n");
    }
    std::string out;
    ASSERT_EQ(homes.upgrade(&out), 0) << out;
    EXPECT_NE(out.find("Upgrade successful\n"), std::string::npos) << out;
}

// A run after the first keeps the new installation's database: while the new home's server runs (its
// pid file names a live process) the tool refuses; otherwise the database there, with what the new
// server stored since, is moved aside under a name that says so, and the run says where.
TEST_F(UpgradeTool, LaterRunKeepsTheNewDatabase) {
    std::string out;
    ASSERT_EQ(homes.upgrade(&out), 0) << out;
    const std::string db = homes.newHome + "/db/corvan.db";
    {
        marlo::ConnectionPool pool("sqlite://" + db);
        pool.start();
        pool.getConnectionOrException().execute("INSERT INTO host (id, name, description) VALUES (3, 'gamma', 'added')");
    }
    const std::string hosts = "SELECT id, name FROM host ORDER BY id";
    ASSERT_EQ(rows("sqlite://" + db, hosts, 2), "1|alpha\n2|beta\n3|gamma\n");

    std::string pidFile = homes.newHome + "/logs/corvan.pid";
    {
        Child server({"sh", "-c", "echo $$ >\"$0\"; exec sleep 600", pidFile}, homes.newDir.file("server.out"));
        ASSERT_TRUE(waitUntil([&] { return !readFile(pidFile).empty() && readFile(pidFile).back() == '\n'; }, 30));
        int pid = std::stoi(readFile(pidFile));
        EXPECT_EQ(homes.upgrade(&out), 1) << out;
        EXPECT_EQ(out, "Aborting upgrade: the new installation's Corvan is running with pid (" + std::to_string(pid) +
                           "). Please stop it first\nbefore running upgrade to ensure database consistency.\n");
        EXPECT_EQ(rows("sqlite://" + db, hosts, 2), "1|alpha\n2|beta\n3|gamma\n");
    }
    ASSERT_EQ(remove(pidFile.c_str()), 0);

    ASSERT_EQ(homes.upgrade(&out), 0) << out;
    const std::string kept = "The SQLite database '" + db + "' of the new installation is kept as '";
    size_t at = out.find(kept);
    ASSERT_NE(at, std::string::npos) << out;
    at += kept.size();
    std::string aside = out.substr(at, out.find("'\n", at) - at);
    EXPECT_EQ(aside.rfind(db + ".replaced-", 0), 0u) << aside;
    expectInOrder(out, {kept, "Upgrading schema version 24 to 25\n", "Upgrade successful\n"});
    EXPECT_EQ(rows("sqlite://" + aside, hosts, 2), "1|alpha\n2|beta\n3|gamma\n");
    EXPECT_EQ(rows("sqlite://" + aside, "SELECT schemaversion FROM corvan", 1), "26\n");
    // The database in place is the old one's copy, upgraded anew.
    EXPECT_EQ(rows("sqlite://" + db, hosts, 2), "1|alpha\n2|beta\n");
    EXPECT_EQ(version(), "26\n");

    // A third run, maybe within the same second: another name aside, and nothing is lost.
    ASSERT_EQ(homes.upgrade(&out), 0) << out;
    at = out.find(kept);
    ASSERT_NE(at, std::string::npos) << out;
    at += kept.size();
    std::string second = out.substr(at, out.find("'\n", at) - at);
    EXPECT_NE(second, aside);
    EXPECT_EQ(rows("sqlite://" + aside, hosts, 2), "1|alpha\n2|beta\n3|gamma\n");
    EXPECT_EQ(rows("sqlite://" + second, hosts, 2), "1|alpha\n2|beta\n");
}

// The new home comes from the program's own file, whatever name it was started by.
TEST_F(UpgradeTool, FindsItsHomeFromItsOwnFile) {
    TempDir elsewhere;
    std::string link = elsewhere.file("upgrade-link");
    ASSERT_EQ(symlink(homes.tool().c_str(), link.c_str()), 0);
    const std::vector<std::string> commands[] = {
        {link, "-p", homes.oldHome},
        // found through PATH: argv[0] is the bare name
        {"env", "PATH=" + homes.newHome + "/upgrade:/usr/bin:/bin", "upgrade", "-p", homes.oldHome},
        // argv[0] naming another installation is not believed
        {"bash", "-c", "exec -a \"$1\" \"$2\" -p \"$3\"", "bash", homes.oldHome + "/upgrade/upgrade", homes.tool(), homes.oldHome},
    };
    for (const auto &command : commands) {
        std::string out;
        ASSERT_EQ(run(elsewhere, command, &out), 0) << command[0] << "\n" << out;
        EXPECT_NE(out.find(upgradingLine(homes)), std::string::npos) << out;
        EXPECT_NE(out.find("Upgrade successful\n"), std::string::npos) << out;
    }
    EXPECT_EQ(version(), "26\n");
    // A copy outside an upgrade/ folder has no home to upgrade into.
    ASSERT_EQ(run(elsewhere, {"install", "-m", "755", homes.tool(), elsewhere.file("upgrade")}), 0);
    std::string out;
    EXPECT_EQ(run(elsewhere, {elsewhere.file("upgrade"), "-p", homes.oldHome}, &out), 1) << out;
    EXPECT_EQ(out, "AssertException: Cannot compute the corvan home directory\n");
}

// The script is called with the database's protocol and both homes; what it writes on either stream
// is shown whole, a megabyte on each without a stall.
TEST_F(UpgradeTool, ScriptOutputAndStatus) {
    homes.setScript("#!/bin/sh\n"
                    "echo \"arguments: $*\"\n"
                    "head -c 1048576 /dev/zero | tr '\\0' o\n"
                    "head -c 1048576 /dev/zero | tr '\\0' x >&2\n"
                    "echo; echo 'script end'\n"
                    "cp \"$4/db/corvan.db\" \"$6/db/corvan.db\"\n");
    std::string out;
    ASSERT_EQ(homes.upgrade(&out), 0) << out.substr(0, 2000);
    std::string arguments = "arguments: -t sqlite -o " + homes.oldHome + " -n " + homes.newHome + "\n";
    size_t at = out.find(arguments);
    ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
    // The whole of each stream, each in the order the script wrote it. The two come through pipes of
    // their own, so where one stream's last piece falls among the other's is not fixed.
    at += arguments.size();
    std::string rest = out.substr(at, 2 * 1048576 + 12), written, errors;
    for (char c : rest)
        (c == 'x' ? errors : written) += c;
    EXPECT_EQ(written, std::string(1048576, 'o') + "\nscript end\n");
    EXPECT_EQ(errors, std::string(1048576, 'x'));
    EXPECT_NE(out.find("Upgrade successful\n"), std::string::npos);

    // A script that fails ends the upgrade before the database.
    homes.setScript("#!/bin/sh\necho 'copying failed' >&2\nexit 3\n");
    EXPECT_EQ(homes.upgrade(&out), 1) << out;
    expectInOrder(out, {"copying failed\n", "AssertException: The upgrade script failed. Please investigate any errors in the console\n"});
    EXPECT_EQ(out.find("Upgrading schema version"), std::string::npos) << out;
}

// The release's data.sh: a failure ends with a line saying what failed and a non-zero status.
TEST_F(UpgradeTool, DataScriptFailureIsClear) {
    // the new home's configuration cannot take the old one's server.xml
    ASSERT_EQ(remove((homes.newHome + "/conf/server.xml").c_str()), 0);
    ASSERT_EQ(mkdir((homes.newHome + "/conf/server.xml").c_str(), 0755), 0);
    std::string out;
    EXPECT_EQ(homes.upgrade(&out), 1) << out;
    expectInOrder(out, {"data.sh: ", " -- the data copy failed\n",
                        "AssertException: The upgrade script failed. Please investigate any errors in the console\n"});

    // Without the old database the script says so.
    ASSERT_EQ(rmdir((homes.newHome + "/conf/server.xml").c_str()), 0);
    ASSERT_EQ(remove((homes.oldHome + "/db/corvan.db").c_str()), 0);
    EXPECT_EQ(homes.upgrade(&out), 1) << out;
    EXPECT_NE(out.find("data.sh: the SQLite database '" + homes.oldHome + "/db/corvan.db' does not exist -- the data copy failed\n"),
              std::string::npos)
        << out;
}

// A SQLite realm naming an existing file by its absolute path is patched where it is, as the new
// installation's realm will use it.
TEST_F(UpgradeTool, AbsoluteSqliteFilePatchedInPlace) {
    std::string file = homes.oldDir.file("elsewhere.db");
    ASSERT_EQ(rename((homes.oldHome + "/db/corvan.db").c_str(), file.c_str()), 0);
    writeFile(homes.oldHome + "/conf/server.xml",
              replaced(homes.oldServerXml, "<Realm url=\"sqlite:///db/corvan.db\"/>", "<Realm url=\"sqlite://" + file + "\"/>"));
    std::string out;
    ASSERT_EQ(homes.upgrade(&out), 0) << out;
    EXPECT_NE(out.find("Patching the SQLite database '" + file + "'\n"), std::string::npos) << out;
    EXPECT_EQ(rows("sqlite://" + file, "SELECT schemaversion FROM corvan", 1), "26\n");
    EXPECT_EQ(access((homes.newHome + "/db/corvan.db").c_str(), F_OK), -1);
}

} // namespace
} // namespace corvan::test
