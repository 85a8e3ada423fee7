#include "cache/user/UserObject.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/ContainerGlobals.hpp"
#include "base/Error.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "services/Services.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "thread/Dispatcher.hpp"
#include "thread/Observable.hpp"
#include "util/Time.hpp"
#include "values/String.hpp"

namespace corvan {

namespace {

constexpr const char *SelectUsers =
    "SELECT id, uname, password, fullname, title, email, phone, mobile, imname, imtype, image, refresh FROM users;";
constexpr const char *InsertUser = "INSERT INTO users (id, uname, password, fullname, title, email, phone, mobile, "
                                   "imname, imtype, image, refresh) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char *UpdateUser = "UPDATE users SET uname=?, password=?, fullname=?, title=?, email=?, phone=?, "
                                   "mobile=?, imname=?, imtype=?, refresh=?, image=? WHERE id=?;";

/** The two passwords that the shipped accounts had; an account still using one is reported. */
constexpr const char *DefaultPasswords[] = {"marigolds", "vigil"};

/** What the two default passwords gave against one stored hash: it holds while the hash stays. */
struct Finding {
    std::string password;
    bool isDefault;
};

struct UserModule {
    std::mutex mutex;
    /** User name to id; guarded by mutex. */
    std::unordered_map<std::string, long long> byName;
    marlo::ConnectionPool *pool = nullptr;
    AuditMessages *messages = nullptr;
    // Written by the settings servlet, read by the audit without a lock.
    std::atomic<bool> auditDefault{true};
    std::atomic<bool> auditMD5{true};

    // The audit's own lock: a user's message is decided under it from the settings and the findings, so
    // a setting changed while the background audit runs is never undone by a finding made before it.
    std::mutex auditMutex;
    std::condition_variable auditDone;
    /** By user id; only the stored hash is kept, as the cache holds it. */
    std::unordered_map<long long, Finding> findings;
    /** The users in the background audit's line (or being hashed); a user is in it at most once. */
    std::unordered_set<long long> queued;
    /** The background audit's threads, from the load to the unload. */
    std::unique_ptr<vrel::Dispatcher> auditors;
    /** Set by the unload: what is in line is dropped, a check under way is the last. */
    std::atomic<bool> stopping{false};
};

UserModule &module() {
    static UserModule M;
    return M;
}

CacheManager &manager() {
    VREL_ASSERT(Cache_Manager);
    return *Cache_Manager;
}

/** The string field as a parameter: empty is absent, NULL. */
const char *orNull(const std::string &s) noexcept { return s.empty() ? nullptr : s.c_str(); }
std::string text(marlo::ResultSet &r, int column) {
    const char *s = r.getString(column);
    return s ? s : "";
}

/** The strings uname to imtype in field order, from parameter first on. */
void bindNine(marlo::PreparedStatement &p, int first, const UserObject &U) {
    p.setString(first, U.uname.c_str());
    const std::string *rest[] = {&U.password, &U.fullname, &U.title, &U.email, &U.phone, &U.mobile, &U.imname, &U.imtype};
    for (const std::string *s : rest)
        p.setString(++first, orNull(*s));
}

void updateRow(marlo::PreparedStatement &p, const UserObject &U) {
    bindNine(p, 1, U);
    p.setInt(10, U.refresh);
    p.setString(11, orNull(U.image));
    p.setLLong(12, U.id);
    p.execute();
}

void setMessage(const UserObject &U, const char *format) {
    std::string message =
        vrel::Exception::format(format, static_cast<long long>(U.id), String::entityify(U.uname.c_str()).c_str());
    module().messages->set(U.id, 2, vrel::Time::now(), message.c_str());
}

constexpr const char *Md5Message = "The account <a href=\"./admin/users/edit?id=%lld\">%s</a> is using old MD5 "
                                   "password hash. Simply update the account to use the new password scheme";
constexpr const char *DefaultMessage = "The account <a href=\"./admin/users/edit?id=%lld\">%s</a> is using a default "
                                       "password";

/** Whether a default password verifies against the user's stored hash; none when the unload stopped the
 *  checks. Two password hashes: the caller holds no lock of the module. */
std::optional<bool> usesDefault(const std::string &uname, const std::string &password) {
    vrel::Principal principal(uname.c_str(), password.c_str());
    for (const char *shipped : DefaultPasswords) {
        if (module().stopping)
            return std::nullopt;
        if (principal.authenticate(shipped))
            return true;
    }
    return false;
}

/** What is known of the user's stored hash; none when it was not checked since it was last changed.
 *  The caller holds a borrow of U. */
std::optional<bool> known(const UserObject &U) {
    UserModule &M = module();
    std::lock_guard lock(M.auditMutex);
    auto it = M.findings.find(U.id);
    if (it == M.findings.end() || it->second.password != U.password)
        return std::nullopt;
    return it->second.isDefault;
}

void remember(const UserObject &U, bool isDefault) {
    UserModule &M = module();
    std::lock_guard lock(M.auditMutex);
    M.findings[U.id] = Finding{U.password, isDefault};
}

/** Sets or unsets the user's message from the settings and what is known of its hash; false when the
 *  default-password audit needs a check of a hash that was not made yet: until it is, the user has no
 *  message (an MD5 finding whose audit was turned off goes at once). The caller holds a borrow of U. */
bool decide(const UserObject &U) {
    UserModule &M = module();
    std::lock_guard lock(M.auditMutex);
    if (!M.messages)
        return true;
    if (M.auditMD5 && U.password.size() == 32)
        setMessage(U, Md5Message);
    else if (!M.auditDefault)
        M.messages->unset(U.id);
    else {
        auto it = M.findings.find(U.id);
        if (it == M.findings.end() || it->second.password != U.password) {
            M.messages->unset(U.id);
            return false;
        }
        if (it->second.isDefault)
            setMessage(U, DefaultMessage);
        else
            M.messages->unset(U.id);
    }
    return true;
}

/** Audits the user at once, on the caller's thread: after a password change, where the administrator
 *  waits for the answer. The caller holds a borrow of U. */
void auditUser(const UserObject &U) {
    if (decide(U))
        return;
    if (std::optional<bool> isDefault = usesDefault(U.uname, U.password)) {
        remember(U, *isDefault);
        decide(U);
    }
}

/** Puts the user in the background audit's line unless it is there already. */
void enqueue(long long id) {
    UserModule &M = module();
    std::lock_guard lock(M.auditMutex);
    if (!M.auditors || M.stopping || !M.queued.insert(id).second)
        return;
    auto item = std::make_unique<long long>(id);
    if (M.auditors->add(item.get()))
        item.release(); // the audit's thread frees it
    else
        M.queued.erase(id);
}

/** Decides the user's message now where that needs no password check, else leaves the check to the
 *  background audit. The caller holds a borrow of U, or U is not cached yet. */
void auditLater(const UserObject &U) {
    if (!decide(U))
        enqueue(U.id);
}

// The audit shares the cores with the logins, whose checks the realm's gate bounds: its threads run at
// a lower priority, so a login waiting for a core goes first.
void lowerPriority() noexcept {
    thread_local bool lowered = false;
    if (!lowered) {
        lowered = true;
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    }
}

/** The background audit of one user in line: its hash copied under a borrow, checked with the user
 *  given back, and the finding kept only if the user still has that hash (a user changed meanwhile was
 *  audited by its change, a deleted one needs nothing). */
void auditQueued(void *item) {
    std::unique_ptr<long long> id(static_cast<long long *>(item));
    UserModule &M = module();
    lowerPriority();
    try {
        std::string uname, password;
        bool needed = false;
        if (!M.stopping) {
            if (UserObject::Read U = UserObject::getForRead(*id)) {
                needed = !decide(*U);
                uname = U->uname;
                password = U->password;
            }
        }
        std::optional<bool> isDefault;
        if (needed)
            isDefault = usesDefault(uname, password);
        if (isDefault && !M.stopping) {
            if (UserObject::Read U = UserObject::getForRead(*id)) {
                if (U->password == password) {
                    remember(*U, *isDefault);
                    decide(*U);
                }
            }
        }
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        vrel::Error::error("User: the password audit of user %lld failed -- %s: %s\n", *id, c.name, c.message);
    }
    std::lock_guard lock(M.auditMutex);
    M.queued.erase(*id);
    if (M.queued.empty())
        M.auditDone.notify_all();
}

/** The background audit's threads: a quarter of the password checks that logins may run at once, at
 *  least one, so that the audit never takes the cores the logins need. */
void startAudit() {
    UserModule &M = module();
    std::lock_guard lock(M.auditMutex);
    M.stopping = false;
    if (!M.auditors)
        M.auditors = std::make_unique<vrel::Dispatcher>(UserObject::auditThreads(), 5, auditQueued);
}

/** Caches the user and indexes its name; an earlier record of the id is freed. */
void putCached(UserObject *U) {
    UserModule &M = module();
    std::unique_ptr<UserObject> earlier(static_cast<UserObject *>(manager().put(CacheSlot_User, U->id, U)));
    std::lock_guard lock(M.mutex);
    if (earlier)
        M.byName.erase(earlier->uname);
    M.byName[U->uname] = U->id;
}

/** Takes the name out of the index when it names the id. */
void unindex(const std::string &uname, long long id) {
    UserModule &M = module();
    std::lock_guard lock(M.mutex);
    auto it = M.byName.find(uname);
    if (it != M.byName.end() && it->second == id)
        M.byName.erase(it);
}

marlo::Connection connection() {
    UserModule &M = module();
    return M.pool ? M.pool->getConnection() : marlo::Connection();
}

void notifyChange(marlo::Connection &db) {
    if (Observable)
        Observable->notifyObservers("user change", &db);
}

/** The user's rows and what only it kept: actions whose every target is the user (with their options
 *  and queued runs), the rules whose last actions these were, its role memberships. Other rules without
 *  actions stay. The target column holds text. */
void deleteRows(marlo::Connection &db, long long id) {
#define ONLY_TARGET                                                                                            \
    "SELECT actionrowid FROM actionrowtarget WHERE target=? AND actionrowid NOT IN (SELECT actionrowid FROM " \
    "actionrowtarget WHERE target<>? OR target IS NULL)"
    static const char *const Statements[] = {
        "DELETE FROM rule WHERE id IN (SELECT ruleid FROM actionrow WHERE id IN (" ONLY_TARGET
        ")) AND id NOT IN (SELECT ruleid FROM actionrow WHERE id NOT IN (" ONLY_TARGET "));",
        "DELETE FROM actionrowoption WHERE actionrowid IN (" ONLY_TARGET ");",
        "DELETE FROM actionqueue WHERE actionrowid IN (" ONLY_TARGET ");",
        "DELETE FROM actionrow WHERE id IN (" ONLY_TARGET ");",
        "DELETE FROM actionrowtarget WHERE target=?;",
    };
#undef ONLY_TARGET
    std::string target = std::to_string(id);
    for (const char *sql : Statements) {
        marlo::PreparedStatement &p = db.prepareStatement(sql);
        int parameters = 0;
        for (const char *c = sql; *c; c++)
            if (*c == '?')
                p.setString(++parameters, target.c_str());
        p.execute();
    }
    for (const char *sql : {"DELETE FROM userroles WHERE userid=?;", "DELETE FROM users WHERE id=?;"}) {
        marlo::PreparedStatement &p = db.prepareStatement(sql);
        p.setLLong(1, id);
        p.execute();
    }
}

/** Deletes the user's picture; only a plain file name of the uploads directory is taken. */
void deleteImage(const std::string &image) {
    if (image.empty() || !vrel::ContainerGlobals::Home)
        return;
    if (image.find('/') != std::string::npos || image == "." || image == "..") {
        vrel::Error::warn("User: image name '%s' is not a file name of the uploads directory -- not deleted\n",
                             image.c_str());
        return;
    }
    std::string path = std::string(vrel::ContainerGlobals::Home) + "/docroot/uploads/" + image;
    if (path.size() > 511)
        return;
    unlink(path.c_str());
}

void storeAudit(marlo::Connection &db, const char *column, bool audit) {
    db.execute("UPDATE corvan SET %s=%d;", column, audit ? 1 : 0);
}

// The setting is in force before the walk decides anyone's message; a user whose hash was not checked yet
// goes to the background audit, so the settings' answer waits for no password hash.
void adoptAudit(std::atomic<bool> &flag, bool audit) {
    flag = audit;
    UserObject::mapRead([](UserObject &U) { auditLater(U); });
}

void setAudit(const char *column, std::atomic<bool> &flag, bool audit) {
    if (flag != audit) {
        marlo::Connection db = connection();
        if (!db)
            THROW(marlo::SQLException,
                  "Cannot update the password audit settings -- Database connection not available");
        storeAudit(db, column, audit);
    }
    adoptAudit(flag, audit);
}

} // namespace

UserObject::UserObject() : CachedObject{CacheSlot_User, 0} {}

UserObject::~UserObject() {
    UserModule &M = module();
    {
        std::lock_guard lock(M.auditMutex);
        M.findings.erase(id);
    }
    if (AuditMessages *messages = M.messages) {
        try {
            messages->unset(id);
        } catch (const vrel::Exception &e) {
            vrel::Error::error("%s: %s\n", e.name(), e.message());
        }
    }
}

void UserObject::setMessages(AuditMessages *messages) noexcept { module().messages = messages; }

// ---- Loading and unloading

void UserObject::onload(marlo::Connection &db, marlo::ConnectionPool &pool) {
    UserModule &M = module();
    {
        std::lock_guard lock(M.mutex);
        M.byName.clear();
    }
    M.pool = &pool;
    marlo::ResultSet &settings = db.executeQuery("SELECT auditdefaultpasswords, auditmd5passwords FROM corvan;");
    if (!settings.next())
        THROW_PLAIN(vrel::AssertException, "Cannot initialize the password audit state");
    M.auditDefault = settings.getInt(1) != 0;
    M.auditMD5 = settings.getInt(2) != 0;
    marlo::ResultSet &r = db.executeQuery("%s", SelectUsers);
    // The default-password checks (two password hashes a user) run after the start, in the background:
    // the port does not wait for them.
    std::vector<long long> unchecked;
    while (r.next()) {
        auto U = std::make_unique<UserObject>();
        U->id = r.getLLong(1);
        U->uname = text(r, 2);
        U->password = text(r, 3);
        U->fullname = text(r, 4);
        U->title = text(r, 5);
        U->email = text(r, 6);
        U->phone = text(r, 7);
        U->mobile = text(r, 8);
        U->imname = text(r, 9);
        U->imtype = text(r, 10);
        U->image = text(r, 11);
        U->refresh = r.getInt(12);
        U->written();
        if (!decide(*U))
            unchecked.push_back(U->id);
        putCached(U.release());
    }
    startAudit();
    for (long long id : unchecked)
        enqueue(id);
}

void UserObject::onunload(marlo::Connection &db) {
    endAudit();
    UserModule &M = module();
    std::vector<long long> ids;
    {
        std::lock_guard lock(M.mutex);
        for (const auto &[uname, id] : M.byName)
            ids.push_back(id);
        M.byName.clear();
    }
    marlo::PreparedStatement *update = nullptr;
    std::exception_ptr failure;
    for (long long id : ids) {
        std::unique_ptr<UserObject> U(static_cast<UserObject *>(manager().remove(CacheSlot_User, id)));
        if (!U || failure)
            continue;
        try {
            if (!update)
                update = &db.prepareStatement(UpdateUser);
            updateRow(*update, *U);
        } catch (const vrel::Exception &) {
            failure = std::current_exception();
        }
    }
    M.pool = nullptr;
    if (failure)
        std::rethrow_exception(failure);
}

// ---- Borrowing

UserObject::Read UserObject::getForRead(long long id) { return Read(manager().getForRead(CacheSlot_User, id)); }

UserObject::Write UserObject::getForWrite(long long id) { return Write(manager().getForWrite(CacheSlot_User, id)); }

bool UserObject::has(long long id) { return manager().has(CacheSlot_User, id); }

void UserObject::mapRead(const std::function<void(UserObject &user)> &apply) {
    VREL_ASSERT(apply);
    manager().mapRead(CacheSlot_User, [&apply](CachedObject *object) { apply(*static_cast<UserObject *>(object)); });
}

void UserObject::mapWrite(const std::function<void(UserObject &user)> &apply) {
    VREL_ASSERT(apply);
    manager().mapWrite(CacheSlot_User, [&apply](CachedObject *object) { apply(*static_cast<UserObject *>(object)); });
}

// ---- The name index

long long UserObject::getId(const char *uname) {
    VREL_ASSERT(uname);
    UserModule &M = module();
    std::lock_guard lock(M.mutex);
    auto it = M.byName.find(uname);
    return it == M.byName.end() ? -1 : it->second;
}

bool UserObject::hasUname(const char *uname) { return getId(uname) != -1; }

void UserObject::reloadCache(UserObject *U, const char *oldName) {
    VREL_ASSERT(U);
    if (!oldName || !*oldName)
        return;
    UserModule &M = module();
    {
        std::lock_guard lock(M.mutex);
        M.byName.erase(oldName);
        M.byName[U->uname] = U->id;
    }
    vrel::Realm::getInstance()->invalidate(oldName);
}

// ---- Writing

void UserObject::save(std::unique_ptr<UserObject> &U) {
    VREL_ASSERT(U);
    std::unique_ptr<UserObject> user = std::move(U);
    marlo::Connection db = connection();
    if (!db)
        THROW(marlo::SQLException, "Cannot add new user to Cache -- Connection not available");
    bool cached = false;
    try {
        user->id = Sequence::next();
        marlo::PreparedStatement &p = db.prepareStatement(InsertUser);
        p.setLLong(1, user->id);
        bindNine(p, 2, *user);
        p.setString(11, orNull(user->image));
        p.setInt(12, user->refresh);
        p.execute();
        user->written();
        putCached(user.get());
        cached = true;
    } catch (...) {
        if (cached) {
            unindex(user->uname, user->id);
            manager().remove(CacheSlot_User, user->id);
        }
        throw;
    }
    user.release(); // the cache's now
    notifyChange(db);
}

void UserObject::update(Write U) {
    VREL_ASSERT(U);
    marlo::Connection db = connection();
    if (!db)
        THROW(marlo::SQLException, "Cannot update user -- Connection not available");
    updateRow(db.prepareStatement(UpdateUser), *U);
    // The realm reloads a user whose credentials changed: a changed password no longer lets in by what
    // it verified before, and the sessions holding the old principal end. Other changes keep them.
    std::string before = U->writtenUname_;
    bool changed = U->uname != U->writtenUname_ || U->password != U->writtenPassword_;
    std::string uname = U->uname;
    U->written();
    U.reset();
    if (changed) {
        vrel::Realm::getInstance()->invalidate(before.c_str());
        vrel::Realm::getInstance()->invalidate(uname.c_str());
    }
    notifyChange(db);
}

void UserObject::remove(long long id) {
    marlo::Connection db = connection();
    if (!db)
        THROW(marlo::SQLException, "Cannot delete the user -- Connection not available");
    std::unique_ptr<UserObject> U(static_cast<UserObject *>(manager().remove(CacheSlot_User, id)));
    if (!U)
        THROW(vrel::ServletException, "User not found");
    unindex(U->uname, id);
    try {
        db.beginTransaction();
        deleteRows(db, id);
        db.commit();
    } catch (...) {
        try {
            db.rollback();
        } catch (const vrel::Exception &) {
        }
        putCached(U.release());
        throw;
    }
    vrel::Realm::getInstance()->invalidate(U->uname.c_str());
    deleteImage(U->image);
    U.reset();
    notifyChange(db);
}

// ---- Password audit

void UserObject::audit(const char *uname) {
    VREL_ASSERT(uname);
    long long id = getId(uname);
    if (id < 0)
        return;
    if (Read U = getForRead(id))
        auditUser(*U);
}

int UserObject::auditPassword(const char *uname) {
    VREL_ASSERT(uname);
    long long id = getId(uname);
    if (id < 0)
        return 0;
    Read U = getForRead(id);
    if (!U || U->password.size() <= 32)
        return 0;
    std::optional<bool> isDefault = known(*U);
    if (!isDefault && (isDefault = usesDefault(U->uname, U->password)))
        remember(*U, *isDefault);
    return isDefault && !*isDefault;
}

int UserObject::auditThreads() { return std::max(1, vrel::Realm::hashesAtOnce() / 4); }

void UserObject::endAudit() {
    UserModule &M = module();
    std::unique_ptr<vrel::Dispatcher> auditors;
    {
        std::lock_guard lock(M.auditMutex);
        M.stopping = true;
        auditors = std::move(M.auditors);
    }
    auditors.reset(); // runs what is left in line, each at once, and joins the threads
    std::lock_guard lock(M.auditMutex);
    M.queued.clear();
    M.findings.clear();
    M.auditDone.notify_all();
}

bool UserObject::awaitAudit(long long milliseconds) {
    UserModule &M = module();
    std::unique_lock lock(M.auditMutex);
    return M.auditDone.wait_for(lock, std::chrono::milliseconds(milliseconds), [&M] { return M.queued.empty(); });
}

bool UserObject::isDefaultPassword(const char *password) noexcept {
    for (const char *shipped : DefaultPasswords)
        if (password && strcmp(password, shipped) == 0)
            return true;
    return false;
}

bool UserObject::hasPassword(const char *uname, const char *password) {
    VREL_ASSERT(uname && password);
    long long id = getId(uname);
    if (id < 0)
        return false;
    // A copy, so that the hash runs with the user given back.
    std::string stored;
    if (Read U = getForRead(id))
        stored = U->password;
    else
        return false;
    vrel::Principal principal(uname, stored.c_str());
    return principal.authenticate(password);
}

bool UserObject::getAuditMD5Password() noexcept { return module().auditMD5; }
bool UserObject::getAuditDefaultPassword() noexcept { return module().auditDefault; }
void UserObject::setAuditMD5Password(bool audit) { setAudit("auditmd5passwords", module().auditMD5, audit); }
void UserObject::setAuditDefaultPassword(bool audit) {
    setAudit("auditdefaultpasswords", module().auditDefault, audit);
}
void UserObject::storeAuditMD5Password(marlo::Connection &db, bool audit) { storeAudit(db, "auditmd5passwords", audit); }
void UserObject::storeAuditDefaultPassword(marlo::Connection &db, bool audit) {
    storeAudit(db, "auditdefaultpasswords", audit);
}
void UserObject::adoptAuditMD5Password(bool audit) { adoptAudit(module().auditMD5, audit); }
void UserObject::adoptAuditDefaultPassword(bool audit) { adoptAudit(module().auditDefault, audit); }

} // namespace corvan
