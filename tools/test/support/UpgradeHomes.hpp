#pragma once
// An old installation and a new release's home, as an operator meets them: the new home holds the
// built upgrade tool as upgrade/upgrade, the release's data.sh and the schema files of a fixture release
// tree (tools/test/upgrade/releases/<name>); the old one holds conf/server.xml with its realm, logs/,
// users' pictures and, on SQLite, db/corvan.db. Both paths hold a blank and a quote, as data.sh must
// take any path. The old database is made from fixture SQL at schema version 24: a SQLite file, or a
// database of its own on the PostgreSQL or MariaDB server that scripts/with-db-servers.sh started.
// Needs CORVAN_UPGRADE and CORVAN_SOURCE_DIR.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../../../marlo/test/db/TestDatabase.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "support/CorvanHome.hpp"

namespace corvan::test {

inline std::string upgradeFixture(const std::string &path) { return source("tools/test/upgrade/" + path); }

/** The statements of a fixture SQL file: comment lines left out, split at ";" ending a line. */
inline std::vector<std::string> sqlStatements(const std::string &file) {
    std::string text, line;
    std::istringstream in(readFile(file));
    while (std::getline(in, line))
        if (line.rfind("--", 0) != 0)
            text += line + "\n";
    std::vector<std::string> statements;
    for (size_t start = 0, end; (end = text.find(";\n", start)) != std::string::npos; start = end + 2)
        statements.push_back(text.substr(start, end - start));
    return statements;
}

/** The rows of a query, each as its columns joined by '|', one a line. */
inline std::string rows(const std::string &url, const std::string &sql, int columns) {
    marlo::ConnectionPool pool(url);
    pool.setInitialConnections(1);
    pool.start();
    marlo::Connection connection = pool.getConnectionOrException();
    marlo::ResultSet &result = connection.executeQuery("%s", sql.c_str());
    std::string text;
    while (result.next()) {
        for (int i = 1; i <= columns; i++) {
            const char *value = result.getString(i);
            text += (i > 1 ? "|" : "") + std::string(value ? value : "NULL");
        }
        text += "\n";
    }
    return text;
}

/** The tables' columns, indexes and foreign keys as the database's own catalog describes them. */
inline std::string catalog(const std::string &dialect, const std::string &url) {
    if (dialect == "sqlite")
        return rows(url,
                    "SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_master m "
                    "JOIN pragma_table_info(m.name) p WHERE m.type='table' ORDER BY 1, 2",
                    7) +
               rows(url,
                    "SELECT m.name, l.name, l.\"unique\", i.seqno, i.name FROM sqlite_master m JOIN pragma_index_list(m.name) l "
                    "JOIN pragma_index_info(l.name) i WHERE m.type='table' ORDER BY 1, 2, 4",
                    5) +
               rows(url,
                    "SELECT m.name, f.id, f.seq, f.\"table\", f.\"from\", f.\"to\" FROM sqlite_master m "
                    "JOIN pragma_foreign_key_list(m.name) f WHERE m.type='table' ORDER BY 1, 2, 3",
                    6);
    if (dialect == "postgresql")
        return rows(url,
                    "SELECT table_name, ordinal_position, column_name, data_type, character_maximum_length, is_nullable, "
                    "column_default FROM information_schema.columns WHERE table_schema=current_schema() ORDER BY 1, 2",
                    7) +
               rows(url, "SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname=current_schema() ORDER BY 1, 2",
                    3) +
               rows(url,
                    "SELECT c.table_name, c.constraint_name, k.column_name, u.table_name, u.column_name "
                    "FROM information_schema.table_constraints c "
                    "JOIN information_schema.key_column_usage k ON k.constraint_name=c.constraint_name AND k.constraint_schema=c.constraint_schema "
                    "JOIN information_schema.constraint_column_usage u ON u.constraint_name=c.constraint_name AND u.constraint_schema=c.constraint_schema "
                    "WHERE c.constraint_type='FOREIGN KEY' AND c.table_schema=current_schema() ORDER BY 1, 2, 3",
                    5);
    return rows(url,
                "SELECT TABLE_NAME, ORDINAL_POSITION, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT "
                "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() ORDER BY 1, 2",
                6) +
           rows(url,
                "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME FROM information_schema.STATISTICS "
                "WHERE TABLE_SCHEMA=DATABASE() ORDER BY 1, 2, 4",
                5) +
           rows(url,
                "SELECT TABLE_NAME, CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME "
                "FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA=DATABASE() AND REFERENCED_TABLE_NAME IS NOT NULL "
                "ORDER BY 1, 2, 3",
                5);
}

/** A database of the dialect made from a fixture SQL file: a SQLite file in dir, or one of its own on a server. */
class FixtureDatabase {
public:
    FixtureDatabase(const std::string &dialect, const std::string &sqliteFile, const std::string &name, const std::string &sql) {
        if (dialect == "sqlite") {
            url = "sqlite://" + sqliteFile;
            std::string out;
            int rc = vrel::test::run({"sh", "-c", "sqlite3 -bail \"$1\" <\"$2\"", "sh", sqliteFile, sql}, sqliteFile + ".out", &out);
            EXPECT_EQ(rc, 0) << out;
        } else {
            server_ = std::make_unique<marlo::test::ServerDatabase>(marlo::test::serverUrlOf(dialect),
                                                                    name + "_" + std::to_string(getpid()));
            url = server_->url;
            marlo::ConnectionPool pool(url);
            pool.setInitialConnections(1);
            pool.start();
            marlo::Connection connection = pool.getConnectionOrException();
            for (const std::string &statement : sqlStatements(sql))
                connection.execute("%s", statement.c_str());
        }
    }
    /** The first column of the query's rows, one a line. */
    std::string column(const std::string &sql) const { return rows(url, sql, 1); }
    std::string url;

private:
    std::unique_ptr<marlo::test::ServerDatabase> server_;
};

class UpgradeHomes {
public:
    /** The new home of the release tree's name and an old home whose realm is url ("" for its db/corvan.db). */
    explicit UpgradeHomes(const std::string &release, const std::string &url = "") {
        oldHome = oldDir.file("corvan 4.2 'old'");
        newHome = newDir.file("corvan 4.3.4 \"new\"");
        for (const std::string &home : {oldHome, newHome})
            for (const char *d : {"", "/conf", "/logs", "/db", "/docroot"})
                mkdir((home + d).c_str(), 0755);
        mkdir((oldHome + "/docroot/uploads").c_str(), 0755);
        for (const char *d : {"/upgrade", "/upgrade/script", "/upgrade/schema"})
            mkdir((newHome + d).c_str(), 0755);
        // The release's own configuration, which the old one replaces.
        writeFile(newHome + "/conf/server.xml", readFile(source("home/conf/server.xml")));
        writeFile(newHome + "/conf/web.xml", readFile(source("home/conf/web.xml")));
        std::string xml = readFile(source("home/conf/server.xml"));
        if (!url.empty())
            xml = replaced(xml, "<Realm url=\"sqlite:///db/corvan.db\"/>", "<Realm url=\"" + url + "\"/>");
        oldServerXml = replaced(xml, "port=\"8080\"", "port=\"8181\"");
        writeFile(oldHome + "/conf/server.xml", oldServerXml);
        writeFile(oldHome + "/conf/web.xml", readFile(source("home/conf/web.xml")));
        writeFile(oldHome + "/docroot/uploads/admin.png", picture);
        install(CORVAN_UPGRADE, tool(), "755");
        install(source("home/upgrade/script/data.sh"), script(), "755");
        setRelease(release);
    }

    /** The schema files of a fixture release tree in place of those there. */
    void setRelease(const std::string &release) const {
        for (const char *version : {"25", "26"}) {
            std::string from = upgradeFixture("releases/" + release + "/upgrade/schema/" + version + ".xml");
            std::string to = newHome + "/upgrade/schema/" + version + ".xml";
            remove(to.c_str());
            if (access(from.c_str(), F_OK) == 0)
                writeFile(to, readFile(from));
        }
    }
    /** A data.sh of the test's own in place of the release's. */
    void setScript(const std::string &text) const {
        writeFile(script(), text);
        chmod(script().c_str(), 0755);
    }

    std::string tool() const { return newHome + "/upgrade/upgrade"; }
    std::string script() const { return newHome + "/upgrade/script/data.sh"; }

    /** The installed tool run to its end: its exit status, standard output and error together in *output. */
    int upgrade(const std::vector<std::string> &args, std::string *output = nullptr) const {
        std::vector<std::string> argv = {tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(newDir, argv, output);
    }
    int upgrade(std::string *output = nullptr) const { return upgrade({"-p", oldHome}, output); }

    void install(const std::string &from, const std::string &to, const char *mode) const {
        std::string out;
        int rc = run(newDir, {"install", "-m", mode, from, to}, &out);
        ASSERT_EQ(rc, 0) << out;
    }

    TempDir oldDir, newDir;
    std::string oldHome, newHome, oldServerXml;
    const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');
};

// The tool's own lines of a run.
inline std::string upgradingLine(const UpgradeHomes &h) { return "Upgrading Corvan from " + h.oldHome + " to " + h.newHome + " ...\n"; }
inline const char *const WarningLine =
    "***WARNING*** please wait and DO NOT INTERRUPT the process (the upgrade can take some time if your database is large)\n";

/** Fails unless each line is in the output, each after the one before. */
inline void expectInOrder(const std::string &output, const std::vector<std::string> &lines) {
    size_t at = 0;
    for (const std::string &line : lines) {
        size_t found = output.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << output;
        at = found + line.size();
    }
}

} // namespace corvan::test
