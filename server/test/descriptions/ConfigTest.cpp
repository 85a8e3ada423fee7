// The description tables: lookups by exact id, by status mask in row order, the word tables at and
// beyond their ends, the action words and the agent version check.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../../../vrel/test/support/Raises.hpp"
#include "descriptions/Codes.hpp"
#include "descriptions/Config.hpp"
#include "exceptions/Exception.hpp"

using namespace corvan;

namespace {

std::string text(const char *s) { return s ? s : "(none)"; }

} // namespace

// The event table has 32 rows: 30 single-bit kinds, plus row 0 ("No event") and 0x7FFFFFFF ("All
// events"), which must be the last row. Each single-bit row must also name at least one service
// type in its mask.
TEST(ConfigTest, EventTableHoldsOneRowPerBitAndTheTwoSpecialRows) {
    auto events = Config::events();
    ASSERT_EQ(events.size(), 32u);
    std::set<int> bits;
    for (const auto &row : events) {
        if (row.id == 0 || row.id == 0x7FFFFFFF)
            continue;
        // x & (x - 1) clears the lowest set bit, so a zero result means exactly one bit is set.
        // For example, 0x20 & 0x1F == 0, but 0x3 & 0x2 == 0x2. Id 0 would also pass this check,
        // which is why it is skipped above.
        EXPECT_EQ(row.id & (row.id - 1), 0) << row.name << " is not one bit";
        EXPECT_TRUE(bits.insert(row.id).second) << row.name << " repeats a bit";
        EXPECT_NE(row.serviceMask, 0) << row.name;
        // Bit n of a service mask is service type n. Types run from 0 (Filesystem) to 8 (Net), so
        // only the low nine bits (0x1FF) may be set.
        EXPECT_EQ(row.serviceMask & ~0x1FF, 0) << row.name << " names a service type beyond Net";
    }
    // 32 rows minus the 2 special ones leaves 30. Since the set only grows on a new bit, a size of
    // 30 also shows that no bit repeats.
    EXPECT_EQ(bits.size(), 30u);
    EXPECT_EQ(events.back().id, 0x7FFFFFFF);
}

// Lookup goes by exact id, never by bit overlap. The state picks the word: -1 gives the event's
// own name, 1 the failed word, 0 the recovery word, and 2 the changed word. Any other state, or an
// id with no row (such as 0x3 or 0x40000000), gives null.
TEST(ConfigTest, EventDescriptionsByIdAndState) {
    struct Case {
        int id, state;
        const char *expected;
    } cases[] = {
        {0x100000, 1, "Heartbeat failed"},
        {0x100000, 0, "Heartbeat recovery"},
        {0x100000, 2, "Heartbeat changed"},
        {0x100000, -1, "Vigil heartbeat"},
        {0x100000, 3, nullptr},
        {0x100000, -2, nullptr},
        {0, -1, "No event"},
        {0x3, -1, nullptr}, // two bits: no row has that id exactly
        {0x8000, 2, "Content match"},
        {0x400, 1, "Invalid type"},
        {0x200, 0, "Exists"},
        {0x7FFFFFFF, 1, "All events"},
        {0x40000000, -1, nullptr},
    };
    // Both sides go through text(), so a null result compares equal to a null expectation.
    for (const Case &c : cases)
        EXPECT_EQ(text(Config::getDescriptionEvent(c.id, c.state)), text(c.expected)) << std::hex << c.id << " " << c.state;
}

// The mask comes from the row with exactly this id. An id without a row gives 0. The "All events"
// row gives every bit, which as an int is -1.
TEST(ConfigTest, EventServiceMap) {
    struct Case {
        int id, mask;
    } cases[] = {{0x20000, 0x1FF}, {0x20, 0x18}, {0x800, 0x18F}, {0x2, 0x29}, {0, 0},
                 {0x7FFFFFFF, static_cast<int>(0xFFFFFFFF)}, {0x3, 0}, {0x40000000, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(Config::getEventServiceMap(c.id), c.mask) << std::hex << c.id;
}

// status is a bit set, but the lookup walks the rows in table order and takes the first row whose
// bit is in status, not the lowest bit. Trace for 0x4000020 on type 3: the ByteIn row comes before
// the Connection row, so ByteIn wins. The hint only switches to the "changed" word when it shares
// that chosen row's bit. A status of 0 gives a per-type state word, and a type beyond Net gives
// null.
TEST(ConfigTest, ServiceStatusTakesTheFirstRowInTableOrder) {
    struct Case {
        int type, status, hint;
        const char *expected;
    } cases[] = {
        {2, 0x21, 0, "Checksum failed"},     // Checksum (0x1) comes before Connection (0x20) in the table
        {2, 0x21, 0x1, "Checksum changed"},  // the hint shares the chosen row's bit
        {2, 0x21, 0x20, "Checksum failed"},  // a hint on another row does not count
        {3, 0x4000020, 0, "Download bytes exceeded"}, // ByteIn precedes Connection though its bit is higher
        {3, 0x20000 | 0x1, 0, "Action done"},
        {4, static_cast<int>(0x80000000), 0, "Unknown"},
        {4, 0x40000000, 0, "All events"}, // a bit no event has is matched by the "All events" row
        {3, 0, 0, "Running"},
        {4, 0, 0x20, "Online with all services"},
        {9, 0, 0, nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text(Config::getDescriptionServiceStatus(c.type, c.status, c.hint)), text(c.expected))
            << c.type << " " << std::hex << c.status << " " << c.hint;
}

// Each word table answers null for an index past either end instead of raising. The permission
// table is sparse: 1, 2 and 4 have words, while 0 and 3 give null.
TEST(ConfigTest, WordTablesAtAndBeyondTheirEnds) {
    struct Case {
        // The pointer type is noexcept, so every lookup listed below must itself be declared
        // noexcept to fit in this field.
        const char *(*word)(int) noexcept;
        int index;
        const char *expected;
    } cases[] = {
        {Config::getDescriptionService, 0, "Filesystem"},
        {Config::getDescriptionService, 8, "Net"},
        {Config::getDescriptionService, 9, nullptr},
        {Config::getDescriptionService, -1, nullptr},
        {Config::getDescriptionServiceState, 4, "Online with all services"},
        {Config::getDescriptionServiceState, 7, "Status ok"},
        {Config::getDescriptionServiceState, 8, "OK"},
        {Config::getDescriptionEventState, 0, "Succeeded"},
        {Config::getDescriptionEventState, 4, "Initializing"},
        {Config::getDescriptionEventState, 5, nullptr},
        {Config::getDescriptionHostStatus, 2, "Ignored"},
        {Config::getDescriptionHostStatus, 3, nullptr},
        {Config::getDescriptionPermission, 1, "Collector access"},
        {Config::getDescriptionPermission, 2, "View"},
        {Config::getDescriptionPermission, 3, nullptr},
        {Config::getDescriptionPermission, 4, "Service Actions"},
        {Config::getDescriptionPermission, 0, nullptr},
        {Config::getDescriptionAction, 0, "Ignored"},
        {Config::getDescriptionAction, 7, "Monitor"},
        {Config::getDescriptionAction, 8, nullptr},
        {Config::getDescriptionActionSelector, 4, "Execute Program"},
        {Config::getDescriptionActionSelector, 5, "Execute Service"},
        {Config::getDescriptionActionSelector, 6, nullptr},
        {Config::getDescriptionOperator, 0, "any"},
        {Config::getDescriptionOperator, 1, "none"},
        {Config::getDescriptionOperator, 2, nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text(c.word(c.index)), text(c.expected)) << c.index << " expecting " << text(c.expected);
}

// Unlike the word tables, the range lookup asserts its index. Both 13 (one past Range_Last, which
// is 12 here) and -1 raise AssertException, and the message is the checked condition's text.
TEST(ConfigTest, RangeWordsAndTheRangeAssertion) {
    EXPECT_STREQ(Config::getDescriptionRange(0), "today");
    EXPECT_STREQ(Config::getDescriptionRange(6), "3 months");
    EXPECT_STREQ(Config::getDescriptionRange(12), "none");
    for (int bad : {13, -1})
        EXPECT_TRUE(raises<vrel::AssertException>([&] { Config::getDescriptionRange(bad); },
                                                  "type >= 0 && type <= Range_Last"));
}

// Matching ignores case but must cover the whole word: "restart " with a trailing space does not
// match. An unknown, empty or null word gives 0, the same id as Action_Ignored, so the result
// alone cannot tell "ignored" from a word that failed to parse.
TEST(ConfigTest, ActionWordsWithoutRegardToCase) {
    struct Case {
        const char *word;
        int id;
    } cases[] = {{"ignored", 0}, {"alert", 1}, {"ReStArT", 2}, {"STOP", 3}, {"exec", 4}, {"unmonitor", 5},
                 {"start", 6}, {"Monitor", 7}, {"reload", 0}, {"", 0}, {nullptr, 0}, {"restart ", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(Config::getIdAction(c.word), c.id) << text(c.word);
    // This round trip ties the description table to the parser. Renaming an action's word in one
    // place and not the other breaks it.
    for (int id = Action_Ignored; id <= Action_Last; id++) // every action's word parses back to it
        EXPECT_EQ(Config::getIdAction(Config::getDescriptionAction(id)), id);
}

// A version is supported from 5.2 upward. Major and minor are compared as numbers, so "5.10"
// passes (10 > 2) and "6.0" passes on its major alone. Text after the minor is allowed
// ("12.1beta"). A missing minor ("5", "5."), a leading non-digit, or a null or empty string is
// rejected.
TEST(ConfigTest, SupportedAgentVersions) {
    struct Case {
        const char *version;
        bool supported;
    } cases[] = {{"5.2", true},   {"5.2.1", true}, {"5.10", true}, {"6.0", true},  {"12.1beta", true},
                 {"5.1", false},  {"4.9", false},  {"5", false},   {"5.", false},  {"", false},
                 {nullptr, false}, {"x5.3", false}, {"5.1.9", false}};
    for (const Case &c : cases)
        EXPECT_EQ(Config::isSupportedVersion(c.version), c.supported) << text(c.version);
}

// The named codes are the numbers that agents report and rows hold: each name has its number and its word.
TEST(ConfigTest, NamedCodesKeepTheirNumbersAndWords) {
    using Word = const char *(*)(int) noexcept;
    // A lambda with no captures converts to a plain function pointer. Fixing the state at -1 makes
    // it return the event's name for a given kind.
    Word event = [](int kind) noexcept { return Config::getDescriptionEvent(kind, -1); };
    Word service = Config::getDescriptionService, state = Config::getDescriptionEventState;
    Word host = Config::getDescriptionHostStatus, action = Config::getDescriptionAction;
    struct Case {
        int code, number;
        Word word; // null: a code without a word table
        const char *text;
    } cases[] = {
        {EventKind_None, 0x0, event, "No event"},
        {EventKind_Checksum, 0x1, event, "Checksum"},
        {EventKind_ResourceLimit, 0x2, event, "Resource limit"},
        {EventKind_Timeout, 0x4, event, "Timeout"},
        {EventKind_Timestamp, 0x8, event, "Timestamp"},
        {EventKind_Size, 0x10, event, "Size"},
        {EventKind_Connection, 0x20, event, "Connection"},
        {EventKind_Permissions, 0x40, event, "Permissions"},
        {EventKind_UID, 0x80, event, "UID"},
        {EventKind_GID, 0x100, event, "GID"},
        {EventKind_Existence, 0x200, event, "Existence"},
        {EventKind_ValidType, 0x400, event, "Valid type"},
        {EventKind_Data, 0x800, event, "Data"},
        {EventKind_Execution, 0x1000, event, "Execution"},
        {EventKind_FilesystemFlags, 0x2000, event, "Filesystem flags"},
        {EventKind_Ping, 0x4000, event, "Ping"},
        {EventKind_Content, 0x8000, event, "Content"},
        {EventKind_VigilInstance, 0x10000, event, "Vigil instance"},
        {EventKind_Action, 0x20000, event, "Action"},
        {EventKind_PID, 0x40000, event, "PID"},
        {EventKind_PPID, 0x80000, event, "PPID"},
        {EventKind_VigilHeartbeat, 0x100000, event, "Vigil heartbeat"},
        {EventKind_Status, 0x200000, event, "Status"},
        {EventKind_Uptime, 0x400000, event, "Uptime"},
        {EventKind_Link, 0x800000, event, "Link"},
        {EventKind_Speed, 0x1000000, event, "Speed"},
        {EventKind_Saturation, 0x2000000, event, "Saturation"},
        {EventKind_ByteIn, 0x4000000, event, "ByteIn"},
        {EventKind_ByteOut, 0x8000000, event, "ByteOut"},
        {EventKind_PacketIn, 0x10000000, event, "PacketIn"},
        {EventKind_PacketOut, 0x20000000, event, "PacketOut"},
        {EventKind_All, 0x7FFFFFFF, event, "All events"},
        {ServiceType_Filesystem, 0, service, "Filesystem"},
        {ServiceType_Directory, 1, service, "Directory"},
        {ServiceType_File, 2, service, "File"},
        {ServiceType_Process, 3, service, "Process"},
        {ServiceType_Host, 4, service, "Host"},
        {ServiceType_System, 5, service, "System"},
        {ServiceType_Fifo, 6, service, "Fifo"},
        {ServiceType_Program, 7, service, "Program"},
        {ServiceType_Net, 8, service, "Net"},
        {EventState_Succeeded, 0, state, "Succeeded"},
        {EventState_Failed, 1, state, "Failed"},
        {EventState_Changed, 2, state, "Changed"},
        {EventState_NotChanged, 3, state, "Not changed"},
        {EventState_Initializing, 4, state, "Initializing"},
        {HostStatus_Active, 0, host, "Active"},
        {HostStatus_Inactive, 1, host, "Inactive"},
        {HostStatus_Ignored, 2, host, "Ignored"},
        {Action_Ignored, 0, action, "Ignored"},
        {Action_Alert, 1, action, "Alert"},
        {Action_Restart, 2, action, "Restart"},
        {Action_Stop, 3, action, "Stop"},
        {Action_Exec, 4, action, "Exec"},
        {Action_Unmonitor, 5, action, "Unmonitor"},
        {Action_Start, 6, action, "Start"},
        {Action_Monitor, 7, action, "Monitor"},
        {MonitoringState_NotMonitored, 0, nullptr, "not monitored"},
        {MonitoringState_Monitored, 0x1, nullptr, "monitored"},
        {MonitoringState_Initializing, 0x2, nullptr, "initializing"},
        {MonitoringState_Waiting, 0x4, nullptr, "waiting"},
        {MonitoringMode_Manual, 2, nullptr, "manual"},
        {Led_Red, 0, nullptr, "red"},
        {Led_Yellow, 1, nullptr, "yellow"},
        {Led_Green, 2, nullptr, "green"},
        {Led_Grey, 3, nullptr, "grey"},
    };
    size_t kinds = 0;
    for (const Case &c : cases) {
        // This checks that each named code keeps its number, since agents report and rows hold
        // these numbers.
        EXPECT_EQ(c.code, c.number) << c.text;
        if (c.word) {
            EXPECT_EQ(text(c.word(c.code)), c.text);
        }
        // This compares function pointers, so it counts only the rows that go through the event
        // lambda: 32 kinds, from None to All.
        kinds += c.word == event;
    }
    // The event table holds exactly as many rows as there are named event kinds above, so a row
    // added to the table without a named code here makes this fail.
    EXPECT_EQ(kinds, Config::events().size()) << "every row of the event table has a name";
}
