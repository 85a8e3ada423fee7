// What a security constraint admits: client addresses against its entries, users against its roles.
#include <gtest/gtest.h>

#include "store/Principal.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "util/Arena.hpp"

using namespace vrel;

namespace {

TEST(SecurityConstraintTest, AddressEntriesMatchWholeAddressesOrPrefixesEndingInASeparator) {
    // Constraints come from the arena and are never deleted one by one; they go when the arena
    // does.
    Arena arena;
    SecurityConstraint *c = SecurityConstraint::alloc(&arena);
    // With no address entries, a constraint admits any address.
    EXPECT_TRUE(c->findIpAddress("192.0.2.1")) << "no entries: every address";
    for (const char *entry : {"10.0.0.1", "192.168.*", "fe80::*", "2001:DB8::1"})
        c->addIpAddress(entry);
    const struct {
        const char *address;
        bool admitted;
    } cases[] = {
        {"10.0.0.1", true},         {"10.0.0.10", false},       {"10.0.0.1.5", false}, {"::ffff:10.0.0.1", true},
        {"::FFFF:10.0.0.1", true},  {"::ffff:10.0.0.12", false}, {"192.168.4.5", true}, {"192.1680.4.5", false},
        {"fe80::1", true},          {"2001:db8::1", true},       {"2001:db8::10", false}, {"", false},
        {nullptr, false},
    };
    // Entries match whole addresses or a "*" prefix ending in a separator, so "192.1680.4.5"
    // fails. An "::ffff:" mapped prefix in either case reaches the IPv4 entry, IPv6 hex compares
    // case-insensitively, and empty or null addresses are refused.
    for (const auto &c2 : cases)
        EXPECT_EQ(c->findIpAddress(c2.address), c2.admitted) << (c2.address ? c2.address : "null");
    SecurityConstraint *any = SecurityConstraint::alloc(&arena);
    // A lone "*" entry admits any address.
    any->addIpAddress("*");
    EXPECT_TRUE(any->findIpAddress("203.0.113.9"));
}

TEST(SecurityConstraintTest, RolesAdmitUsersWhoHoldOne) {
    Arena arena;
    Principal viewer("v", "x"), admin("a", "x"), nobody("n", "x");
    viewer.addRole("viewer");
    admin.addRole("admin");
    SecurityConstraint *named = SecurityConstraint::alloc(&arena);
    named->addAuthRole("viewer");
    named->addAuthRole("editor");
    // Any added role, "*" included, makes the constraint demand authentication. A null principal
    // is refused in every case.
    EXPECT_TRUE(named->getAuthConstraint());
    EXPECT_TRUE(named->findAuthRoles(&viewer));
    EXPECT_FALSE(named->findAuthRoles(&admin));
    EXPECT_FALSE(named->findAuthRoles(nullptr));
    SecurityConstraint *all = SecurityConstraint::alloc(&arena);
    all->addAuthRole("*");
    EXPECT_TRUE(all->getAuthConstraint());
    // "*" admits any principal, even one holding no role.
    EXPECT_TRUE(all->findAuthRoles(&nobody));
    EXPECT_FALSE(all->findAuthRoles(nullptr));
    SecurityConstraint *none = SecurityConstraint::alloc(&arena);
    // With no roles, nothing is demanded, and no principal is admitted by role.
    EXPECT_FALSE(none->getAuthConstraint());
    EXPECT_FALSE(none->findAuthRoles(&admin));
}

} // namespace
