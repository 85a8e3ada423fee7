#include "cache/user/UserObject.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ContainerGlobals.hpp"
#include "base/Error.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "services/Services.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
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

struct UserModule {
    std::mutex mutex;
    /** User name to id; guarded by mutex. */
    std::unordered_map<std::string, long long> byName;
    marlo::ConnectionPool *pool = nullptr;
    AuditMessages *messages = nullptr;
    // Written by the settings servlet, read by the audit without a lock.
    std::atomic<bool> auditDefault{true};
    std::atomic<bool> auditMD5{true};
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

/** Verifies the password against the user's stored hash the way the realm does at a login. */
bool verifies(const UserObject &U, const char *password) {
    vrel::Principal principal(U.uname.c_str(), U.password.c_str());
    return principal.authenticate(password);
}

void setMessage(const UserObject &U, const char *format) {
    std::string message =
        vrel::Exception::format(format, static_cast<long long>(U.id), String::entityify(U.uname.c_str()).c_str());
    module().messages->set(U.id, 2, vrel::Time::now(), message.c_str());
}

void auditUser(const UserObject &U) {
    UserModule &M = module();
    if (!M.messages)
        return;
    if (M.auditMD5 && U.password.size() == 32)
        setMessage(U, "The account <a href=\"./admin/users/edit?id=%lld\">%s</a> is using old MD5 password hash. "
                      "Simply update the account to use the new password scheme");
    else if (!M.auditDefault)
        M.messages->unset(U.id);
    else if (verifies(U, DefaultPasswords[0]) || verifies(U, DefaultPasswords[1]))
        setMessage(U, "The account <a href=\"./admin/users/edit?id=%lld\">%s</a> is using a default password");
    else
        M.messages->unset(U.id);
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

void adoptAudit(std::atomic<bool> &flag, bool audit) {
    flag = audit;
    UserObject::mapRead([](UserObject &U) { auditUser(U); });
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
    if (AuditMessages *messages = module().messages) {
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
        auditUser(*U);
        putCached(U.release());
    }
}

void UserObject::onunload(marlo::Connection &db) {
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
    if (!U)
        return 0;
    return U->password.size() > 32 && !verifies(*U, DefaultPasswords[0]) && !verifies(*U, DefaultPasswords[1]);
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
