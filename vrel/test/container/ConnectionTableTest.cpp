// Who gives way in the connector's table of connections: each case a short script of connections
// entering, changing state, leaving and giving way, with the connection the table names at each step.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/ConnectionTable.hpp"

using namespace vrel;
using State = ConnectionTable::State;

namespace {

struct Step {
    enum Op { Enter, Refused, Change, Leave, GiveWay } op;
    const char *name;    // the connection
    const char *address; // Enter, Refused
    int loop;            // Enter, Refused, GiveWay
    State state;         // Enter, Change
    const char *victim;  // the connection named for it, "" for none
};

struct Case {
    const char *label;
    int loops, perAddress, waitingPerAddress, ceiling;
    std::vector<Step> steps;
};

const Case cases[] = {
    {"an idle kept connection gives way first, though a head has waited longer",
     1, 0, 0, 2,
     {{Step::Enter, "head", "A", 0, State::Head, ""},
      {Step::Enter, "kept", "B", 0, State::Serving, ""},
      {Step::Change, "kept", "", 0, State::Idle, ""},
      {Step::Enter, "new", "C", 0, State::Head, "kept"}}},
    {"then the connection waiting longest of the address holding the most",
     1, 0, 0, 4,
     {{Step::Enter, "b1", "B", 0, State::Body, ""},
      {Step::Enter, "a1", "A", 0, State::Unread, ""},
      {Step::Enter, "a2", "A", 0, State::Head, ""},
      {Step::Enter, "a3", "A", 0, State::Serving, ""},
      {Step::Enter, "c1", "C", 0, State::Linger, ""},
      {Step::Enter, "new", "D", 0, State::Handshake, "a1"},
      {Step::Enter, "new2", "D", 0, State::Head, "a2"},
      // D holds two connections now, A, B and C one each: D's older one.
      {Step::Enter, "new3", "E", 0, State::Head, "new"}}},
    {"a connection being served is never named, however long it has been open",
     1, 0, 0, 1,
     {{Step::Enter, "served", "A", 0, State::Serving, ""},
      {Step::Enter, "head", "A", 0, State::Head, ""},
      {Step::Enter, "new", "B", 0, State::Head, "head"},
      {Step::Enter, "new2", "B", 0, State::Serving, ""},
      {Step::Change, "new", "", 0, State::Serving, ""},
      {Step::GiveWay, "", "", 0, State::Serving, ""}}},
    {"the ceiling counts idle and waiting connections of every loop, each loop names its own",
     2, 0, 0, 2,
     {{Step::Enter, "l1", "A", 1, State::Head, ""},
      {Step::Enter, "l0", "A", 0, State::Idle, ""},
      {Step::Enter, "new", "B", 1, State::Body, "l1"},
      {Step::Enter, "new2", "B", 0, State::Serving, ""},
      {Step::Change, "new2", "", 0, State::Idle, "l0"},
      {Step::GiveWay, "", "", 1, State::Serving, "new"},
      {Step::GiveWay, "", "", 1, State::Serving, ""},
      {Step::GiveWay, "", "", 0, State::Serving, "new2"}}},
    {"past its share of waiting connections an address's own oldest on that loop gives way; idle ones aside",
     2, 10, 2, 0,
     {{Step::Enter, "a1", "A", 0, State::Head, ""},
      {Step::Enter, "b1", "B", 0, State::Head, ""},
      {Step::Enter, "a2", "A", 0, State::Body, ""},
      {Step::Enter, "ak", "A", 0, State::Idle, ""},
      {Step::Enter, "a3", "A", 0, State::Unread, "a1"},
      {Step::Change, "ak", "", 0, State::Head, "a2"},
      // On another loop: the address's connection there, the only one that loop may close.
      {Step::Enter, "a4", "A", 1, State::Head, ""},
      {Step::Enter, "a5", "A", 1, State::Head, "a4"}}},
    {"an address holds at most its connections; one that leaves makes room",
     1, 2, 1, 0,
     {{Step::Enter, "a1", "A", 0, State::Serving, ""},
      {Step::Enter, "a2", "A", 0, State::Idle, ""},
      {Step::Refused, "a3", "A", 0, State::Head, ""},
      {Step::Enter, "b1", "B", 0, State::Head, ""},
      {Step::Leave, "a2", "", 0, State::Serving, ""},
      {Step::Enter, "a3", "A", 0, State::Head, ""},
      {Step::Enter, "b2", "B", 0, State::Head, "b1"}}},
    {"a named connection is named once, and leaves harmlessly",
     1, 0, 0, 1,
     {{Step::Enter, "a1", "A", 0, State::Head, ""},
      {Step::Enter, "a2", "A", 0, State::Head, "a1"},
      {Step::GiveWay, "", "", 0, State::Serving, "a2"},
      {Step::GiveWay, "", "", 0, State::Serving, ""},
      {Step::Leave, "a1", "", 0, State::Serving, ""},
      {Step::Leave, "a1", "", 0, State::Serving, ""},
      {Step::Enter, "b1", "B", 0, State::Idle, ""}}},
};

TEST(ConnectionTable, GivesWayInItsOrder) {
    for (const Case &c : cases) {
        ConnectionTable table(c.loops, c.perAddress, c.waitingPerAddress, c.ceiling);
        std::map<std::string, std::unique_ptr<ConnectionTable::Entry>> entries;
        std::map<const void *, std::string> names;
        auto nameOf = [&](const ConnectionTable::Victim &v) { return v ? names[v.connection] : std::string(); };
        int open = 0;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            std::string where = std::string(c.label) + ", step " + std::to_string(i + 1);
            ConnectionTable::Victim victim;
            switch (s.op) {
            case Step::Enter:
            case Step::Refused: {
                auto &entry = entries[s.name];
                entry = std::make_unique<ConnectionTable::Entry>();
                names[entry.get()] = s.name;
                bool entered = table.enter(*entry, s.address, s.loop, entry.get(), s.state, victim);
                EXPECT_EQ(entered, s.op == Step::Enter) << where;
                open += entered;
                break;
            }
            case Step::Change:
                victim = table.change(*entries.at(s.name), s.state);
                break;
            case Step::Leave:
                if (entries.at(s.name)->peer)
                    open--;
                table.leave(*entries.at(s.name));
                break;
            case Step::GiveWay:
                victim = table.giveWay(s.loop, nullptr);
                break;
            }
            EXPECT_EQ(nameOf(victim), s.victim) << where;
            // The connector closes what was named: it leaves the table.
            if (victim) {
                table.leave(*static_cast<ConnectionTable::Entry *>(victim.connection));
                open--;
            }
            EXPECT_EQ(table.open(), open) << where;
        }
        for (auto &[name, entry] : entries)
            table.leave(*entry);
        EXPECT_EQ(table.open(), 0) << c.label;
        EXPECT_EQ(table.waiting(), 0) << c.label;
    }
}

// The victim says what it was doing, so that the connector answers it as its own time-out would.
TEST(ConnectionTable, AVictimCarriesItsState) {
    const State states[] = {State::Handshake, State::Head, State::Body, State::Unread, State::Linger, State::Idle};
    for (State state : states) {
        ConnectionTable table(1, 0, 0, 1);
        ConnectionTable::Entry old, young;
        ConnectionTable::Victim victim;
        ASSERT_TRUE(table.enter(old, "A", 0, &old, state, victim));
        ASSERT_TRUE(table.enter(young, "B", 0, &young, State::Head, victim));
        ASSERT_TRUE(victim);
        EXPECT_EQ(victim.connection, &old);
        EXPECT_EQ(victim.state, state);
        EXPECT_EQ(table.waiting(), 1);
        table.leave(old);
        table.leave(young);
    }
}

// Many connections from one address coming and going leave nothing behind: a churning address is
// forgotten once its last connection has gone.
TEST(ConnectionTable, AddressesAreForgottenWithTheirLastConnection) {
    ConnectionTable table(2, 3, 1, 100);
    std::vector<ConnectionTable::Entry> entries(300);
    for (size_t i = 0; i < entries.size(); i++) {
        std::string address = "address-" + std::to_string(i % 50);
        ConnectionTable::Victim victim;
        ASSERT_TRUE(table.enter(entries[i], address, (int)(i % 2), &entries[i], State::Serving, victim));
        table.change(entries[i], i % 3 ? State::Idle : State::Head);
        table.leave(entries[i]);
    }
    EXPECT_EQ(table.open(), 0);
    EXPECT_EQ(table.waiting(), 0);
    // Every address may hold its three again.
    for (int i = 0; i < 3; i++) {
        ConnectionTable::Victim victim;
        EXPECT_TRUE(table.enter(entries[(size_t)i], "address-7", 0, &entries[(size_t)i], State::Serving, victim));
    }
    for (int i = 0; i < 3; i++)
        table.leave(entries[(size_t)i]);
}

} // namespace
