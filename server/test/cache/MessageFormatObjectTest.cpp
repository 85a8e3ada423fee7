// Message formats on each dialect: the shipped rows loaded as stored (absent kept apart from empty),
// the sender's "$HOST" expanded when used and kept as written through an update and a restart, an
// administration update written at once, changes made in memory written back at shut-down, and an
// update without a connection that still gives the format back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "../../../vrel/test/support/Raises.hpp"
#include "../support/EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "db/Sequence.hpp"
#include "cache/messageformat/MessageFormatObject.hpp"
#include "marlo/SQLException.hpp"
#include "net/Socket.hpp"

using namespace corvan;

namespace {

/** The seed rows of messageformat as the shipped schema inserts them. */
std::vector<std::string> seedStatements(const std::string &dialect) {
    // Reads the dialect's shipped schema file whole; a missing file gives no statements, which
    // SetUp's count check then catches.
    std::ifstream file(std::string(TEST_SOURCE_DIR) + "/../../../home/db/" + dialect + ".sql");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> statements;
    // Each match is cut from "INSERT INTO messageformat " through the ')' before ");\n", so the
    // semicolon is left off.
    for (size_t at = 0; (at = text.find("INSERT INTO messageformat ", at)) != std::string::npos;) {
        size_t end = text.find(");\n", at);
        statements.push_back(text.substr(at, end + 1 - at));
        // Searching again from the statement's end means the next find starts after the statement
        // just taken.
        at = end;
    }
    return statements;
}

std::string localhost() {
    char host[256];
    // Gives an empty string when the host name cannot be read, which the host test rejects up
    // front.
    return vrel::Socket::localhost(host, sizeof(host)) ? host : "";
}

class MessageFormatObjectTest : public test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        // A skipped dialect has no database to seed, so setup stops here.
        if (IsSkipped())
            return;
        Sequence::init(*pool_); // the names' load reads the mark
        std::vector<std::string> seeds = seedStatements(dialect_);
        // The cases below depend on the shipped formats being exactly ids 1, 2 and 3.
        ASSERT_EQ(seeds.size(), 3u);
        for (const std::string &sql : seeds)
            db_.execute("%s", sql.c_str());
    }
    void TearDown() override {
        // Freeing the manager is the shut-down that writes changed formats back, so it runs before
        // the base fixture's own teardown.
        if (manager_)
            CacheManager::free(manager_);
        EngineDatabaseTest::TearDown();
    }

    void start() { manager_ = std::make_unique<CacheManager>(*pool_, nullptr); }
    // Freeing first makes the shut-down write-back happen, and the fresh manager then loads what
    // was stored.
    void restart() {
        CacheManager::free(manager_);
        start();
    }

    /** The column of the row as text, "NULL" for NULL. */
    std::string column(long long id, const char *name) {
        marlo::ResultSet &r = db_.executeQuery("SELECT %s FROM messageformat WHERE id=%lld;", name, id);
        if (!r.next())
            return "no row";
        return r.isnull(1) ? "NULL" : r.getString(1);
    }

    std::unique_ptr<CacheManager> manager_;
};

TEST_P(MessageFormatObjectTest, ShippedRowsLoadAsStored) {
    // Gives row 2 one NULL column and one empty column, so the load can be checked to keep the two
    // apart.
    db_.execute("UPDATE messageformat SET txtfooter=NULL, htmlheader='' WHERE id=2;");
    // Row 77 sets only a few columns; its other columns stay NULL, and isdefault 5 is expected to
    // load as true.
    db_.execute("INSERT INTO messageformat (id, description, contenttype, isdefault) VALUES (77, 'unused', 3, 5);");
    start();
    // The 3 seeded rows plus row 77 make 4 cached formats.
    EXPECT_EQ(manager_->size(CacheSlot_MessageFormat), 4u);
    struct Case {
        long long id;
        const char *description;
        const char *subjectsingle;
        int contenttype;
        bool isdefault;
    } cases[] = {
        {1, "Alert message", "$HOST: $SERVICE $EVENT", 1, true},
        {2, "Test message", "Corvan test message", 1, false},
        {3, "Too many events notice", "Corvan: too many events", 1, false},
        {77, "unused", nullptr, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        MessageFormatObject *MF = MessageFormatObject::getForRead(c.id);
        ASSERT_NE(MF, nullptr);
        EXPECT_EQ(MF->kind, CacheSlot_MessageFormat);
        EXPECT_EQ(MF->description.value_or("NULL"), c.description);
        EXPECT_EQ(MF->subjectsingle.value_or("NULL"), c.subjectsingle ? c.subjectsingle : "NULL");
        EXPECT_EQ(MF->contenttype, c.contenttype);
        EXPECT_EQ(MF->isdefault, c.isdefault);
        // Giving a format back clears the caller's pointer.
        MessageFormatObject::returnMessageFormat(&MF);
        EXPECT_EQ(MF, nullptr);
    }
    MessageFormatObject *MF = MessageFormatObject::getForRead(2);
    EXPECT_FALSE(MF->txtfooter) << "NULL stays absent";
    EXPECT_EQ(MF->htmlheader, std::optional<std::string>("")) << "empty stays empty";
    EXPECT_NE(MF->txtbody->find("alerts can reach you.\n"), std::string::npos);
    MessageFormatObject::returnMessageFormat(&MF);
    // No row has id 4, so no format is found and nothing is borrowed.
    EXPECT_EQ(MessageFormatObject::getForRead(4), nullptr);

    int visited = 0;
    // The visitor is called once per cached format: 4.
    MessageFormatObject::mapRead([&visited](MessageFormatObject &) { visited++; });
    EXPECT_EQ(visited, 4);

    restart(); // written back as loaded: NULL and empty apart, the unused row too
    EXPECT_EQ(column(2, "txtfooter"), "NULL");
    EXPECT_EQ(column(2, "htmlheader"), "");
    EXPECT_EQ(column(77, "description"), "unused");
    EXPECT_EQ(column(77, "subjectmulti"), "NULL");
    // Row 77 was inserted with isdefault 5, but it loaded as true, so the write-back stores 1.
    EXPECT_EQ(number("SELECT isdefault FROM messageformat WHERE id=77;"), 1);
}

TEST_P(MessageFormatObjectTest, HostInTheSenderIsExpandedWhenUsedAndSurvivesRestarts) {
    const std::string host = localhost();
    // Without a host name, the expanded expectations would contain nothing to compare.
    ASSERT_FALSE(host.empty());
    // Every "$HOST" is replaced, both of them in the second case, while "$HOS" is not a
    // placeholder and passes through.
    struct Case {
        const char *stored;
        std::string used;
    } cases[] = {
        {"corvan@$HOST", "corvan@" + host},
        {"$HOST.alerts@$HOST", host + ".alerts@" + host},
        {"alerts@example.org", "alerts@example.org"},
        {"$HOS@example.org", "$HOS@example.org"},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        MessageFormatObject *MF = MessageFormatObject::getForWrite(1);
        // Only the raw field is set, and senderAddress() expands it each time it is called.
        MF->senderaddress = c.stored;
        EXPECT_EQ(MF->senderAddress(), c.used) << "an edited address works before any restart";
        MessageFormatObject::update(&MF);
        // The update stores the placeholder, not the expansion.
        EXPECT_EQ(column(1, "senderaddress"), c.stored);
        restart();
        MF = MessageFormatObject::getForRead(1);
        EXPECT_EQ(MF->senderaddress, std::optional<std::string>(c.stored)) << "kept as written";
        EXPECT_EQ(MF->senderAddress(), c.used);
        MessageFormatObject::returnMessageFormat(&MF);
        // The second restart checks the shut-down write-back of an unchanged format that was
        // loaded with the placeholder.
        restart();
        EXPECT_EQ(column(1, "senderaddress"), c.stored) << "the write-back at shut-down keeps the placeholder";
    }
    MessageFormatObject *MF = MessageFormatObject::getForWrite(3);
    MF->senderaddress.reset();
    // An absent sender gives an empty address, and the format is given back without an update.
    EXPECT_EQ(MF->senderAddress(), "");
    MessageFormatObject::returnMessageFormat(&MF);
}

TEST_P(MessageFormatObjectTest, UpdateWritesAtOnceAndShutDownWritesWhatChangedInMemory) {
    start();
    MessageFormatObject *MF = MessageFormatObject::getForWrite(2);
    // Quotes, a semicolon and SQL text must come back verbatim from the column.
    MF->sendername = "Ops' \"desk\"; DROP TABLE messageformat; --";
    // Non-ASCII UTF-8 bytes must be stored and read back unchanged.
    MF->subjectsingle = "Test \xc3\xa9t\xc3\xa9";
    // Resetting the optional field makes the update store NULL.
    MF->txtbody.reset();
    MF->contenttype = 2;
    MF->isdefault = true;
    MessageFormatObject::update(&MF);
    EXPECT_EQ(MF, nullptr);
    EXPECT_EQ(column(2, "sendername"), "Ops' \"desk\"; DROP TABLE messageformat; --");
    EXPECT_EQ(column(2, "subjectsingle"), "Test \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(column(2, "txtbody"), "NULL");
    EXPECT_EQ(number("SELECT contenttype FROM messageformat WHERE id=2;"), 2);
    EXPECT_EQ(number("SELECT isdefault FROM messageformat WHERE id=2;"), 1);
    // Row 1 keeps its shipped sender name, so the update touched only row 2.
    EXPECT_EQ(column(1, "sendername"), "Corvan") << "only its own row";

    // Changed in memory and given back without an update: the shut-down writes it.
    MessageFormatObject::mapWrite([](MessageFormatObject &F) {
        // Only format 3 is changed, and it is not written with an update.
        if (F.id == 3)
            F.htmlfooter = "</body></html><!-- 3 -->";
    });
    // Before the restart the row still holds its shipped footer.
    EXPECT_EQ(column(3, "htmlfooter"), "</body></html>");
    restart();
    // The shut-down wrote the in-memory change.
    EXPECT_EQ(column(3, "htmlfooter"), "</body></html><!-- 3 -->");
    MF = MessageFormatObject::getForRead(2);
    EXPECT_EQ(MF->sendername.value_or(""), "Ops' \"desk\"; DROP TABLE messageformat; --");
    EXPECT_FALSE(MF->txtbody);
    EXPECT_EQ(MF->contenttype, 2);
    MessageFormatObject::returnMessageFormat(&MF);
}

TEST_P(MessageFormatObjectTest, UpdateWithoutConnectionGivesTheFormatBack) {
    start();
    std::vector<marlo::Connection> taken;
    // Borrows connections until the pool returns an empty one, leaving none for the update.
    for (marlo::Connection c; (c = pool_->getConnection());)
        taken.push_back(std::move(c));
    MessageFormatObject *MF = MessageFormatObject::getForWrite(1);
    MF->description = "not stored";
    // The update fails with this SQLException when it cannot get a connection.
    EXPECT_TRUE(raises<marlo::SQLException>([&MF] { MessageFormatObject::update(&MF); },
                                            "Cannot update message format -- Connection not available"));
    // Even though the update threw, the format was given back and the pointer cleared.
    EXPECT_EQ(MF, nullptr);
    // Given back: another thread can borrow it for writing.
    auto other = std::async(std::launch::async, [] {
        MessageFormatObject *F = MessageFormatObject::getForWrite(1);
        bool found = F != nullptr;
        if (F)
            MessageFormatObject::returnMessageFormat(&F);
        return found;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the borrow was kept";
    EXPECT_TRUE(other.get());
    // Gives the borrowed connections back to the pool.
    taken.clear();
    // The failed update left the stored description as shipped.
    EXPECT_EQ(column(1, "description"), "Alert message");
}

// Runs each test of the fixture on every dialect.
CORVAN_DIALECTS(MessageFormatObjectTest);

} // namespace
