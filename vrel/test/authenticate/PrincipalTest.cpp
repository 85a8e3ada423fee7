// Principals: the three stored password forms, roles, and the reference count that decides when a
// purged principal goes.
#include <gtest/gtest.h>

#include <string>

#include "store/Principal.hpp"
#include "exceptions/Exception.hpp"
#include "ssl/Crypto.hpp"

using namespace vrel;

namespace {

// Builds the salted SHA-256 stored form "#salt#hash", where the hash covers salt followed by
// password. For example, salt "pepper" and password "s3cret" hash "peppers3cret".
std::string salted(const std::string &salt, const std::string &password) {
    return "#" + salt + "#" + Crypto::sha256((salt + password).c_str());
}

// Casting to unsigned char before toupper keeps bytes above 127 out of undefined behaviour. The
// upper-case copies show which stored forms compare their hex case-insensitively.
std::string upper(std::string s) {
    for (char &c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

// The cases show how each form matches: MD5 hex matches in either case, but salted SHA-256 hex
// only in lower case. An MD5 cut to 31 digits fails. The row "!" and the empty value fail even
// when the password equals them.
TEST(PrincipalTest, StoredPasswordForms) {
    const std::string sodium = Crypto::sodiumPassword("s3cret");
    const struct {
        const char *form;
        std::string stored;
        const char *password;
        bool verifies;
    } cases[] = {
        {"libsodium", sodium, "s3cret", true},
        {"libsodium, wrong password", sodium, "s3cret ", false},
        {"salted SHA-256", salted("pepper", "s3cret"), "s3cret", true},
        {"salted SHA-256, wrong password", salted("pepper", "s3cret"), "S3cret", false},
        {"salted SHA-256, hash in upper case", "#pepper#" + upper(Crypto::sha256("peppers3cret")), "s3cret", false},
        {"MD5", Crypto::md5("s3cret"), "s3cret", true},
        {"MD5 in upper case", upper(Crypto::md5("s3cret")), "s3cret", true},
        {"MD5, wrong password", Crypto::md5("s3cret"), "s3cre", false},
        {"MD5 cut short", Crypto::md5("s3cret").substr(0, 31), "s3cret", false},
        {"locked row", "!", "!", false},
        {"empty stored value", "", "", false},
    };
    // A fresh Principal per case keeps one case's stored form from reaching the next, and the
    // form's label names the failing case.
    for (const auto &c : cases) {
        Principal principal("user", c.stored.c_str());
        EXPECT_EQ(principal.authenticate(c.password), c.verifies) << c.form;
    }
}

// setPassword takes an already stored form, not a plain password. Here it switches the form from
// MD5 to libsodium and back to upper-case MD5.
TEST(PrincipalTest, SetPasswordReplacesTheHash) {
    Principal principal("user", Crypto::md5("old").c_str());
    principal.setPassword(Crypto::sodiumPassword("new").c_str());
    EXPECT_FALSE(principal.authenticate("old"));
    EXPECT_TRUE(principal.authenticate("new"));
    principal.setPassword(upper(Crypto::md5("third")).c_str());
    EXPECT_TRUE(principal.authenticate("third"));
}

// Null name, stored value, password or role throws AssertException, but hasRole(nullptr) answers
// false instead.
TEST(PrincipalTest, ArgumentsAreChecked) {
    EXPECT_THROW(Principal(nullptr, "x"), AssertException);
    EXPECT_THROW(Principal("user", nullptr), AssertException);
    Principal principal("user", "x");
    EXPECT_THROW(principal.authenticate(nullptr), AssertException);
    EXPECT_THROW(principal.addRole(nullptr), AssertException);
    EXPECT_THROW(principal.setPassword(nullptr), AssertException);
    EXPECT_FALSE(principal.hasRole(nullptr));
}

// The role text is copied, so editing the caller's string afterwards changes nothing. Adding a
// role twice is accepted, and matching is case-sensitive.
TEST(PrincipalTest, RolesAreCopiesAndExact) {
    Principal principal("user", "x");
    std::string role = "admin";
    principal.addRole(role.c_str());
    principal.addRole("admin");
    role = "other";
    EXPECT_TRUE(principal.hasRole("admin"));
    EXPECT_FALSE(principal.hasRole("Admin"));
    EXPECT_FALSE(principal.hasRole("other"));
    EXPECT_STREQ(principal.getName(), "user");
}

// The sanitizer build reports a purged principal that is never deleted, or deleted twice.
TEST(PrincipalTest, LastReferenceOfAPurgedPrincipalDeletesIt) {
    // This one must be on the heap, because the last decrement of a purged principal deletes it.
    // Nothing may touch it after that call.
    auto *principal = new Principal("user", "x");
    principal->increment();
    principal->increment();
    principal->purge();
    // Purging does not delete while references remain: the count drops from 2 to 1 and the
    // principal stays.
    principal->decrement();
    EXPECT_EQ(principal->refcount(), 1);
    EXPECT_TRUE(principal->isPurged());
    principal->decrement(); // deleted here

    // Without a purge, reaching zero keeps the object, so this stack instance is freed by its own
    // destructor.
    Principal kept("user", "x");
    kept.increment();
    kept.decrement(); // not purged: stays
    EXPECT_EQ(kept.refcount(), 0);
}

} // namespace
