// The indexes that a database made before them gets when the server starts, on each dialect: a table
// as an older schema made it (the events' date indexed alone) gains the index of the events list's
// page and loses the one it replaces, keeps its rows, and a second start changes nothing; a database
// of the shipped schema is left as it is.
#include <gtest/gtest.h>

#include <string>

#include "../support/EngineDatabase.hpp"
#include "db/Indexes.hpp"

namespace {

class IndexesTest : public corvan::test::EngineDatabaseTest {
protected:
    /** The index's columns in order, comma-separated; "" when the table has no such index. */
    std::string columns(const char *index) {
        const char *sql =
            dialect_ == "sqlite" ? "SELECT name FROM pragma_index_info('%s') ORDER BY seqno;"
            : dialect_ == "postgresql"
                ? "SELECT a.attname FROM pg_index i JOIN pg_class c ON c.oid=i.indexrelid JOIN pg_attribute a ON "
                  "a.attrelid=i.indrelid AND a.attnum=ANY(i.indkey) WHERE c.relname='%s' AND "
                  "c.relnamespace=ANY(SELECT oid FROM pg_namespace WHERE nspname=ANY(current_schemas(false))) ORDER BY "
                  "array_position(i.indkey::int2[], a.attnum);"
                : "SELECT column_name FROM information_schema.statistics WHERE table_schema=DATABASE() AND "
                  "table_name='event' AND index_name='%s' ORDER BY seq_in_index;";
        std::string out;
        marlo::ResultSet &r = db_.executeQuery(sql, index);
        while (r.next())
            out += (out.empty() ? "" : ",") + std::string(r.getString(1));
        return out;
    }
    void add() { corvan::Indexes::addMissing(*pool_); }
    void makeOlder() {
        db_.execute(dialect_ == "mysql" ? "DROP INDEX event_collected ON event;" : "DROP INDEX event_collected;");
        db_.execute("CREATE INDEX event_collectedsec ON event (collectedsec);");
    }
};

TEST_P(IndexesTest, OlderDatabaseGetsTheEventsPageIndex) {
    makeOlder();
    for (int i = 1; i <= 3; i++)
        db_.execute("INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, "
                    "event, state, action, message, active, hasnotice) VALUES (%d, 1, 0, %d, 0, 1, 5, 1, 0, 1, 'm', 1, 0);",
                    i, 1000 + i);
    ASSERT_EQ(columns("event_collected"), "");
    ASSERT_EQ(columns("event_collectedsec"), "collectedsec");
    // Twice: the second start finds it there.
    for (int start = 1; start <= 2; start++) {
        add();
        EXPECT_EQ(columns("event_collected"), "collectedsec,collectedusec,id") << "start " << start;
        EXPECT_EQ(columns("event_collectedsec"), "") << "start " << start;
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM event;"), 3);
    EXPECT_EQ(number("SELECT id FROM event ORDER BY collectedsec DESC, collectedusec DESC, id DESC LIMIT 1;"), 3);
}

TEST_P(IndexesTest, ShippedSchemaIsLeftAsItIs) {
    std::string before = columns("event_collected");
    ASSERT_EQ(before, "collectedsec,collectedusec,id");
    add();
    EXPECT_EQ(columns("event_collected"), before);
    EXPECT_EQ(columns("event_collectedsec"), "");
}

// The map's distinct platform names and machines, and service names and types: a database made before
// their indexes gains them; MySQL, which indexes a TEXT column only by a prefix, gets none on the host's.
TEST_P(IndexesTest, OlderDatabaseGetsTheMapIndexes) {
    const struct {
        const char *index, *table, *columns;
        bool onMySQL;
    } indexes[] = {{"host_platformname", "host", "platformname", false},
                   {"host_platformmachine", "host", "platformmachine", false},
                   {"service_nameid_type", "service", "nameid,type", true}};
    bool mysql = dialect_ == "mysql";
    auto columnsOf = [&](const char *index, const char *table) {
        if (!mysql)
            return columns(index);
        std::string out;
        marlo::ResultSet &r = db_.executeQuery("SELECT column_name FROM information_schema.statistics WHERE "
                                               "table_schema=DATABASE() AND table_name='%s' AND index_name='%s' "
                                               "ORDER BY seq_in_index;",
                                               table, index);
        while (r.next())
            out += (out.empty() ? "" : ",") + std::string(r.getString(1));
        return out;
    };
    for (const auto &index : indexes)
        if (!mysql || index.onMySQL) {
            if (mysql)
                db_.execute("DROP INDEX %s ON %s;", index.index, index.table);
            else
                db_.execute("DROP INDEX %s;", index.index);
            ASSERT_EQ(columnsOf(index.index, index.table), "") << index.index;
        }
    db_.execute("INSERT INTO host (id, nameid, vigilid, status, platformname, platformmachine) VALUES "
                "(1, 1, 'a', 0, 'Linux', 'amd64'), (2, 2, 'b', 0, 'FreeBSD', NULL);");
    for (int start = 1; start <= 2; start++) {
        add();
        for (const auto &index : indexes)
            EXPECT_EQ(columnsOf(index.index, index.table), !mysql || index.onMySQL ? index.columns : "")
                << index.index << ", start " << start;
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM host WHERE platformmachine IS NOT NULL;"), 1);
}

CORVAN_DIALECTS(IndexesTest);

} // namespace
