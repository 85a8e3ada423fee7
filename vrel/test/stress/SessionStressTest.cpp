// Sessions and principals shared by many threads, as the processor threads share them: lookups,
// reuse and releases of sessions; logins, role checks and password changes while the cache drops
// users. Run under the thread sanitizer as well (make tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/SchemaTables.hpp"
#include "../support/Watchdog.hpp"
#include "marlo/ConnectionPool.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "ssl/Crypto.hpp"

using namespace vrel;

namespace {

std::vector<std::string> attributeValues(HttpSession *session) {
    std::vector<std::string> values;
    session->map([](const char *, const char *value, void *out) { static_cast<std::vector<std::string> *>(out)->push_back(value); },
                 &values);
    return values;
}

// Each client marks its sessions and comes back with earlier ids. A lookup that returns a session
// with another id or another client's mark, or a freed one (the sanitizers), fails. More sessions
// are made than the reuse threshold, so reuse runs while other threads look ids up; with the small
// limit, sessions also give way at it while they are looked up.
TEST(SessionStress, ClientsNeverShareASession) {
    Watchdog watchdog("the session stress run", std::chrono::seconds(240));
    for (int limit : {SessionManager::DefaultMaxActiveSessions, 64}) {
        Context context;
        SessionManager manager(context.getArena(), &context);
        manager.setMaxActiveSessions(limit);
        std::atomic<int> wrong{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 6; t++)
            clients.emplace_back([&, t] {
                std::vector<std::pair<std::string, std::string>> mine; // id, mark
                for (int n = 0; n < 600; n++) {
                    Ref<HttpSession> s = manager.createSession();
                    if (!s) {
                        wrong++;
                        continue;
                    }
                    std::string mark = std::to_string(t) + "/" + std::to_string(n);
                    s->setAttribute("mark", "%s", mark.c_str());
                    if (n % 3 == 0)
                        s->access();
                    mine.emplace_back(s->getId(), mark);
                    s.reset();
                    const auto &[earlierId, earlierMark] = mine[(size_t)n / 2];
                    if (Ref<HttpSession> found = manager.findSession(earlierId.c_str())) {
                        if (earlierId != found->getId() || attributeValues(found.get()) != std::vector<std::string>{earlierMark})
                            wrong++;
                        if (n % 5 == 0)
                            found->invalidate();
                        found.reset();
                    }
                }
            });
        for (auto &c : clients)
            c.join();
        EXPECT_EQ(wrong, 0) << "limit " << limit;
    }
}

// Logins of one user at the same moment, on new sessions and on sessions the clients brought: after
// each round the user holds exactly its limit, and every login got a session.
TEST(SessionStress, OverlappingLoginsOfOneUserLeaveExactlyTheLimit) {
    Watchdog watchdog("the overlapping logins run", std::chrono::seconds(240));
    constexpr int Threads = 6, Rounds = 150;
    for (int limit : {1, 3}) {
        Context context;
        SessionManager manager(context.getArena(), &context);
        manager.setMaxSessionsPerUser(limit);
        Ref<Principal> user(new Principal("user", "x"));
        std::mutex keptMutex;
        std::vector<Ref<HttpSession>> kept;
        std::atomic<int> refused{0};
        std::vector<int> live; // after each round
        bool checking = false;
        std::barrier sync(Threads, [&]() noexcept {
            if ((checking = !checking))
                return; // the logins start
            std::erase_if(kept, [](Ref<HttpSession> &s) { return !s->isValid(); });
            live.push_back((int)kept.size());
        });
        std::vector<std::thread> clients;
        for (int t = 0; t < Threads; t++)
            clients.emplace_back([&, t] {
                for (int r = 0; r < Rounds; r++) {
                    Ref<HttpSession> s = manager.createSession();
                    if (t % 2)
                        s->access(); // brought back by its client: the login renews it
                    sync.arrive_and_wait();
                    Ref<HttpSession> in = manager.login(s.get(), user.get(), "FORM");
                    if (in) {
                        std::lock_guard lock(keptMutex);
                        kept.push_back(std::move(in));
                    } else {
                        refused++;
                    }
                    s.reset();
                    sync.arrive_and_wait();
                }
            });
        for (auto &c : clients)
            c.join();
        EXPECT_EQ(refused, 0) << "limit " << limit;
        EXPECT_EQ(live, std::vector<int>(Rounds, limit)) << "limit " << limit;
        kept.clear();
        user->purge();
    }
}

// The users live in SQLite; what is checked is the cache's sharing, not the database.
TEST(SessionStress, PrincipalsReadWhileTheRealmDropsThem) {
    Watchdog watchdog("the realm stress run", std::chrono::seconds(240));
    Realm *realm = Realm::getInstance();
    realm->setDatabase(std::make_unique<marlo::ConnectionPool>(marlo::test::urlOf("sqlite")));
    {
        marlo::Connection db = realm->getDatabase()->getConnectionOrException();
        vrel::test::makeTables(db, "sqlite", {"users", "roles", "userroles"});
        db.execute("INSERT INTO roles (id, role) VALUES (100, 'member')");
        for (int i = 0; i < 8; i++) {
            db.execute("INSERT INTO users (id, uname, password) VALUES (%d, 'user%d', '%s')", i + 1, i, Crypto::md5("pass").c_str());
            db.execute("INSERT INTO userroles (userid, roleid) VALUES (%d, 100)", i + 1);
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&, t] {
            for (int n = 0; n < 200; n++) {
                std::string name = "user" + std::to_string((n + t) % 8);
                Ref<Principal> p = n % 2 ? realm->getPrincipal(name.c_str()) : realm->authenticate(name.c_str(), "pass");
                if (!p || !p->hasRole("member") || !p->authenticate("pass") || name != p->getName())
                    failures++;
                if (p && n % 3 == 0)
                    p->setPassword(Crypto::md5("pass").c_str());
            }
        });
    std::thread invalidator([&] {
        for (int n = 0; !stop; n++)
            realm->invalidate(("user" + std::to_string(n % 8)).c_str());
    });
    for (auto &t : readers)
        t.join();
    stop = true;
    invalidator.join();
    EXPECT_EQ(failures, 0);
    Realm::free();
}

} // namespace
