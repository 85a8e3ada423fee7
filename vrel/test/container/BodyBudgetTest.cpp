// Who gives way in the budget of request bodies: each case a short script of bodies opening, taking and
// giving back room, moving bytes, completing and leaving, with the bodies the budget names to give way at
// each step, against adversaries who know the policy and an honest body already under way beside them.
// Whether a body moves is the connection table's judgement: each body's connection has its place there,
// and its bytes are counted there.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/BodyBudget.hpp"
#include "container/ConnectionTable.hpp"

using namespace vrel;
using Pool = HttpStore::Budget::Pool;

namespace {

int64_t testNow = 1000000;
int64_t testClock() { return testNow; }

// A loop's owner that notes the bodies named on it.
struct Owner final : BodyBudget::Owner {
    std::vector<std::pair<void *, uint64_t>> told;
    void dropBody(void *connection, uint64_t serial) noexcept override { told.emplace_back(connection, serial); }
};

struct Step {
    enum Op { Open, Take, Refused, Give, Move, Tick, Complete, Leave } op;
    const char *name;
    const char *address = ""; // Open
    int pool = Pool::Spool;   // Take, Refused, Give
    int64_t amount = 0;       // Take, Refused, Give, Move: bytes; Tick: ms
    const char *named = "";   // Take: the bodies named to give way for it, in order, "a b"
};

Step open(const char *name, const char *address) { return {Step::Open, name, address}; }
Step take(const char *name, int64_t bytes, const char *named = "", int pool = Pool::Spool) {
    return {Step::Take, name, "", pool, bytes, named};
}
Step refused(const char *name, int64_t bytes, const char *named = "", int pool = Pool::Spool) {
    return {Step::Refused, name, "", pool, bytes, named};
}
Step give(const char *name, int64_t bytes, int pool = Pool::Spool) { return {Step::Give, name, "", pool, bytes}; }
Step moved(const char *name, int64_t bytes) { return {Step::Move, name, "", 0, bytes}; }
Step tick(int64_t ms) { return {Step::Tick, "", "", 0, ms}; }
Step complete(const char *name) { return {Step::Complete, name}; }
Step leave(const char *name) { return {Step::Leave, name}; }

struct Case {
    const char *label;
    int64_t memory, spool; // the pools' bounds; a share is an eighth
    std::vector<Step> steps;
    // What each address holds of the files at the end, and all together.
    std::map<std::string, int64_t> heldBy;
    int64_t held;
};

// Bodies that send what they take at once (a client under way) and one that stops: 10 s later only the
// latter is not moving. The files hold 8000 bytes, an address 1000 of them.
std::vector<Case> cases() {
    std::vector<Case> all;
    all.push_back({"one address at its share: its own body that stalled gives way, not another's",
                   800, 8000,
                   {open("honest", "H"), take("honest", 600), moved("honest", 600),
                    open("a1", "A"), take("a1", 900), moved("a1", 900), tick(10000), moved("honest", 20000),
                    open("a2", "A"), take("a2", 500, "a1"), moved("a2", 2000),
                    // a2 moves now: the next one of A finds nothing of its own to give way, and is refused
                    open("a3", "A"), refused("a3", 600)},
                   {{"H", 600}, {"A", 500}}, 1100});
    all.push_back({"a body alone past its address's share is refused, and names none",
                   800, 8000,
                   {open("a1", "A"), take("a1", 400), tick(20000), open("a2", "A"), refused("a2", 1001)},
                   {{"A", 400}}, 400});
    all.push_back({"full files: a newcomer takes from the address holding the most, its largest stalled body first",
                   800, 8000,
                   {open("b1", "B"), take("b1", 1000), open("c1", "C"), take("c1", 1000), open("d1", "D"),
                    take("d1", 1000), open("e1", "E"), take("e1", 1000), open("f1", "F"), take("f1", 1000),
                    open("g1", "G"), take("g1", 1000), open("x1", "X"), take("x1", 500), open("x2", "X"),
                    take("x2", 500), open("y1", "Y"), take("y1", 600), tick(10000),
                    // 7600 held: 900 more need 500 room, which B's only body (as large as any) gives
                    open("honest", "H"), take("honest", 900, "b1"), moved("honest", 900),
                    // then C's; X holds as much as C but in two smaller bodies
                    open("late", "L"), take("late", 700, "c1")},
                   {{"D", 1000}, {"X", 1000}, {"Y", 600}, {"H", 900}, {"L", 700}}, 7200});
    all.push_back({"full files of bodies that move or are served: the newcomer is refused, none is named",
                   800, 8000,
                   {open("b1", "B"), take("b1", 1000), open("c1", "C"), take("c1", 1000), open("d1", "D"),
                    take("d1", 1000), open("e1", "E"), take("e1", 1000), open("f1", "F"), take("f1", 1000),
                    open("g1", "G"), take("g1", 1000), open("k1", "K"), take("k1", 1000), open("m1", "M"),
                    take("m1", 1000), tick(10000), complete("b1"), complete("c1"), complete("d1"), complete("e1"),
                    complete("f1"), complete("g1"), moved("k1", 20000), moved("m1", 20000), open("new", "N"),
                    refused("new", 100)},
                   {{"B", 1000}, {"K", 1000}, {"M", 1000}}, 8000});
    all.push_back({"credit bought early does not outlast the window: a body that sent fast and then trickles gives way",
                   800, 8000,
                   {open("a1", "A"), take("a1", 1000), moved("a1", 1000000), open("b1", "B"), take("b1", 1000),
                    open("c1", "C"), take("c1", 1000), open("d1", "D"), take("d1", 1000), open("e1", "E"),
                    take("e1", 1000), open("f1", "F"), take("f1", 1000), open("g1", "G"), take("g1", 1000),
                    open("k1", "K"), take("k1", 1000), tick(3000), moved("b1", 30000), moved("c1", 30000),
                    moved("d1", 30000), moved("e1", 30000), moved("f1", 30000), moved("g1", 30000),
                    moved("k1", 30000),
                    // 3 s after its burst a1 still moves on it; the newcomer is refused
                    open("n1", "N"), refused("n1", 100),
                    // 11 s after, a1 has sent a byte a second: it gives way, the others that keep up do not
                    tick(8000)},
                   {}, 0});
    {
        Case &c = all.back();
        for (int i = 0; i < 8; i++) {
            c.steps.push_back(moved("a1", 1));
            for (const char *n : {"b1", "c1", "d1", "e1", "f1", "g1", "k1"})
                c.steps.push_back(moved(n, 2000));
            c.steps.push_back(tick(1000));
        }
        c.steps.push_back(take("n1", 100, "a1"));
        c.heldBy = {{"B", 1000}, {"N", 100}};
        c.held = 7100;
    }
    all.push_back({"room that cannot be had is refused before anyone gives way: the asker's own stalled body stays",
                   800, 8000,
                   {open("a3", "A"), take("a3", 800), moved("a3", 20000), open("a1", "A"), take("a1", 100),
                    open("b1", "B"), take("b1", 1000), open("c1", "C"), take("c1", 1000), open("d1", "D"),
                    take("d1", 1000), open("e1", "E"), take("e1", 1000), open("f1", "F"), take("f1", 1000),
                    open("g1", "G"), take("g1", 1000), open("k1", "K"), take("k1", 1000), open("m1", "M"),
                    take("m1", 50)},
                   {}, 0});
    {
        // All but a1 move. a2 of A asks 200: A's share wants a1's 100 freed, the files 150 more that
        // nothing frees. Refused, and a1 keeps its place; asked 100, a1 gives way for it.
        Case &c = all.back();
        for (const char *n : {"b1", "c1", "d1", "e1", "f1", "g1", "k1", "m1"})
            c.steps.push_back(moved(n, 20000));
        c.steps.push_back(open("a2", "A"));
        c.steps.push_back(refused("a2", 200));
        c.steps.push_back(take("a2", 100, "a1"));
        c.heldBy = {{"A", 900}, {"B", 1000}, {"M", 50}};
        c.held = 7950;
    }
    all.push_back({"a body whose head's packet carried 10 KB moves for the budget as for the table: 10 s, then it gives way",
                   800, 8000,
                   {open("a1", "A"), moved("a1", 10240), take("a1", 1000), open("b1", "B"), take("b1", 1000),
                    open("c1", "C"), take("c1", 1000), open("d1", "D"), take("d1", 1000), open("e1", "E"),
                    take("e1", 1000), open("f1", "F"), take("f1", 1000), open("g1", "G"), take("g1", 1000),
                    open("k1", "K"), take("k1", 1000), complete("b1"), complete("c1"), complete("d1"),
                    complete("e1"), complete("f1"), complete("g1"), complete("k1"), tick(9000), open("n1", "N"),
                    refused("n1", 100), tick(2000), take("n1", 100, "a1")},
                   {{"A", 0}, {"N", 100}}, 7100});
    all.push_back({"memory: past its share an address's body is refused room (it goes on in its file), honest ones are not",
                   800, 8000,
                   {open("a1", "A"), take("a1", 60, "", Pool::Memory), moved("a1", 2000), open("a2", "A"),
                    take("a2", 40, "", Pool::Memory), moved("a2", 2000), open("a3", "A"),
                    refused("a3", 10, "", Pool::Memory), open("honest", "H"),
                    take("honest", 100, "", Pool::Memory)},
                   {}, 0});
    all.push_back({"memory full of bodies that stopped: none gives way for memory, the newcomer goes to its file",
                   800, 8000,
                   {open("b1", "B"), take("b1", 100, "", Pool::Memory), open("c1", "C"), take("c1", 100, "", Pool::Memory),
                    open("d1", "D"), take("d1", 100, "", Pool::Memory), open("e1", "E"), take("e1", 100, "", Pool::Memory),
                    open("f1", "F"), take("f1", 100, "", Pool::Memory), open("g1", "G"), take("g1", 100, "", Pool::Memory),
                    open("k1", "K"), take("k1", 100, "", Pool::Memory), open("m1", "M"), take("m1", 100, "", Pool::Memory),
                    tick(20000), open("new", "N"), refused("new", 1, "", Pool::Memory), take("new", 1000)},
                   {{"N", 1000}}, 1000});
    all.push_back({"a body that gave way counts nothing, takes nothing more, and what it gives back is ignored",
                   800, 8000,
                   {open("a1", "A"), take("a1", 1000), tick(10000), open("a2", "A"), take("a2", 200, "a1"),
                    refused("a1", 1), give("a1", 1000), take("a2", 800), open("b1", "B"), take("b1", 300),
                    leave("a2")},
                   {{"A", 0}, {"B", 300}}, 300});
    all.push_back({"no bound: every take is given",
                   0, 0,
                   {open("a1", "A"), take("a1", 1 << 30), open("a2", "A"), take("a2", 1 << 30)},
                   {{"A", 2LL << 30}}, 2LL << 30});
    return all;
}

TEST(BodyBudget, WhoGivesWayForTheBudgetsOfRequestBodies) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.label);
        testNow = 1000000;
        ConnectionTable table(2, 0, 0, 0);
        table.setClock(testClock);
        BodyBudget budget(c.memory, c.spool, table);
        Owner owners[2];
        budget.own(0, &owners[0]);
        budget.own(1, &owners[1]);
        std::map<std::string, std::unique_ptr<ConnectionTable::Entry>> slots;
        std::map<std::string, BodyBudget::Account *> accounts;
        std::map<std::string, int> connection; // the connections stand in by their names' addresses
        std::map<uint64_t, std::string> bySerial;
        int loop = 0;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " " + s.name);
            switch (s.op) {
            case Step::Open: {
                // The connection's head is read; its body begins.
                auto &slot = slots[s.name];
                slot = std::make_unique<ConnectionTable::Entry>();
                ConnectionTable::Victim none;
                ASSERT_TRUE(table.enter(*slot, s.address, loop, (void *)s.name, ConnectionTable::State::Serving, none));
                table.begin(*slot);
                BodyBudget::Account *a = budget.open(s.address, loop, (void *)s.name, slot.get());
                loop = 1 - loop; // the bodies spread over two loops: each is told of its own
                accounts[s.name] = a;
                bySerial[a->serial] = s.name;
                break;
            }
            case Step::Take:
            case Step::Refused: {
                for (Owner &o : owners)
                    o.told.clear();
                EXPECT_EQ(budget.take(accounts.at(s.name), s.pool, s.amount), s.op == Step::Take);
                std::string named;
                for (int l = 0; l < 2; l++)
                    for (auto [conn, serial] : owners[l].told) {
                        const std::string name = bySerial.at(serial);
                        EXPECT_EQ(conn, (void *)accounts.at(name)->connection);
                        EXPECT_EQ(accounts.at(name)->loop, l) << name << " was told to another loop";
                        named += (named.empty() ? "" : " ") + name;
                    }
                EXPECT_EQ(named, s.named);
                break;
            }
            case Step::Give:
                budget.give(accounts.at(s.name), s.pool, s.amount);
                break;
            case Step::Move:
                table.progress(*slots.at(s.name), s.amount);
                break;
            case Step::Tick:
                testNow += s.amount;
                break;
            case Step::Complete:
                budget.complete(accounts.at(s.name));
                break;
            case Step::Leave:
                budget.leave(accounts.at(s.name));
                accounts.erase(s.name);
                table.leave(*slots.at(s.name));
                break;
            }
            EXPECT_LE(budget.held(Pool::Spool), c.spool > 0 ? c.spool : INT64_MAX);
            EXPECT_LE(budget.held(Pool::Memory), c.memory > 0 ? c.memory : INT64_MAX);
        }
        for (auto &[address, bytes] : c.heldBy)
            EXPECT_EQ(budget.heldBy(address, Pool::Spool), bytes) << address;
        EXPECT_EQ(budget.held(Pool::Spool), c.held);
        // Every body that leaves gives back all it held, whatever it gave back itself.
        for (auto &[name, account] : accounts)
            budget.leave(account);
        EXPECT_EQ(budget.held(Pool::Spool), 0);
        EXPECT_EQ(budget.held(Pool::Memory), 0);
        EXPECT_EQ(budget.bodies(), 0);
        EXPECT_EQ(budget.heldBy("A", Pool::Spool), 0);
        for (auto &[name, slot] : slots)
            table.leave(*slot);
    }
}

} // namespace
