// The users administration through a running corvan on each database: form login with a cookie jar, the
// session's CSRF token on every POST, curl as the client (also for the multipart uploads), and the users
// table, the role memberships and the uploads directory read after each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

// The built-in administrator and its role, and two users of the interface with roles of their own (View
// on every host) and the administrator's password, made before the start.
constexpr long long AdminUser = 7, AdminRole = 4, CollectorRole = 5, Ops = 1001, Other = 1003;

class UserAdministration : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        addUser(Ops, "ops", {2});
        addUser(Other, "other", {2});
        home->start();
    }

    /** The update form of a user as "/get" gives it, with the fields replaced. */
    std::vector<std::string> form(WebClient &c, long long id, const std::vector<std::string> &changes = {}) {
        Reply r = c.get("/admin/users/get?id=" + std::to_string(id));
        EXPECT_EQ(r.status, 200) << r.body;
        JsonText v = json(r.body);
        std::vector<std::string> fields = {"id=" + std::to_string(id)};
        for (const char *name : {"uname", "password", "fullname", "title", "email", "phone", "mobile", "imname", "imtype", "image"})
            fields.push_back(std::string(name) + "=" + v.str(std::string("/") + name));
        for (const std::string &change : changes) {
            std::string name = change.substr(0, change.find('=') + 1);
            std::erase_if(fields, [&](const std::string &f) { return f.rfind(name, 0) == 0; });
        }
        fields.insert(fields.end(), changes.begin(), changes.end());
        return fields;
    }
    std::string roles(long long user) {
        return column("SELECT roleid FROM userroles WHERE userid=" + std::to_string(user) + " ORDER BY roleid");
    }
    std::string hash(long long user) { return column("SELECT password FROM users WHERE id=" + std::to_string(user)); }
    /** A browser of its own (its own cookie jar) logged in through the form. */
    WebClient browser(const std::string &name, const std::string &user, const std::string &password) {
        WebClient c(*home, name);
        EXPECT_TRUE(c.login(user, password)) << name;
        return c;
    }
    /** Whether the client's session still logs it in: a page that needs a login answers instead of the login form. */
    static bool loggedIn(WebClient &c) {
        Reply r = c.get("/test/token.csp");
        return r.status == 200 && r.body.find("v_security_check") == std::string::npos;
    }
    /** A multipart upload of the file's bytes under the file name and content type, for the user id; with
     *  empty fields more after them. */
    Reply upload(WebClient &c, const std::string &bytes, const std::string &filename, const std::string &type,
                 const std::string &id, int fields = 0) {
        std::string file = home->home.file("upload.bin");
        writeFile(file, bytes);
        std::vector<std::string> args = {"-H", "CSRFToken: " + c.token, "-F",
                                         "uploadimage=@" + file + ";type=" + type + ";filename=" + filename, "-F", "id=" + id};
        for (int f = 0; f < fields; f++)
            args.insert(args.end(), {"-F", "f" + std::to_string(f) + "="});
        return c.get("/admin/users/upload", args);
    }
    /** The names in the home's uploads directory, sorted; the folder's own dot file aside. */
    std::vector<std::string> uploads() {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(home->home.file("docroot/uploads"), error))
            if (entry.path().filename().string()[0] != '.')
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

const std::string Png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, 'p');

TEST_P(UserAdministration, SelfOthersAndNoStoredHash) {
    WebClient ops = client("ops", "marigolds");
    WebClient admin = client();
    std::vector<std::string> bodies;
    // Their own account: shown and changed; another's: 403 and unchanged.
    Reply mine = ops.get("/admin/users/get?id=" + std::to_string(Ops));
    ASSERT_EQ(mine.status, 200) << mine.body;
    JsonText v = json(mine.body);
    EXPECT_EQ(v.str("/uname"), "ops");
    EXPECT_EQ(v.str("/password"), "");
    EXPECT_EQ(v.num("/roles/0"), Ops);
    bodies.push_back(mine.body);
    Reply changed = ops.post("/api/2/admin/users/update", form(ops, Ops, {"fullname=Ops \"on call\"", "phone=+41 1"}));
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body, "");
    EXPECT_EQ(column("SELECT fullname FROM users WHERE id=1001"), "Ops \"on call\"");
    EXPECT_TRUE(loggedIn(ops)) << "a change without new credentials keeps the session";
    EXPECT_EQ(roles(Ops), std::to_string(Ops));
    EXPECT_EQ(ops.post("/admin/users/update", form(ops, Ops, {"roleid=" + std::to_string(AdminRole)})).status, 200);
    EXPECT_EQ(roles(Ops), std::to_string(Ops)) << "only an administrator sets memberships";
    for (const std::string &path : {"/admin/users/get?id=" + std::to_string(Other), std::string("/api/2/admin/users/get?id=7")}) {
        Reply r = ops.get(path);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "{\"error\":\"Permission denied\"}");
    }
    Reply foreign = ops.post("/admin/users/update", form(admin, Other, {"fullname=taken over", "password=x"}));
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(column("SELECT fullname FROM users WHERE id=1003"), "other");
    EXPECT_EQ(ops.get("/admin/users/list").status, 403);
    // The list's page: the plain refusal page, not an empty table under the list's error; their own
    // account's page stays theirs.
    for (const char *path : {"/admin/users/", "/api/2/admin/users/index.csp"}) {
        Reply page = ops.get(path);
        EXPECT_EQ(page.status, 403) << path;
        EXPECT_NE(page.body.find("Only administrators may see the users. Your own account is under My account."), std::string::npos)
            << page.body;
        EXPECT_EQ(page.body.find("id=\"users\""), std::string::npos) << "no table";
        EXPECT_EQ(admin.get(path).status, 200) << path;
    }
    EXPECT_EQ(ops.get("/admin/users/edit?id=" + std::to_string(Ops)).status, 200);
    for (const char *path : {"/admin/users/create", "/admin/users/delete", "/admin/users/upload"}) {
        Reply r = ops.post(path, {"id=1003", "uname=mine", "password=x", "fullname=x"});
        EXPECT_EQ(r.status, 403) << path;
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM users"), 4);

    // What an administrator sees.
    Reply list = admin.get("/admin/users/list");
    ASSERT_EQ(list.status, 200) << list.body;
    v = json(list.body);
    ASSERT_EQ(v.size(""), 4);
    for (int i = 0; i < 4; i++) {
        std::string at = "/" + std::to_string(i) + "/";
        long long id = (long long)v.num(at + "id");
        EXPECT_EQ(v.str(at + "avatar"), id == AdminUser ? "avatar-1.png" : id == 8 ? "avatar-2.png" : "avatar-3.png") << id;
        EXPECT_TRUE(v.has(at + "unsafepassword"));
    }
    bodies.push_back(list.body);
    for (long long id : {AdminUser, 8LL, Ops, Other}) {
        Reply r = admin.get("/admin/users/get?id=" + std::to_string(id));
        EXPECT_EQ(r.status, 200);
        bodies.push_back(r.body);
    }
    // No stored hash in any answer.
    for (long long id : {AdminUser, 8LL, Ops, Other}) {
        std::string stored = hash(id);
        EXPECT_GT(stored.size(), 40u) << id;
        for (const std::string &body : bodies)
            EXPECT_EQ(body.find(stored), std::string::npos) << stored;
    }

    const struct {
        const char *path;
        const char *error;
    } missing[] = {
        {"/admin/users/get", "ServletException: Missing required id parameter"},
        {"/admin/users/get?id=987654", "ServletException: User not found"},
    };
    for (const auto &m : missing)
        EXPECT_EQ(errorOf(admin.get(m.path)), m.error) << m.path;
}

// Creating: the name's rules, the hash's kind, the memberships.
TEST_P(UserAdministration, CreateAndTheNameRules) {
    WebClient admin = client();
    const struct {
        const char *uname;
        const char *error;
    } names[] = {
        {"with:colon", "ServletException: uname: Invalid user name (1 to 20 letters, digits and . _ @ -)"},
        {"with blank", "ServletException: uname: Invalid user name (1 to 20 letters, digits and . _ @ -)"},
        {"<b>", "ServletException: uname: Invalid user name (1 to 20 letters, digits and . _ @ -)"},
        {"abcdefghijklmnopqrstu", "ServletException: uname: Input too long (max 20 characters)"},
        {"", "ServletException: uname: require a value."},
        {"ops", "User Name already exists. Please choose another one"},
        {"new.user@x-y_z", "<no error>"},
    };
    for (const auto &n : names) {
        Reply r = admin.post("/admin/users/create", {std::string("uname=") + n.uname, "password=s3cret pass", "fullname=New",
                                                     "roleid=" + std::to_string(CollectorRole), "roleid="});
        EXPECT_EQ(errorOf(r), n.error) << n.uname;
    }
    long long id = value("SELECT id FROM users WHERE uname='new.user@x-y_z'");
    ASSERT_GT(id, 0);
    EXPECT_EQ(hash(id).substr(0, 1), "$");
    EXPECT_EQ(roles(id), std::to_string(CollectorRole));
    EXPECT_EQ(value("SELECT COUNT(*) FROM users"), 5);
    EXPECT_EQ(errorOf(admin.post("/admin/users/create", {"uname=nopass", "fullname=x"})), "ServletException: password: require a value.");
    WebClient fresh(*home, "fresh");
    EXPECT_TRUE(fresh.login("new.user@x-y_z", "s3cret pass"));
}

// A new password has at least 8 characters (not bytes) on every way the administration sets one: a new
// user, an administrator setting another's, and one's own on "My account"; a refusal changes nothing.
TEST_P(UserAdministration, NewPasswordsHaveEightCharacters) {
    WebClient admin = client();
    WebClient ops = client("ops", "marigolds");
    const std::string Short = "ServletException: password: Input too short (min 8 characters)";
    const std::string eightWide = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    const struct {
        const char *what;
        std::function<Reply(const std::string &password)> send;
        long long user;
    } ways[] = {
        {"a new user",
         [&](const std::string &pw) { return admin.post("/admin/users/create", {"uname=newbie", "password=" + pw, "fullname=New"}); }, -1},
        {"another's by an administrator",
         [&](const std::string &pw) { return admin.post("/admin/users/update", form(admin, Other, {"password=" + pw})); }, Other},
        {"one's own",
         [&](const std::string &pw) {
             return ops.post("/api/2/admin/users/update", form(ops, Ops, {"password=" + pw, "currentpassword=marigolds"}));
         },
         Ops},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.what);
        const std::string before = w.user > 0 ? hash(w.user) : "";
        for (const std::string &tooShort : {std::string("a"), std::string("seven77"), eightWide.substr(2)}) {
            Reply r = w.send(tooShort);
            EXPECT_EQ(r.status, 500) << tooShort << "\n" << r.body;
            EXPECT_EQ(errorOf(r), Short) << tooShort;
        }
        EXPECT_EQ(w.user > 0 ? hash(w.user) : std::to_string(value("SELECT COUNT(*) FROM users WHERE uname='newbie'")),
                  w.user > 0 ? before : "0");
    }
    EXPECT_TRUE(loggedIn(ops)) << "a refused password ends no session";
    // Eight characters are enough, also when they are 16 bytes.
    EXPECT_EQ(errorOf(ways[0].send("exactly8")), "<no error>");
    EXPECT_EQ(errorOf(ways[1].send(eightWide)), "<no error>");
    Reply own = ways[2].send("eight ch");
    EXPECT_EQ(own.status, 302) << own.body;
    // The new passwords log in.
    browser("newbie", "newbie", "exactly8");
    browser("other-wide", "other", eightWide);
    browser("ops-eight", "ops", "eight ch");
}

// Memberships change only with "roleid", to its non-empty values; an administrator keeps one of theirs.
TEST_P(UserAdministration, RoleMemberships) {
    WebClient admin = client();
    const struct {
        std::vector<std::string> roleids;
        std::string expected;
    } cases[] = {
        {{"roleid=" + std::to_string(CollectorRole), "roleid="}, std::to_string(CollectorRole)},
        {{}, std::to_string(CollectorRole)},
        {{"roleid=", "roleid=" + std::to_string(Ops), "roleid=" + std::to_string(Other)}, std::to_string(Ops) + "," + std::to_string(Other)},
        {{"roleid="}, ""},
        {{"roleid=" + std::to_string(Ops)}, std::to_string(Ops)},
    };
    for (const auto &c : cases) {
        std::vector<std::string> fields = form(admin, Ops, c.roleids);
        Reply r = admin.post("/admin/users/update", fields);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(roles(Ops), c.expected) << (c.roleids.empty() ? "without roleid" : c.roleids[0]);
    }
    const struct {
        long long user;
        std::vector<std::string> roleids;
        const char *error;
    } refused[] = {
        {AdminUser, {"roleid=" + std::to_string(Ops)}, "ServletException: You cannot remove yourself from the admin role"},
        {AdminUser, {"roleid="}, "ServletException: You cannot remove yourself from the admin role"},
        {Ops, {"roleid=987654"}, "ServletException: Role id 987654 not found"},
        {Ops, {"roleid=x"}, "NumberFormatException: For input string x"},
    };
    for (const auto &r : refused) {
        Reply reply = admin.post("/admin/users/update", form(admin, r.user, r.roleids));
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(errorOf(reply), r.error);
    }
    EXPECT_EQ(roles(AdminUser), std::to_string(AdminRole));
    EXPECT_EQ(roles(Ops), std::to_string(Ops));
    // With another administrator role of their own, an administrator may leave the built-in one.
    EXPECT_EQ(admin.post("/admin/users/update", form(admin, AdminUser, {"roleid=" + std::to_string(AdminRole), "roleid=" + std::to_string(Ops)})).status, 200);
    EXPECT_EQ(roles(AdminUser), std::to_string(AdminRole) + "," + std::to_string(Ops));
}

// New credentials end every session of the account: the user's own (logged out at once), and those
// of a user whose password an administrator set or whom an administrator renamed or deleted.
TEST_P(UserAdministration, PasswordsAndSessions) {
    WebClient ops = client("ops", "marigolds");
    WebClient opsElsewhere = browser("ops-elsewhere", "ops", "marigolds");
    std::string before = hash(Ops);
    // Their own new password needs the current one.
    for (const std::vector<std::string> &current : {std::vector<std::string>{}, {"currentpassword=wrong"}}) {
        std::vector<std::string> changes = {"password=n3w pass"};
        changes.insert(changes.end(), current.begin(), current.end());
        Reply r = ops.post("/admin/users/update", form(ops, Ops, changes));
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(errorOf(r), "The current password is wrong");
    }
    EXPECT_EQ(hash(Ops), before);
    EXPECT_EQ(ops.post("/admin/users/update", form(ops, Ops, {"password="})).status, 200);
    EXPECT_EQ(hash(Ops), before) << "an empty password keeps the stored one";
    EXPECT_TRUE(loggedIn(ops));
    Reply changed = ops.post("/admin/users/update", form(ops, Ops, {"password=n3w pass", "currentpassword=marigolds"}));
    EXPECT_EQ(changed.status, 302) << changed.body;
    EXPECT_NE(changed.head.find("Location: "), std::string::npos) << changed.head;
    EXPECT_FALSE(loggedIn(ops)) << "the old cookie is refused";
    EXPECT_FALSE(loggedIn(opsElsewhere)) << "every session of the account ends";
    EXPECT_NE(hash(Ops), before);
    EXPECT_EQ(hash(Ops).substr(0, 1), "$");
    WebClient old(*home, "old");
    EXPECT_FALSE(old.login("ops", "marigolds"));
    WebClient renewed = browser("ops-renewed", "ops", "n3w pass");

    // An administrator sets another's password: that user's sessions end, the administrator's stay.
    WebClient admin = client();
    WebClient other = client("other", "marigolds");
    EXPECT_EQ(admin.post("/admin/users/update", form(admin, Other, {"password=given pw"})).status, 200);
    EXPECT_FALSE(loggedIn(other));
    EXPECT_TRUE(loggedIn(admin));
    WebClient otherAgain = browser("other-again", "other", "given pw");
    // A rename ends them too, and the new name logs in.
    EXPECT_EQ(admin.post("/admin/users/update", form(admin, Other, {"uname=other2"})).status, 200);
    EXPECT_FALSE(loggedIn(otherAgain));
    WebClient renamed = browser("other-renamed", "other2", "given pw");
    WebClient gone(*home, "gone");
    EXPECT_FALSE(gone.login("other", "given pw"));
    // A deletion too; nobody deletes themselves.
    Reply deleted = admin.post("/admin/users/delete", {"id=" + std::to_string(Other)});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_FALSE(loggedIn(renamed));
    EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id=1003"), 0);
    const struct {
        std::vector<std::string> fields;
        const char *error;
    } refused[] = {
        {{"id=7"}, "ServletException: You cannot delete yourself"},
        {{"id=1003"}, "ServletException: User not found"},
        {{}, "ServletException: Missing required id parameter"},
    };
    for (const auto &r : refused)
        EXPECT_EQ(errorOf(admin.post("/admin/users/delete", r.fields)), r.error);
    EXPECT_TRUE(loggedIn(renewed));
}

// A refused update changes nothing: every field is checked before the row or the cached user changes.
TEST_P(UserAdministration, RefusedUpdateChangesNothing) {
    WebClient admin = client();
    const std::string before = row("SELECT uname, fullname, email FROM users WHERE id=1001");
    const Refusal refusals[] = {
        {"roleid=987654", "ServletException: Role id 987654 not found"},
        {"roleid=x", "NumberFormatException: For input string x"},
        {"image=1001-" + std::string(32, '0') + ".png", "ServletException: Invalid image file"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.field);
        std::vector<std::string> fields = form(admin, Ops, {"uname=renamed", "fullname=changed", "email=new@example.org"});
        Reply a = admin.post("/admin/users/update", with(fields, r.field));
        EXPECT_EQ(a.status, 500) << a.body;
        EXPECT_EQ(error(a), r.error);
        EXPECT_EQ(row("SELECT uname, fullname, email FROM users WHERE id=1001"), before);
        JsonText cached = json(admin.get("/admin/users/get?id=1001").body);
        EXPECT_EQ(cached.str("/uname") + "|" + cached.str("/fullname") + "|" + cached.str("/email"), before);
        EXPECT_EQ(roles(Ops), std::to_string(Ops));
    }
    WebClient ops(*home, "ops-unchanged");
    EXPECT_TRUE(ops.login("ops", "marigolds")) << "the name and password stay";
}

// A name that the database takes for another user's is refused with 400 on create and rename, and
// nothing is stored: MariaDB may compare without regard to case (an upgraded or hand-made table), and
// its unique index would make such a name a failed write or a second name for one row. Where the
// database keeps the names apart they are two accounts, each logging in by its own name only.
TEST_P(UserAdministration, NamesTheDatabaseTakesForAnotherAreRefused) {
    const bool folds = std::string(GetParam()) == "mysql";
    if (folds)
        execute("ALTER TABLE users MODIFY uname VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL");
    WebClient admin = client();
    const std::string Taken = "User Name already exists. Please choose another one";
    const std::string before = column("SELECT uname FROM users ORDER BY id");
    auto create = [&](const std::string &name) {
        return admin.post("/admin/users/create", {"uname=" + name, "password=s3cret pass", "fullname=New"});
    };
    auto rename = [&](long long id, const std::string &name) {
        return admin.post("/admin/users/update", form(admin, id, {"uname=" + name, "fullname=Renamed"}));
    };
    const struct {
        const char *what;
        std::function<Reply()> request;
        bool refused;
    } cases[] = {
        {"create the same name", [&] { return create("ops"); }, true},
        {"rename to the same name", [&] { return rename(Other, "ops"); }, true},
        {"create another case", [&] { return create("OPS"); }, folds},
        {"rename to another case", [&] { return rename(Other, "Vigil"); }, folds},
    };
    for (const auto &c : cases) {
        Reply r = c.request();
        if (!c.refused) {
            EXPECT_EQ(r.status, 200) << c.what << "\n" << r.body;
            continue;
        }
        EXPECT_EQ(r.status, 400) << c.what << "\n" << r.body;
        EXPECT_EQ(errorOf(r), Taken) << c.what;
        EXPECT_EQ(column("SELECT uname FROM users ORDER BY id"), before) << c.what;
        EXPECT_EQ(json(admin.get("/admin/users/get?id=" + std::to_string(Other)).body).str("/uname"), "other") << c.what;
    }
    // A user may change the case of its own name.
    EXPECT_EQ(rename(Ops, "Ops").status, 200);
    EXPECT_EQ(column("SELECT uname FROM users WHERE id=" + std::to_string(Ops)), "Ops");
    // Each account logs in by its own name only, whatever the database takes for it.
    EXPECT_FALSE(WebClient(*home, "folded").login("ops", "marigolds"));
    EXPECT_TRUE(WebClient(*home, "exact").login("Ops", "marigolds"));
    if (folds) {
        EXPECT_FALSE(WebClient(*home, "upper").login("VIGIL", "vigil"));
        EXPECT_EQ(value("SELECT COUNT(*) FROM users"), 4);
    } else {
        EXPECT_TRUE(WebClient(*home, "upper").login("OPS", "s3cret pass"));
        EXPECT_EQ(column("SELECT uname FROM users WHERE id=" + std::to_string(Other)), "Vigil");
        EXPECT_TRUE(WebClient(*home, "renamed").login("Vigil", "marigolds"));
    }
}

// An account whose roles grant only collector access (an agents' account) keeps its password, name and
// picture: a password changed through the interface would lock every agent out. Other fields it may
// change; an administrator may change all.
TEST_P(UserAdministration, CollectorAccountKeepsItsCredentials) {
    constexpr long long Feeder = 1005;
    ASSERT_EQ(home->stop(), 0);
    addUser(Feeder, "feeder", {1});
    home->start();
    WebClient feeder = client("feeder", "marigolds");
    WebClient admin = client();
    std::string picture = json(upload(admin, Png, "f.png", "image/png", "1005").body).str("/image");
    const std::string before = row("SELECT uname, password, image FROM users WHERE id=1005");
    for (const std::string &change : {std::string("password=n3w pass"), std::string("uname=feeder2"), "image=" + picture}) {
        SCOPED_TRACE(change);
        Reply r = feeder.post("/admin/users/update", form(feeder, Feeder, {change, "currentpassword=marigolds"}));
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(errorOf(r), "Permission denied");
        EXPECT_EQ(row("SELECT uname, password, image FROM users WHERE id=1005"), before);
    }
    EXPECT_TRUE(loggedIn(feeder));
    Reply named = feeder.post("/admin/users/update", form(feeder, Feeder, {"fullname=Agents"}));
    EXPECT_EQ(named.status, 200) << named.body;
    EXPECT_EQ(column("SELECT fullname FROM users WHERE id=1005"), "Agents");
    Reply changed = admin.post("/admin/users/update", form(admin, Feeder, {"password=given pw", "uname=feeder2", "image=" + picture}));
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(row("SELECT uname, image FROM users WHERE id=1005"), "feeder2|" + picture);
    WebClient renamed(*home, "feeder-renamed");
    EXPECT_TRUE(renamed.login("feeder2", "given pw"));
}

// A wrong current password is a failed login of the address and the user: logged, and counted with
// the login form's failures of the address (the log's count in a row shows it), so that after a few the
// address waits (429) for this check as for the form.
TEST_P(UserAdministration, WrongCurrentPasswordIsAFailedLogin) {
    WebClient ops = client("ops", "marigolds");
    std::string before = hash(Ops);
    const std::vector<std::string> fields = form(ops, Ops, {"password=n3w pass"});
    for (int i = 0; i < 3; i++) {
        Reply r = ops.post("/admin/users/update", with(fields, "currentpassword=guess" + std::to_string(i)));
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(errorOf(r), "The current password is wrong");
    }
    WebClient other(*home, "other-form");
    ASSERT_EQ(other.get("/test/token.csp").status, 200);
    for (int i = 0; i < 2; i++)
        EXPECT_NE(other.post("/v_security_check", {"v_username=other", "v_password=wrong"}, false).status, 302);
    // After the fifth failure in a row the address waits: the next check, even with the right password,
    // is not made.
    Reply waiting = ops.post("/admin/users/update", with(fields, "currentpassword=marigolds"));
    EXPECT_EQ(waiting.status, 429) << waiting.body;
    EXPECT_EQ(errorOf(waiting), "Too many failed logins, try again later");
    EXPECT_NE(waiting.head.find("Retry-After: "), std::string::npos) << waiting.head;
    EXPECT_EQ(hash(Ops), before);
    EXPECT_TRUE(loggedIn(ops));
    std::string log = home->errorLog();
    EXPECT_NE(log.find("Login failed for user 'ops' from [127.0.0.1] (1 in a row)"), std::string::npos) << log;
    EXPECT_NE(log.find("Login failed for user 'ops' from [127.0.0.1] (3 in a row)"), std::string::npos) << log;
    EXPECT_NE(log.find("Login failed for user 'other' from [127.0.0.1] (5 in a row)"), std::string::npos) << log;
    EXPECT_EQ(log.find("guess"), std::string::npos) << "no password in the log";
}

// A guesser with an account of its own logs in with it (the form) and checks its own current password
// (changing it) between guesses of the administrator's: it still gets five checked guesses from its
// address, then waits.
TEST_P(UserAdministration, OwnGoodLoginsNeverClearGuessesOfAnother) {
    WebClient guesser(*home, "guesser");
    ASSERT_EQ(guesser.get("/test/token.csp").status, 200);
    const std::string passwords[] = {"marigolds", "n3w pass"};
    int current = 0, changes = 0;
    std::vector<int> guesses;
    for (int i = 0; i < 6; i++) {
        Reply guess = guesser.post("/v_security_check", {"v_username=admin", "v_password=guess" + std::to_string(i)}, false);
        guesses.push_back(guess.status == 429 ? 429 : 0);
        EXPECT_NE(guess.status, 302);
        WebClient own(*home, "own" + std::to_string(i));
        if (!own.login("ops", passwords[current]))
            continue; // the address waits for this login too
        Reply changed = own.post("/admin/users/update", form(own, Ops, {"password=" + passwords[1 - current],
                                                                        "currentpassword=" + passwords[current]}));
        if (changed.status == 302) {
            current = 1 - current;
            changes++;
        }
    }
    EXPECT_EQ(guesses, (std::vector<int>{0, 0, 0, 0, 0, 429})) << "0 is a guess that was checked";
    EXPECT_EQ(changes, 4) << "its own logins and checks went through until the address waited";
}

// Sessions kept in the database over a restart end too: the stored session of a user whose password
// changed does not come back with the browser's old cookie.
TEST_P(UserAdministration, StoredSessionsEnd) {
    ASSERT_EQ(home->stop(), 0);
    std::string xml = home->serverXml();
    home->setServerXml(replaced(xml, "maxActiveSessions=\"1000\"", "maxActiveSessions=\"1000\" saveSessions=\"true\""));
    ASSERT_NE(home->serverXml(), xml);
    home->start();
    WebClient ops = browser("ops-stored", "ops", "marigolds");
    WebClient other = browser("other-stored", "other", "marigolds");
    ASSERT_EQ(home->stop(), 0);
    ASSERT_GE(value("SELECT COUNT(*) FROM session"), 2);
    home->start();
    WebClient admin = client();
    EXPECT_EQ(admin.post("/admin/users/update", form(admin, Ops, {"password=after the restart"})).status, 200);
    EXPECT_FALSE(loggedIn(ops));
    EXPECT_EQ(value("SELECT COUNT(*) FROM session WHERE principal='ops'"), 0);
    EXPECT_TRUE(loggedIn(other)) << "another user's stored session comes back";
}

// Pictures: named by the server, checked by their bytes, bounded; a record points only at its own.
TEST_P(UserAdministration, Pictures) {
    WebClient admin = client();
    const struct {
        std::string bytes;
        std::string filename;
        std::string type;
        std::string id;
        const char *error;
    } refused[] = {
        {"<html><script>alert(1)</script></html>", "x.png", "image/png", "1001", "ServletException: Uploading user image -- Invalid image file"},
        {Png, "x.png", "text/html", "1001", "ServletException: Uploading user image -- File content type not supported"},
        {Png + std::string(1024 * 1024, 'p'), "big.png", "image/png", "1001",
         "ServletException: Uploading user image -- File too large (max 1048576 bytes)"},
        {Png, "x.png", "image/png", "987654", "ServletException: Uploading user image -- User not found"},
    };
    for (const auto &r : refused) {
        Reply reply = upload(admin, r.bytes, r.filename, r.type, r.id);
        EXPECT_EQ(reply.status, 500) << r.filename;
        EXPECT_EQ(errorOf(reply), r.error) << r.filename << " " << r.type;
    }
    // A picture in a form of more parts than a body may hold: the form is refused whole.
    EXPECT_EQ(upload(admin, Png, "x.png", "image/png", "1001", 998).status, 200);
    Reply crowded = upload(admin, Png, "x.png", "image/png", "1001", 999);
    EXPECT_EQ(crowded.status, 500);
    EXPECT_EQ(errorOf(crowded), "IOException: Too many request parts -- at most 1000");
    std::vector<std::string> accepted = uploads();
    ASSERT_EQ(accepted.size(), 1u);
    std::filesystem::remove(home->home.file("docroot/uploads/" + accepted[0]));
    EXPECT_EQ(uploads(), std::vector<std::string>{}) << "nothing refused was stored";

    // The server's name: the user's id and a random part, the kind by the bytes.
    Reply first = upload(admin, Png, "../../docroot/evil.html", "image/png", "1001");
    ASSERT_EQ(first.status, 200) << first.body;
    std::string mine = json(first.body).str("/image");
    EXPECT_TRUE(std::regex_match(mine, std::regex("1001-[0-9a-f]{32}\\.png"))) << mine;
    std::string theirs = json(upload(admin, "GIF89a" + std::string(32, 'g'), "y.gif", "image/gif", "1003").body).str("/image");
    EXPECT_TRUE(std::regex_match(theirs, std::regex("1003-[0-9a-f]{32}\\.gif"))) << theirs;
    EXPECT_EQ(uploads().size(), 2u);

    WebClient ops = client("ops", "marigolds");
    for (const std::string &image : std::vector<std::string>{theirs, "../" + mine, "1001-" + std::string(32, '0') + ".png"}) {
        Reply r = ops.post("/admin/users/update", form(ops, Ops, {"image=" + image}));
        EXPECT_EQ(errorOf(r), image.find("../") == 0 ? "<no error>" : "ServletException: Invalid image file") << image;
    }
    EXPECT_EQ(column("SELECT image FROM users WHERE id=1001"), mine) << "a path is cut to its file name, its own";
    std::string second = json(upload(admin, Png, "z.png", "image/png", "1001").body).str("/image");
    EXPECT_EQ(ops.post("/admin/users/update", form(ops, Ops, {"image=" + second})).status, 200);
    EXPECT_EQ(column("SELECT image FROM users WHERE id=1001"), second);
    std::vector<std::string> left = uploads();
    EXPECT_EQ(std::count(left.begin(), left.end(), mine), 0) << "the former picture is deleted";
    EXPECT_EQ(std::count(left.begin(), left.end(), theirs), 1);
    EXPECT_EQ(errorOf(admin.post("/admin/users/create", {"uname=pic", "password=pic password", "fullname=p", "image=" + second})),
              "ServletException: Invalid image file");
}

INSTANTIATE_TEST_SUITE_P(Dialects, UserAdministration, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
