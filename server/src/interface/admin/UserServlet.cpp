// The users administration on "/admin/users/*" and "/api/2/admin/users/*". No answer carries a stored
// password hash; passwords are stored as libsodium hashes; a user changing their own password gives the
// current one, checked as a login is (a wrong one is a failed login of the address). An agents' account
// (collector access only) keeps its credentials and picture. A new password has at least eight
// characters. Every field of an update is checked before anything changes. A new password, a new name
// or a deletion ends every session of the account.
// Pictures are named by the server from the user's id and a random part, must begin with an image
// signature and are bounded in size; a user's record can point only at a picture made for that user.
#include "interface/admin/UserServlet.hpp"

#include <regex.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ContainerGlobals.hpp"
#include "cache/user/UserObject.hpp"
#include "authenticate/LoginThrottle.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/Part.hpp"
#include "interface/admin/RoleChange.hpp"
#include "io/File.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Host.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "notification/SystemMessages.hpp"
#include "roles/AccessManager.hpp"
#include "ssl/Crypto.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "template/Service.hpp"
#include "util/Random.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"

using namespace vrel;

namespace corvan {

namespace {

/** The largest picture accepted. */
constexpr int64_t MaxImageBytes = 1024 * 1024;

// ---- The form

enum Field { Id, Uname, Password, Currentpassword, Fullname, Title, Email, Phone, Mobile, Imname, Imtype, Image, Fields };

const struct {
    const char *name;
    bool required;
    int maxLength;
} FormTable[Fields] = {
    {"id", false, 20},           {"uname", true, 20},     {"password", true, 128}, {"currentpassword", false, 128},
    {"fullname", true, 255},     {"title", false, 255},   {"email", false, 255},   {"phone", false, 40},
    {"mobile", false, 40},       {"imname", false, 255},  {"imtype", false, 20},   {"image", false, 255},
};

/** The form's rows with the request's values, ended by a row without a name. */
struct Form {
    InputField rows[Fields + 1] = {};

    /** On update an empty password keeps the stored one, so it is not required there. */
    Form(HttpRequest *req, bool creating) {
        for (int f = 0; f < Fields; f++) {
            rows[f].name = FormTable[f].name;
            rows[f].required = FormTable[f].required && (creating || f != Password);
            rows[f].maxLength = FormTable[f].maxLength;
            const char *value = req->getParameter("%s", FormTable[f].name);
            rows[f].value = f == Image && value ? File::basename(value) : value;
        }
    }
    const char *value(Field f) const noexcept { return rows[f].value ? rows[f].value : ""; }
    bool empty(Field f) const noexcept { return !rows[f].value || !*rows[f].value; }
};

const Form &form(const ServiceContext &t) { return *static_cast<const Form *>(t.data); }

// ---- Checks

bool matches(const char *pattern, const char *text) {
    regex_t r;
    VREL_ASSERT(regcomp(&r, pattern, REG_EXTENDED | REG_NOSUB) == 0);
    bool match = regexec(&r, text, 0, nullptr, 0) == 0;
    regfree(&r);
    return match;
}

/** A name that a Basic login can carry (no colon) and a log line shows plainly. */
void requireValidUname(const char *uname) {
    if (!matches("^[A-Za-z0-9._@-]{1,20}$", uname))
        THROW_PLAIN(ServletException, "uname: Invalid user name (1 to 20 letters, digits and . _ @ -)");
}

bool check(ServiceContext &t) { return Service::checkInputFields(t); }

constexpr const char *NameTaken = "User Name already exists. Please choose another one\n";

/** Whether a user other than except has a name that the database takes for uname: it may compare
 *  without regard to case or to blanks at the end, and a login finds a user only by its exact name,
 *  so two such names would be one row to the database and two accounts to the server. */
bool nameTaken(marlo::Connection &db, const char *uname, long long except) {
    marlo::PreparedStatement &p = db.prepareStatement("SELECT id FROM users WHERE uname=?;");
    p.setString(1, uname);
    marlo::ResultSet &r = p.executeQuery();
    while (r.next())
        if (r.getLLong(1) != except)
            return true;
    return false;
}

/** The uploads directory of the home. */
std::string uploads() { return std::string(ContainerGlobals::Home ? ContainerGlobals::Home : ".") + "/docroot/uploads"; }

/** Whether name is a picture that the upload made for the user and that exists. */
bool isOwnPicture(long long userId, const char *name) {
    char pattern[96];
    snprintf(pattern, sizeof pattern, "^%lld-[0-9a-f]{32}\\.(png|gif|jpg|tiff)$", userId);
    return matches(pattern, name) && File::isFile((uploads() + "/" + name).c_str());
}

/** Deletes a user's former picture unless another user still shows it (older releases let users share
 *  one) or its name is no plain file name. */
void deletePicture(const std::string &name, long long owner) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return;
    bool shared = false;
    UserObject::mapRead([&](UserObject &U) { shared = shared || (U.id != owner && U.image == name); });
    if (!shared)
        File::remove((uploads() + "/" + name).c_str());
}

// ---- Sessions

/** Ends the sessions of the name in every context of the request's host. */
void endSessions(HttpRequest *req, const std::string &uname) {
    Context *context = req->getContext();
    if (!context)
        return;
    if (Host *host = context->getHost()) {
        for (const auto &c : host->getContexts())
            if (SessionManager *sessions = c->getSessionManager())
                sessions->invalidateUser(uname.c_str());
    } else if (SessionManager *sessions = context->getSessionManager()) {
        sessions->invalidateUser(uname.c_str());
    }
}

bool isAdmin(const ServiceContext &t) { return Access_Manager->isAdminUser(t.userid); }

const char *json(const ServiceContext &t, const std::string &s) { return Service::json(t.req->getArena(), s.c_str()); }

long long requiredId(ServiceContext &t) {
    const char *id = t.req->getParameter("id");
    if (!id || !*id)
        THROW_PLAIN(ServletException, "Missing required id parameter");
    return Str::parseLLong(id);
}

// ---- The current password

/** Whether the requester's current password verifies, checked as a login is: through the realm's gate
 *  of password checks, a wrong one counted as a failed login of the address and the user (one the realm
 *  had no room to check only where the address failed lately), and none checked while the address must
 *  wait. When not, the request has been answered (403, 429 or 503). */
bool currentPasswordVerifies(ServiceContext &t, const char *uname, const char *password) {
    LoginThrottle::Attempt attempt(t.req->getRemoteAddr(), uname);
    if (int wait = attempt.wait()) {
        t.res->setHeader("Retry-After", "%d", wait);
        Service::sendError(t, 429, "Too many failed logins, try again later\n");
        return false;
    }
    if (!password || !*password) {
        Service::sendError(t, 403, "The current password is wrong\n");
        return false;
    }
    Realm::Verdict verdict = Realm::Verdict::Refused;
    Ref<Principal> principal;
    if (!attempt.full())
        principal = Realm::getInstance()->authenticate(uname, password, &verdict, attempt.line());
    if (attempt.full() || verdict == Realm::Verdict::Busy) {
        attempt.busy(uname);
        t.res->setHeader("Retry-After", "1");
        Service::sendError(t, 503, "Too many logins at once, try again later\n");
        return false;
    }
    if (!principal) {
        attempt.failed(uname);
        Service::sendError(t, 403, "The current password is wrong\n");
        return false;
    }
    attempt.succeeded(uname, verdict != Realm::Verdict::Remembered, principal.get());
    return true;
}

// ---- Role memberships

/** Raises "Role id %lld not found" for the first of the roles that does not exist. */
void requireKnownRoles(marlo::Connection &db, const std::set<long long> &roles) {
    if (roles.empty())
        return;
    std::set<long long> known;
    marlo::ResultSet &r = db.executeQuery("SELECT id FROM roles;");
    while (r.next())
        known.insert(r.getLLong(1));
    for (long long role : roles)
        if (!known.count(role))
            THROW(ServletException, "Role id %lld not found", role);
}

/** The roles that the request sets for the user: the non-empty "roleid" values, when the requester is
 *  an administrator and the request names "roleid" at all; none otherwise, and the memberships stay.
 *  Checked before anything changes: an administrator keeps an administrator role of their own. */
std::optional<std::set<long long>> requestedRoles(ServiceContext &t, long long userId) {
    std::vector<const char *> values = t.req->getParameterValues("roleid");
    if (values.empty() || !isAdmin(t))
        return std::nullopt;
    std::set<long long> roles;
    for (const char *v : values)
        if (v && *v)
            roles.insert(Str::parseLLong(v));
    if (userId == t.userid) {
        bool admin = false;
        for (long long role : roles)
            admin = admin || Access_Manager->isAdminRole(role);
        if (!admin)
            THROW_PLAIN(ServletException, "You cannot remove yourself from the admin role");
    }
    requireKnownRoles(*t.db, roles);
    return roles;
}

void setMemberships(ServiceContext &t, long long userId, const std::optional<std::set<long long>> &roles) {
    if (!roles)
        return;
    RoleChange::run(*t.db, [&](marlo::Connection &db) {
        // Again inside the transaction: a role deleted since the check is not named.
        requireKnownRoles(db, *roles);
        marlo::PreparedStatement &remove = db.prepareStatement("DELETE FROM userroles WHERE userid=?;");
        remove.setLLong(1, userId);
        remove.execute();
        marlo::PreparedStatement &insert = db.prepareStatement("INSERT INTO userroles(userid, roleid) VALUES(?, ?);");
        for (long long role : *roles) {
            insert.setLLong(1, userId);
            insert.setLLong(2, role);
            insert.execute();
        }
    });
}

// ---- Services

void list(ServiceContext &t) {
    if (!isAdmin(t))
        THROW_PLAIN(ServletException, "Permission denied");
    marlo::ResultSet &r =
        t.db->executeQuery("SELECT id, uname, fullname, image, title, email, mobile, imname, imtype FROM users ORDER BY fullname");
    OutputStream *out = t.res->getOutputStream();
    out->print("[");
    const char *separator = "";
    Arena *A = t.req->getArena();
    while (r.next()) {
        long long id = r.getLLong(1);
        const char *avatar = Access_Manager->isAdminUser(id)       ? "avatar-1.png"
                             : Access_Manager->isCollectorUser(id) ? "avatar-2.png"
                                                                   : "avatar-3.png";
        out->print("%s{\"id\":%lld,\"uname\":\"%s\",\"fullname\":\"%s\",\"image\":\"%s\",\"title\":\"%s\",\"email\":\"%s\","
                   "\"mobile\":\"%s\",\"imname\":\"%s\",\"imtype\":\"%s\",\"avatar\":\"%s\",\"unsafepassword\":%d}",
                   separator, id, Service::json(A, r.getString(2)), Service::json(A, r.getString(3)),
                   Service::json(A, r.getString(4)), Service::json(A, r.getString(5)), Service::json(A, r.getString(6)),
                   Service::json(A, r.getString(7)), Service::json(A, r.getString(8)), Service::json(A, r.getString(9)),
                   avatar, System_Messages && System_Messages->has(id) ? 1 : 0);
        separator = ",";
    }
    out->print("]");
}

// The stored hash never leaves the server: "password" is always empty, and an empty password on update
// keeps the stored one.
void get(ServiceContext &t) {
    long long id = requiredId(t);
    if (id != t.userid && !isAdmin(t)) {
        Service::sendError(t, 403, "Permission denied\n");
        return;
    }
    StringBuffer out(1024);
    {
        UserObject::Read U = UserObject::getForRead(id);
        if (!U)
            THROW_PLAIN(ServletException, "User not found");
        out.append("{\"id\":%lld,\"uname\":\"%s\",\"password\":\"\",\"roles\":[", U->id, json(t, U->uname));
        const char *separator = "";
        Access_Manager->listAssignedRolesForUser(id).map([&](int64_t role) {
            out.append("%s%lld", separator, static_cast<long long>(role));
            separator = ",";
        });
        out.append("],\"fullname\":\"%s\",\"image\":\"%s\",\"title\":\"%s\",\"email\":\"%s\",\"phone\":\"%s\","
                   "\"mobile\":\"%s\",\"imname\":\"%s\",\"imtype\":\"%s\"}",
                   json(t, U->fullname), json(t, U->image), json(t, U->title), json(t, U->email), json(t, U->phone),
                   json(t, U->mobile), json(t, U->imname), json(t, U->imtype));
    }
    t.res->getOutputStream()->write(out.toString(), out.length());
}

/** The contact fields of the form into the record. */
void setContact(UserObject &U, const Form &f) {
    U.fullname = f.value(Fullname);
    U.title = f.value(Title);
    U.email = f.value(Email);
    U.phone = f.value(Phone);
    U.mobile = f.value(Mobile);
    U.imname = f.value(Imname);
    U.imtype = f.value(Imtype);
}

void create(ServiceContext &t) {
    const Form &f = form(t);
    const char *uname = f.value(Uname);
    requireValidUname(uname);
    CheckNewPassword(f.value(Password));
    if (UserObject::hasUname(uname) || nameTaken(*t.db, uname, -1)) {
        Service::sendError(t, 400, NameTaken);
        return;
    }
    // A picture is made for an account that exists: one named here would be another's or the client's.
    if (!f.empty(Image))
        THROW_PLAIN(ServletException, "Invalid image file");
    auto U = std::make_unique<UserObject>();
    U->uname = uname;
    U->password = Crypto::sodiumPassword(f.value(Password));
    setContact(*U, f);
    std::optional<std::set<long long>> roles = requestedRoles(t, -1);
    try {
        UserObject::save(U);
    } catch (const marlo::SQLException &) {
        // Another request took the name meanwhile: the database refused the second.
        if (!nameTaken(*t.db, uname, -1))
            throw;
        Service::sendError(t, 400, NameTaken);
        return;
    }
    setMemberships(t, UserObject::getId(uname), roles);
    UserObject::audit(uname);
}

void update(ServiceContext &t) {
    const Form &f = form(t);
    long long id = f.empty(Id) ? -1 : Str::parseLLong(f.value(Id));
    if (id != t.userid && !isAdmin(t)) {
        Service::sendError(t, 403, "Permission denied\n");
        return;
    }
    bool self = id == t.userid;
    std::optional<std::set<long long>> roles = requestedRoles(t, id);
    std::string oldName, newName;
    bool credentials = false;
    {
        UserObject::Write U = UserObject::getForWrite(id);
        if (!U)
            THROW_PLAIN(ServletException, "User not found");
        oldName = U->uname;
        newName = f.value(Uname);
        bool renamed = newName != oldName;
        bool newPassword = !f.empty(Password);
        bool newImage = !f.empty(Image) && f.value(Image) != U->image;
        // An agents' account keeps what the agents log in with: a change would lock every agent out.
        if (self && (renamed || newPassword || newImage) && !isAdmin(t) && Access_Manager->isCollectorOnlyUser(id)) {
            U.reset();
            Service::sendError(t, 403, "Permission denied\n");
            return;
        }
        if (newPassword)
            CheckNewPassword(f.value(Password));
        if (renamed) {
            requireValidUname(newName.c_str());
            if (UserObject::hasUname(newName.c_str()) || nameTaken(*t.db, newName.c_str(), id)) {
                U.reset();
                Service::sendError(t, 400, NameTaken);
                return;
            }
        }
        if (newImage && !isOwnPicture(id, f.value(Image)))
            THROW_PLAIN(ServletException, "Invalid image file");
        // Whoever holds a session must also know the password before setting another.
        if (newPassword && self && !currentPasswordVerifies(t, oldName.c_str(), f.value(Currentpassword)))
            return;
        credentials = renamed || newPassword;
        U->uname = newName;
        if (newPassword)
            U->password = Crypto::sodiumPassword(f.value(Password));
        setContact(*U, f);
        std::string oldImage;
        if (newImage) {
            oldImage = U->image;
            U->image = f.value(Image);
        }
        if (renamed)
            UserObject::reloadCache(U.get(), oldName.c_str());
        UserObject::update(std::move(U));
        deletePicture(oldImage, id);
    }
    // Ended before anything else can fail: the new credentials are stored.
    if (credentials) {
        endSessions(t.req, oldName);
        if (newName != oldName) {
            endSessions(t.req, newName);
            LoginThrottle::forget(oldName.c_str());
        }
        UserObject::audit(newName.c_str());
    }
    setMemberships(t, id, roles);
    if (credentials && self)
        Service::logout(t);
}

void remove(ServiceContext &t) {
    long long id = requiredId(t);
    if (id == t.userid)
        THROW_PLAIN(ServletException, "You cannot delete yourself");
    std::string uname;
    {
        UserObject::Read U = UserObject::getForRead(id);
        if (!U)
            THROW_PLAIN(ServletException, "User not found");
        uname = U->uname;
    }
    if (Access_Manager->isAdminUser(id)) {
        std::vector<long long> others;
        UserObject::mapRead([&](UserObject &U) {
            if (U.id != id)
                others.push_back(U.id);
        });
        bool another = false;
        for (long long other : others)
            another = another || Access_Manager->isAdminUser(other);
        if (!another)
            THROW_PLAIN(ServletException, "You cannot delete the last administrator");
    }
    UserObject::remove(id);
    endSessions(t.req, uname);
    LoginThrottle::forget(uname.c_str());
}

/** The picture's kind by its first bytes; null when it is none of the four. */
const char *pictureKind(const char *data, int64_t size) {
    const struct {
        const char *signature;
        size_t length;
        const char *extension;
    } Kinds[] = {{"\x89PNG\r\n\x1a\n", 8, "png"}, {"GIF87a", 6, "gif"}, {"GIF89a", 6, "gif"},
                 {"\xFF\xD8\xFF", 3, "jpg"},       {"II*\0", 4, "tiff"}, {"MM\0*", 4, "tiff"}};
    for (const auto &k : Kinds)
        if (size >= (int64_t)k.length && memcmp(data, k.signature, k.length) == 0)
            return k.extension;
    return nullptr;
}

/** The text of a form field part or parameter. */
const char *field(HttpRequest *req, const char *name) {
    if (Part *p = req->getPart(name))
        if (!p->isaFile())
            return p->getContentAsString();
    return req->getParameter("%s", name);
}

void imageUpload(ServiceContext &t) {
    Part *image = t.req->getPart("uploadimage");
    if (!image)
        THROW_PLAIN(ServletException, "Uploading user image -- Missing upload image parameter");
    const char *id = field(t.req, "id");
    if (!id || !*id)
        THROW_PLAIN(ServletException, "Uploading user image -- Misssing id parameter");
    long long userId = Str::parseLLong(id);
    if (!image->isaFile())
        THROW_PLAIN(ServletException, "Uploading user image -- Invalid file type");
    const char *type = image->getContentType();
    if (!type || !Str::sub(type, "image/"))
        THROW_PLAIN(ServletException, "Uploading user image -- File content type not supported");
    int64_t size = 0;
    const char *data = image->getContent(size);
    if (size > MaxImageBytes)
        THROW(ServletException, "Uploading user image -- File too large (max %lld bytes)", (long long)MaxImageBytes);
    // The bytes decide, not the name or type the client gave: a page named x.png is no picture.
    const char *kind = data ? pictureKind(data, size) : nullptr;
    if (!kind)
        THROW_PLAIN(ServletException, "Uploading user image -- Invalid image file");
    if (!UserObject::has(userId))
        THROW_PLAIN(ServletException, "Uploading user image -- User not found");
    unsigned char random[16];
    Random::bytes(random, sizeof random);
    char name[96];
    int n = snprintf(name, sizeof name, "%lld-", userId);
    for (unsigned char b : random)
        n += snprintf(name + n, sizeof name - n, "%02x", b);
    snprintf(name + n, sizeof name - n, ".%s", kind);
    std::string directory = uploads();
    mkdir(directory.c_str(), 0755);
    image->write("%s/%s", directory.c_str(), name);
    t.res->getOutputStream()->print("{\"image\":\"%s\"}", name);
}

// ---- Handlers

// The list of users is the administrators'; another user is told so on a page of its own, not by an
// empty table under the list's error.
void usersPage(ServiceContext &t) {
    if (!isAdmin(t))
        Service::sendError(t, 403, "Only administrators may see the users. Your own account is under My account.\n");
}

void doGet(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    const char *uri = req->getRequestURI();
    if (Str::endsWith(uri, "/get")) {
        t.json = true;
        t.service = get;
        Service::doService(t);
    } else if (Str::endsWith(uri, "/list")) {
        t.json = true;
        t.adminOnly = true;
        t.service = list;
        Service::doData(t);
    } else {
        bool edit = Str::endsWith(uri, "/edit");
        t.template_ = edit ? "/admin/users/crud.csp" : "/admin/users/index.csp";
        if (!edit)
            t.service = usersPage;
        Service::doPage(t);
    }
}

void doPost(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.json = true;
    const char *uri = req->getRequestURI();
    std::unique_ptr<Form> f;
    if (Str::endsWith(uri, "/create") || Str::endsWith(uri, "/update")) {
        bool creating = Str::endsWith(uri, "/create");
        f = std::make_unique<Form>(req, creating);
        t.data = f.get();
        t.check = check;
        t.adminOnly = creating;
        t.service = creating ? create : update;
        Service::doData(t);
        return;
    }
    t.adminOnly = true;
    t.service = Service::route(uri, {{"/delete", remove}, {"/upload", imageUpload}});
    Service::doService(t);
}

} // namespace

void CheckNewPassword(const char *password) {
    InputField rows[2] = {};
    rows[0].name = FormTable[Password].name;
    rows[0].value = password;
    rows[0].required = true;
    rows[0].maxLength = FormTable[Password].maxLength;
    ServiceContext t{};
    t.data = rows;
    Service::checkInputFields(t);
    // A password of a few characters falls to the first guesses.
    if (Service::characters(password) < MinPasswordLength)
        THROW(ServletException, "%s: Input too short (min %d characters)", rows[0].name, MinPasswordLength);
}

void CreateAdminUserServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
