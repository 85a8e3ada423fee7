// Who gives way in the server's table of connections: each case a short script of connections entering,
// changing state, moving bytes, leaving and giving way, with the connection the table names at each step,
// against adversaries who know the policy and an honest client already under way beside them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/ConnectionTable.hpp"

using namespace vrel;
using State = ConnectionTable::State;

namespace {

// The table's clock in the tests: moved by hand.
int64_t testNow = 1000000;
int64_t testClock() { return testNow; }

// A loop's owner that notes what other loops name of its connections.
struct Owner final : ConnectionTable::Owner {
    std::vector<std::pair<void *, uint64_t>> told;
    void giveWayLater(void *connection, uint64_t serial) noexcept override { told.emplace_back(connection, serial); }
};

struct Step {
    enum Op { Enter, Refused, Change, Leave, GiveWay, Progress, Tick, Begin, Hold, Descriptors } op;
    const char *name;    // the connection
    const char *address; // Enter, Refused
    int loop;            // Enter, Refused, GiveWay
    State state;         // Enter, Change
    const char *victim;  // the connection named for it, "" for none; "name@loop" when it was told to its loop
    int64_t amount = 0;  // Progress: bytes; Tick: ms; Hold: files; Descriptors: the count expected
};

struct Case {
    const char *label;
    int loops, perAddress, waitingPerAddress, ceiling;
    std::vector<Step> steps;
    int room = 0;            // descriptors of all connections; 0: no bound
    bool closeLater = false; // a connection named is closed at its leave step, not at once
};

// Shorthands for the scripts.
Step enter(const char *name, const char *address, State state, const char *victim = "", int loop = 0) {
    return {Step::Enter, name, address, loop, state, victim};
}
Step refused(const char *name, const char *address, int loop = 0) {
    return {Step::Refused, name, address, loop, State::Head, ""};
}
Step change(const char *name, State state, const char *victim = "") {
    return {Step::Change, name, "", 0, state, victim};
}
Step leave(const char *name) { return {Step::Leave, name, "", 0, State::Serving, ""}; }
Step giveWay(const char *victim, int loop = 0) { return {Step::GiveWay, "", "", loop, State::Serving, victim}; }
Step moved(const char *name, int64_t bytes) { return {Step::Progress, name, "", 0, State::Serving, "", bytes}; }
Step tick(int64_t ms) { return {Step::Tick, "", "", 0, State::Serving, "", ms}; }
Step begin(const char *name) { return {Step::Begin, name, "", 0, State::Serving, ""}; }
Step hold(const char *name, int files) { return {Step::Hold, name, "", 0, State::Serving, "", files}; }
Step descriptors(int count) { return {Step::Descriptors, "", "", 0, State::Serving, "", count}; }

// Enters count heads from the address, named prefix1, prefix2, ...
void heads(std::vector<Step> &steps, const std::string &prefix, const char *address, int count,
           std::vector<std::string> &names) {
    for (int i = 1; i <= count; i++) {
        names.push_back(prefix + std::to_string(i));
        steps.push_back(enter(names.back().c_str(), address, State::Head));
    }
}

std::vector<Case> cases() {
    static std::vector<std::string> names, addresses; // the steps point into them
    names.reserve(1000);
    addresses.reserve(100);
    std::vector<Case> all = {
        {"a connection waiting on its client goes before an idle kept one when their addresses hold as many",
         1, 0, 0, 2,
         {enter("head", "A", State::Head), enter("kept", "B", State::Serving), change("kept", State::Idle),
          enter("new", "C", State::Head, "head")}},
        {"of addresses holding as many, the one that has held as many longest; a newcomer and an upload stay",
         1, 0, 0, 4,
         {enter("upload", "H", State::Body), moved("upload", 20000), enter("b1", "B", State::Head),
          enter("c1", "C", State::Head), enter("d1", "D", State::Head), enter("e1", "E", State::Head, "b1"),
          enter("f1", "F", State::Head, "c1"), giveWay("d1"), giveWay("e1"), giveWay("f1"), giveWay("")}},
        {"an address that holds few keeps its idle kept connections while another holds more",
         1, 0, 0, 6,
         {enter("kept1", "H", State::Idle), enter("kept2", "H", State::Idle), enter("x1", "X", State::Head),
          enter("x2", "X", State::Head), enter("x3", "X", State::Head), enter("x4", "X", State::Linger),
          enter("y1", "Y", State::Head, "x4"), enter("y2", "Y", State::Head, "x3"),
          // X and Y hold two each, H two idle ones: a waiting one goes first, of the one holding two longest.
          enter("z1", "Z", State::Head, "x2")}},
        {"of one address a waiting connection before an idle kept one, the youngest first",
         1, 0, 0, 4,
         {enter("a1", "A", State::Head), enter("ak", "A", State::Idle), enter("a2", "A", State::Unread),
          enter("b1", "B", State::Head), enter("b2", "B", State::Head, "a2"),
          // Both hold two, A longer: its waiting one before its idle one.
          enter("b3", "B", State::Head, "a1"), giveWay("b3"), giveWay("b2"), giveWay("b1"), giveWay("ak")}},
        {"a body or an answer that moves never gives way; one that stops moving does again",
         1, 0, 0, 3,
         {enter("up1", "H", State::Body), enter("up2", "H", State::Body), enter("down", "H", State::Serving),
          change("down", State::Unread), moved("up1", 20000), moved("up2", 20000), moved("down", 40000),
          enter("x1", "X", State::Head), enter("x2", "X", State::Head, "x1"), tick(3000), moved("up1", 10000),
          moved("up2", 10000), moved("down", 4000), enter("x3", "X", State::Head, "x2"),
          // 30 KB in 10 s is 3 KB a second, 44 KB 4.4: both go on; nothing moves for 11 s: all may go, H
          // holding the most.
          tick(3000), giveWay("x3"), tick(11000), giveWay("down"), giveWay("up2"), giveWay("up1")}},
        {"a body that came fast at first and then trickles gives way again as its bytes come; a steady one stays",
         1, 0, 0, 2,
         {enter("up", "H", State::Body), enter("steady", "S", State::Body), moved("up", 1100),
          moved("steady", 1100), enter("x1", "X", State::Head), leave("x1"),
          // A byte every half second after its first second: 1,103 bytes in 1.5 s is below the rate, and
          // the byte that shows it is the one that makes it a candidate, not a second without any.
          tick(500), moved("up", 1), moved("steady", 1100), tick(500), moved("up", 1), moved("steady", 1100),
          tick(500), moved("up", 1), moved("steady", 1100), enter("x2", "X", State::Head, "up"), giveWay("x2"),
          giveWay("")}},
        {"a head never moves, however much of it comes",
         1, 0, 0, 1,
         {enter("head", "A", State::Head), moved("head", 100000), enter("new", "B", State::Head, "head")}},
        {"bytes that came before a body began (an answer's before it) are no progress of it",
         1, 0, 0, 1,
         {enter("body", "A", State::Serving), moved("body", 100000), begin("body"), change("body", State::Body),
          enter("new", "B", State::Head, "body")}},
        // The one judgement of moving, the body budget's too: a body's bytes count from its first, those
        // that came in its head's packet among them, read before the body waits in the reactor.
        {"a body whose head's packet carried 10 KB of it moves for 10 s, then gives way",
         1, 0, 0, 1,
         {enter("body", "A", State::Head), change("body", State::Serving), begin("body"), moved("body", 10240),
          change("body", State::Body), enter("new", "B", State::Head), leave("new"), tick(9000),
          enter("new2", "C", State::Head), leave("new2"), tick(2000), enter("new3", "D", State::Head, "body")}},
        {"bytes a processor read of a body count when the loop waits for the rest",
         1, 0, 0, 1,
         {enter("body", "A", State::Serving), begin("body"), tick(1500), moved("body", 3000),
          change("body", State::Body), enter("new", "B", State::Head)}},
        {"a connection being served is never named, however long it has been open",
         1, 0, 0, 1,
         {enter("served", "A", State::Serving), enter("head", "A", State::Head), enter("new", "B", State::Head, "head"),
          enter("new2", "B", State::Serving), change("new", State::Serving), giveWay("")}},
        {"the ceiling counts every loop; a connection of another loop is named to that loop",
         2, 0, 0, 2,
         {enter("l1", "A", State::Head, "", 1), enter("l0", "A", State::Idle), enter("new", "B", State::Body, "l1", 1),
          enter("new2", "B", State::Serving), change("new2", State::Idle, "new@1"),
          giveWay("l0@0", 1), giveWay("new2@0", 1), giveWay("", 1)}},
        {"past its share of waiting connections an address's own youngest gives way, on any loop; idle ones aside",
         2, 10, 2, 0,
         {enter("a1", "A", State::Head), enter("b1", "B", State::Head), enter("a2", "A", State::Body),
          enter("ak", "A", State::Idle), enter("a3", "A", State::Unread, "a2"), change("ak", State::Head, "a3"),
          enter("a4", "A", State::Head, "ak@0", 1), enter("a5", "A", State::Head, "a4", 1)}},
        {"an address holds at most its connections; one that leaves makes room",
         1, 2, 1, 0,
         {enter("a1", "A", State::Serving), enter("a2", "A", State::Idle), refused("a3", "A"),
          enter("b1", "B", State::Head), leave("a2"), enter("a3", "A", State::Head), enter("b2", "B", State::Head, "b1")}},
        {"a named connection is named once, and leaves harmlessly",
         1, 0, 0, 1,
         {enter("a1", "A", State::Head), enter("a2", "A", State::Head, "a1"), giveWay("a2"), giveWay(""), leave("a1"),
          leave("a1"), enter("b1", "B", State::Idle)}},
    };
    // A connection named to give way keeps its socket (and its body's file) open until its loop closes it:
    // counted until then, so that newcomers never pass the room while named ones are still to close.
    all.push_back({"a connection named and not yet closed still holds its descriptors: a newcomer past the room names another",
                   1, 0, 0, 0,
                   {enter("s1", "A", State::Serving), enter("w1", "B", State::Head), enter("w2", "C", State::Head),
                    enter("w3", "D", State::Head), descriptors(4), enter("n1", "E", State::Head, "w1"), descriptors(5),
                    // A request served ends meanwhile: w1 still holds its socket, so n2 passes the room too.
                    leave("s1"), descriptors(4), enter("n2", "F", State::Head, "w2"), descriptors(5), leave("w1"),
                    leave("w2"), descriptors(3), enter("n3", "G", State::Head), descriptors(4),
                    // A state change brings no descriptor: it names one for a descriptor past the room that no
                    // named connection frees, and none for those still to close.
                    enter("n4", "H", State::Serving), descriptors(5), change("n4", State::Idle, "w3"),
                    change("n3", State::Serving), change("n3", State::Idle), descriptors(5), leave("w3"),
                    descriptors(4)},
                   4, true});
    all.push_back({"a body of another loop named and not yet closed still counts, its file too",
                   2, 0, 0, 0,
                   {enter("b1", "A", State::Body, "", 1), hold("b1", 1), enter("w1", "B", State::Head),
                    enter("w2", "C", State::Head), descriptors(4), enter("n1", "D", State::Head, "b1@1"), descriptors(5),
                    enter("n2", "E", State::Head, "w1"), descriptors(6), hold("b1", 0), leave("b1"), leave("w1"),
                    descriptors(3), enter("n3", "F", State::Head), descriptors(4)},
                   4, true});
    // Decoys: 31 addresses with one head each, older than everything but the honest upload, and an address
    // holding more behind them. The address holding the most is counted over all, not among the oldest.
    Case decoys{"decoys placed before an address holding more do not steer the choice", 1, 0, 0, 40, {}};
    decoys.steps.push_back(enter("upload", "H", State::Body));
    for (int d = 1; d <= 31; d++) {
        names.push_back("decoy" + std::to_string(d));
        addresses.push_back("D" + std::to_string(d));
        decoys.steps.push_back(enter(names.back().c_str(), addresses.back().c_str(), State::Head));
    }
    heads(decoys.steps, "x", "X", 8, names);
    decoys.steps.push_back(enter("z1", "Z", State::Head, "x8"));
    decoys.steps.push_back(enter("z2", "Z", State::Head, "x7"));
    decoys.steps.push_back(giveWay("x6"));
    all.push_back(decoys);
    return all;
}

TEST(ConnectionTable, GivesWayInItsOrder) {
    for (const Case &c : cases()) {
        ConnectionTable table({{c.perAddress, c.waitingPerAddress}}, std::vector<int>((size_t)c.loops, 0), c.ceiling, 0,
                              0, c.room);
        table.setClock(testClock);
        std::vector<Owner> owners((size_t)c.loops);
        for (int l = 0; l < c.loops; l++)
            table.own(l, &owners[(size_t)l]);
        std::map<std::string, std::unique_ptr<ConnectionTable::Entry>> entries;
        std::map<const void *, std::string> names;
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
            case Step::Progress:
                table.progress(*entries.at(s.name), s.amount);
                break;
            case Step::Tick:
                testNow += s.amount;
                break;
            case Step::Begin:
                table.begin(*entries.at(s.name));
                break;
            case Step::Hold:
                table.hold(*entries.at(s.name), (int)s.amount);
                break;
            case Step::Descriptors:
                EXPECT_EQ(table.descriptors(), s.amount) << where;
                break;
            }
            // The connector closes what was named to it, at once (unless the case closes it later); a loop
            // told of one closes it when it claims it.
            std::string named;
            if (victim) {
                named = names[victim.connection];
                EXPECT_FALSE(victim.elsewhere) << where;
                if (!c.closeLater) {
                    table.leave(*static_cast<ConnectionTable::Entry *>(victim.connection));
                    open--;
                }
            }
            for (int l = 0; l < c.loops; l++) {
                for (auto [connection, serial] : owners[(size_t)l].told) {
                    EXPECT_TRUE(named.empty()) << where << ": two named";
                    EXPECT_TRUE(victim.elsewhere) << where;
                    auto *entry = static_cast<ConnectionTable::Entry *>(connection);
                    EXPECT_TRUE(table.claim(*entry, serial)) << where;
                    named = names[connection] + "@" + std::to_string(l);
                    if (!c.closeLater) {
                        table.leave(*entry);
                        open--;
                    }
                }
                owners[(size_t)l].told.clear();
            }
            EXPECT_EQ(named, s.victim) << where;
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

// A connection of another loop is closed by its own loop, later: only while it is still named. Its loop
// taking it up again (a state change) takes the name away, and a new connection at the same place is
// another one.
TEST(ConnectionTable, ALoopClosesAConnectionNamedForAnotherOnlyWhileItIsStillNamed) {
    for (bool takenUp : {false, true}) {
        ConnectionTable table(2, 0, 0, 1);
        Owner owner;
        table.own(0, &owner);
        ConnectionTable::Entry waiting, fresh;
        ConnectionTable::Victim victim;
        ASSERT_TRUE(table.enter(waiting, "A", 0, &waiting, State::Head, victim));
        ASSERT_TRUE(table.enter(fresh, "B", 1, &fresh, State::Head, victim));
        EXPECT_FALSE(victim);
        EXPECT_TRUE(victim.elsewhere);
        ASSERT_EQ(owner.told.size(), 1u);
        uint64_t serial = owner.told[0].second;
        EXPECT_EQ(table.waiting(), 1); // the named one no longer counts
        if (takenUp)
            table.change(waiting, State::Serving); // its head came whole first: it is being served
        ConnectionTable::Victim claimed = table.claim(waiting, serial);
        EXPECT_EQ(claimed.connection, takenUp ? nullptr : &waiting) << takenUp;
        if (!takenUp) {
            EXPECT_EQ(claimed.state, State::Head);
        }
        table.leave(waiting);
        // The same memory entered again is a new connection: the old name does not reach it.
        ASSERT_TRUE(table.enter(waiting, "A", 0, &waiting, State::Head, victim));
        EXPECT_FALSE(table.claim(waiting, serial));
        table.leave(waiting);
        table.leave(fresh);
        // A loop that has stopped is told nothing more.
        table.own(0, nullptr);
        ASSERT_TRUE(table.enter(waiting, "A", 0, &waiting, State::Head, victim));
        ASSERT_TRUE(table.enter(fresh, "B", 1, &fresh, State::Head, victim));
        EXPECT_EQ(owner.told.size(), 1u);
        table.leave(waiting);
        table.leave(fresh);
    }
}

// Connectors share one ceiling, each with its own bound per address: a waiting connection of one gives
// way for the other's, and the share of one address is counted per connector.
TEST(ConnectionTable, ConnectorsShareOneCeilingEachWithItsOwnBoundPerAddress) {
    ConnectionTable table({{2, 1}, {4, 2}}, {0, 1}, 3, 0, 0);
    Owner plain;
    table.own(0, &plain);
    ConnectionTable::Entry p1, p2, p3, t1, t2;
    ConnectionTable::Victim victim;
    ASSERT_TRUE(table.enter(p1, "A", 0, &p1, State::Head, victim));
    ASSERT_TRUE(table.enter(p2, "A", 0, &p2, State::Serving, victim));
    EXPECT_FALSE(table.enter(p3, "A", 0, &p3, State::Head, victim)); // two on the plain connector
    ASSERT_TRUE(table.enter(t1, "A", 1, &t1, State::Head, victim));  // the other still takes A
    EXPECT_FALSE(victim);
    ASSERT_TRUE(table.enter(t2, "B", 1, &t2, State::Idle, victim));
    EXPECT_FALSE(victim);
    EXPECT_EQ(table.waiting(), 3);
    // The ceiling: the plain connector's head, A holding the most, gives way for the other connector.
    victim = table.change(p2, State::Head); // past A's share of waiting on the plain connector: its own p1 goes
    EXPECT_EQ(victim.connection, &p1);
    table.leave(p1);
    ASSERT_EQ(plain.told.size(), 0u);
    EXPECT_EQ(table.waiting(), 3);
    ConnectionTable::Entry t3;
    ASSERT_TRUE(table.enter(t3, "C", 1, &t3, State::Head, victim));
    EXPECT_FALSE(victim);
    ASSERT_EQ(plain.told.size(), 1u);
    EXPECT_EQ(plain.told[0].first, &p2);
    for (ConnectionTable::Entry *e : {&p1, &p2, &t1, &t2, &t3})
        table.leave(*e);
    EXPECT_EQ(table.open(), 0);
}

// Connections being served leave those that wait the less room: past room connections in all, below the
// ceiling of those that wait, a waiting one gives way; a named one no longer counts.
TEST(ConnectionTable, ConnectionsBeingServedLeaveThoseThatWaitTheLessRoom) {
    ConnectionTable table({{0, 0}}, {0}, 10, 0, 0, 4);
    ConnectionTable::Entry s1, s2, w1, w2, w3, w4;
    ConnectionTable::Victim victim;
    ASSERT_TRUE(table.enter(s1, "A", 0, &s1, State::Serving, victim));
    ASSERT_TRUE(table.enter(s2, "A", 0, &s2, State::Serving, victim));
    ASSERT_TRUE(table.enter(w1, "B", 0, &w1, State::Head, victim));
    ASSERT_TRUE(table.enter(w2, "C", 0, &w2, State::Head, victim));
    EXPECT_FALSE(victim);
    ASSERT_TRUE(table.enter(w3, "D", 0, &w3, State::Head, victim));
    EXPECT_EQ(victim.connection, &w1);
    // Named and not yet closed, it is not counted twice: the next one names another.
    ASSERT_TRUE(table.enter(w4, "E", 0, &w4, State::Handshake, victim));
    EXPECT_EQ(victim.connection, &w2);
    table.leave(w1);
    table.leave(w2);
    // A served one that ends makes room.
    table.leave(s1);
    EXPECT_FALSE(table.change(s2, State::Idle));
    for (ConnectionTable::Entry *e : {&s2, &w3, &w4})
        table.leave(*e);
    EXPECT_EQ(table.open(), 0);
}

// A connection's descriptors are its socket and its body's temporary file: room counts both, a file that
// closes makes room, and a named connection's file counts until its loop closes it.
TEST(ConnectionTable, ABodysFileIsADescriptorOfItsConnection) {
    ConnectionTable table({{0, 0}}, {0}, 0, 0, 0, 4);
    ConnectionTable::Entry b1, b2, h1, h2, h3, h4;
    ConnectionTable::Victim victim;
    ASSERT_TRUE(table.enter(b1, "A", 0, &b1, State::Body, victim));
    table.hold(b1, 1);
    ASSERT_TRUE(table.enter(b2, "A", 0, &b2, State::Body, victim));
    table.hold(b2, 1);
    EXPECT_FALSE(victim);
    EXPECT_EQ(table.descriptors(), 4);
    // Three connections, five descriptors: A's younger body gives way.
    ASSERT_TRUE(table.enter(h1, "B", 0, &h1, State::Head, victim));
    EXPECT_EQ(victim.connection, &b2);
    EXPECT_EQ(table.descriptors(), 5);
    table.hold(b2, 0); // its loop closes it: the store first, then the socket
    EXPECT_EQ(table.descriptors(), 4);
    table.leave(b2);
    EXPECT_EQ(table.descriptors(), 3);
    // The other body completes: its file closes, and two more heads fit.
    table.hold(b1, 0);
    EXPECT_EQ(table.descriptors(), 2);
    ASSERT_TRUE(table.enter(h2, "C", 0, &h2, State::Head, victim));
    ASSERT_TRUE(table.enter(h3, "D", 0, &h3, State::Head, victim));
    EXPECT_FALSE(victim);
    ASSERT_TRUE(table.enter(h4, "E", 0, &h4, State::Head, victim));
    EXPECT_TRUE(victim);
    for (ConnectionTable::Entry *e : {&b1, &h1, &h2, &h3, &h4})
        table.leave(*e);
    EXPECT_EQ(table.descriptors(), 0);
    EXPECT_EQ(table.open(), 0);
}

// A loop out of descriptors names a connection of another loop, which that loop closes when it next
// runs; asking again meanwhile (the accept is retried) names no other, however often, until that one has
// closed or PendingWait has passed.
TEST(ConnectionTable, ARetryWhileAnotherLoopIsBusyNamesNoOtherConnection) {
    for (bool closes : {true, false}) {
        ConnectionTable table(2, 0, 0, 0);
        table.setClock(testClock);
        Owner owner;
        table.own(0, &owner);
        std::vector<ConnectionTable::Entry> held(5);
        ConnectionTable::Victim victim;
        for (size_t i = 0; i < held.size(); i++)
            ASSERT_TRUE(table.enter(held[i], "A", 0, &held[i], State::Head, victim));
        victim = table.giveWay(1, nullptr, true);
        EXPECT_TRUE(victim.elsewhere);
        ASSERT_EQ(owner.told.size(), 1u);
        for (int retry = 0; retry < 10; retry++) {
            testNow += 20;
            victim = table.giveWay(1, nullptr, true);
            EXPECT_FALSE(victim) << retry;
            EXPECT_TRUE(victim.elsewhere) << retry; // the caller waits for the one named
        }
        EXPECT_EQ(owner.told.size(), 1u);
        if (closes) {
            auto *first = static_cast<ConnectionTable::Entry *>(owner.told[0].first);
            ASSERT_TRUE(table.claim(*first, owner.told[0].second));
            table.leave(*first);
        } else {
            testNow += ConnectionTable::PendingWait;
        }
        victim = table.giveWay(1, nullptr, true);
        EXPECT_TRUE(victim.elsewhere);
        EXPECT_EQ(owner.told.size(), 2u) << closes;
        // The loop's own connections are closed at once, nothing awaited.
        ConnectionTable::Entry own;
        ASSERT_TRUE(table.enter(own, "B", 1, &own, State::Idle, victim));
        for (auto &e : held)
            table.leave(e);
        victim = table.giveWay(1, nullptr, true);
        EXPECT_EQ(victim.connection, &own) << closes;
        table.leave(own);
        EXPECT_EQ(table.open(), 0);
        EXPECT_EQ(table.descriptors(), 0);
    }
}

// Requests waiting for a processor: a share per address and a bound for all; a request taken by a
// processor, or one that leaves, makes room.
TEST(ConnectionTable, RequestsWaitingForAProcessorHaveAShareAndABound) {
    ConnectionTable table({{0, 0}}, {0}, 0, 3, 2);
    std::vector<ConnectionTable::Entry> entries(6);
    ConnectionTable::Victim victim;
    const char *from[] = {"A", "A", "A", "B", "C", "C"};
    for (size_t i = 0; i < entries.size(); i++)
        ASSERT_TRUE(table.enter(entries[i], from[i], 0, &entries[i], State::Serving, victim));
    EXPECT_TRUE(table.queue(entries[0]));
    EXPECT_TRUE(table.queue(entries[1]));
    EXPECT_FALSE(table.queue(entries[2])); // A's share
    EXPECT_TRUE(table.queue(entries[3]));
    EXPECT_FALSE(table.queue(entries[4])); // all three places taken
    EXPECT_EQ(table.queued(), 3);
    EXPECT_EQ(table.waiting(), 0); // no connection that waits on its client
    table.change(entries[0], State::Serving); // a processor took it
    EXPECT_TRUE(table.queue(entries[4]));
    table.leave(entries[1]);
    EXPECT_TRUE(table.queue(entries[2]));
    EXPECT_FALSE(table.queue(entries[5]));
    EXPECT_EQ(table.queued(), 3);
    for (auto &e : entries)
        table.leave(e);
    EXPECT_EQ(table.queued(), 0);

    // No share per address (no connector caps one address): one address may take every place.
    ConnectionTable open({{0, 0}}, {0}, 0, 3, 0);
    std::vector<ConnectionTable::Entry> one(4);
    for (auto &e : one)
        ASSERT_TRUE(open.enter(e, "A", 0, &e, State::Serving, victim));
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(open.queue(one[i])) << i;
    EXPECT_FALSE(open.queue(one[3])); // all three places taken
    for (auto &e : one)
        open.leave(e);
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
