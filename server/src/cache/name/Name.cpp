#include "cache/name/Name.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/Error.hpp"
#include "cache/CacheSupport.hpp"
#include "db/Sequence.hpp"
#include "db/WriteUnit.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "values/Int.hpp"

namespace corvan {

namespace {

static_assert(sizeof(void *) >= sizeof(long long), "a name id travels as the operation's object");

struct Record {
    long long id;
    std::string name;
    std::atomic<bool> stored{false};
    /** A write behind is queued and has not run yet: further lookups queue nothing. */
    std::atomic<bool> queued{false};
};

struct State {
    // Every service of every report looks its name up: lookups share the lock, only a new name takes
    // it alone.
    std::shared_mutex mutex;
    std::unordered_map<long long, std::unique_ptr<Record>, LLong::Hash, LLong::Equal> byId;
    std::unordered_map<std::string_view, Record *> byText;
    marlo::ConnectionPool *pool = nullptr;
    vrel::OperationQueue *queue = nullptr;
    const char *insert = nullptr;
};

std::unique_ptr<State> state;

State &current() {
    VREL_ASSERT(state);
    return *state;
}

// An insert that another writer of the same name already made is no error: the write behind and an
// on-demand write may race, and the database settles it.
const char *insertOf(marlo::ConnectionPool::Type type) {
    switch (type) {
    case marlo::ConnectionPool::PostgreSQL: return "INSERT INTO name (id, name) VALUES (?, ?) ON CONFLICT (id) DO NOTHING;";
    case marlo::ConnectionPool::MySQL: return "INSERT INTO name (id, name) VALUES (?, ?) ON DUPLICATE KEY UPDATE id=id;";
    default: return "INSERT OR IGNORE INTO name (id, name) VALUES (?, ?);";
    }
}

bool store(State &S, Record &N, marlo::Connection &db) {
    try {
        marlo::PreparedStatement &insert = db.prepareStatement(S.insert);
        insert.setLLong(1, N.id);
        insert.setString(2, N.name.c_str());
        insert.execute();
        marlo::PreparedStatement &select = db.prepareStatement("SELECT name FROM name WHERE id=?;");
        select.setLLong(1, N.id);
        marlo::ResultSet &r = select.executeQuery();
        if (!r.next())
            THROW(marlo::SQLException, "no row after the insert");
        const char *stored = r.getString(1);
        if (!stored || N.name != stored)
            THROW(marlo::SQLException, "the id holds the name '%s'", stored ? stored : "");
        N.stored = true;
        return true;
    } catch (const vrel::Exception &e) {
        vrel::Error::error("%s: %s when storing Name '%s' with id=%lld\n", e.name(), e.message(), N.name.c_str(), N.id);
        return false;
    }
}

void asyncSave(void *object) {
    long long id = pointerAsId(object);
    if (!state)
        return;
    State &S = *state;
    Record *N;
    {
        std::lock_guard lock(S.mutex);
        auto it = S.byId.find(id);
        if (it == S.byId.end())
            return;
        N = it->second.get();
    }
    // A name still not stored after this run, whatever ended it, is queued again by its next lookup.
    struct Done {
        Record *N;
        ~Done() { N->queued = false; }
    } done{N};
    VREL_ASSERT(!N->name.empty());
    if (N->stored)
        return;
    marlo::Connection db = S.pool->waitForConnection(WriteUnit::ConnectionWaitMs);
    if (db)
        store(S, *N, db);
    else
        vrel::Error::error("Cannot sync the Name id %lld from cache to the database -- connection not available\n", N->id);
}

/** Enters a name in both tables; a text already there now leads to this one. */
Record &enter(State &S, long long id, const char *name, bool stored) {
    auto N = std::make_unique<Record>();
    N->id = id;
    N->name = name;
    N->stored = stored;
    Record &entered = *N;
    S.byId[id] = std::move(N);
    S.byText[entered.name] = &entered;
    return entered;
}

} // namespace

void Name::onload(marlo::Connection &db, marlo::ConnectionPool &pool, vrel::OperationQueue *queue) {
    state = std::make_unique<State>();
    state->pool = &pool;
    state->queue = queue;
    state->insert = insertOf(pool.getType());
    marlo::ResultSet &r = db.executeQuery("SELECT name, id FROM name;");
    while (r.next()) {
        const char *name = r.getString(1);
        enter(*state, r.getLLong(2), name ? name : "", true);
    }
    id("vigil");
}

long long Name::id(const char *name) {
    VREL_ASSERT(name);
    State &S = current();
    Record *N = nullptr;
    {
        std::shared_lock lock(S.mutex);
        auto it = S.byText.find(name);
        if (it != S.byText.end()) {
            N = it->second;
            if (N->stored || !S.queue || N->queued.exchange(true))
                return N->id;
        }
    }
    if (!N) {
        std::lock_guard lock(S.mutex);
        auto it = S.byText.find(name); // another thread may have entered it meanwhile
        N = it != S.byText.end() ? it->second : &enter(S, Sequence::next(), name, false);
        if (N->stored || !S.queue || N->queued.exchange(true))
            return N->id;
    }
    S.queue->add(std::make_unique<vrel::Operation>(asyncSave, idAsPointer(N->id)));
    return N->id;
}

const char *Name::string(long long id) {
    State &S = current();
    std::shared_lock lock(S.mutex);
    auto it = S.byId.find(id);
    return it != S.byId.end() ? it->second->name.c_str() : nullptr;
}

// The insert runs without the mutex, which lookups on the request threads wait for: a record is never
// freed while the server runs, and a writer racing on the same name is settled by the insert.
bool Name::syncDatabase(long long id, marlo::Connection &db) {
    State &S = current();
    Record *N;
    {
        std::lock_guard lock(S.mutex);
        auto it = S.byId.find(id);
        if (it == S.byId.end() || it->second->stored)
            return false;
        N = it->second.get();
    }
    return store(S, *N, db);
}

void Name::rolledBack(long long id) {
    State &S = current();
    std::lock_guard lock(S.mutex);
    auto it = S.byId.find(id);
    if (it != S.byId.end())
        it->second->stored = false;
}

void Name::onunload(marlo::Connection &db) {
    if (!state)
        return;
    if (!db) {
        vrel::Error::error("Cannot sync the Name cache to the database -- connection not available\n");
    } else {
        std::lock_guard lock(state->mutex);
        for (auto &[id, N] : state->byId)
            if (!N->stored)
                store(*state, *N, db);
    }
    state.reset();
}

} // namespace corvan
