/*
 * Holds one constraint's roles, address prefixes and resource collections in arena lists, and
 * copies every string into the constraint's arena. The matching methods are independent of one
 * another. findIpAddress checks the client address, findAuthRoles checks the principal, and
 * included walks the collections for a path and method. The CSRF queries ask each collection in
 * turn and stop at the first that answers yes.
 */
#include "kernel/SecurityConstraint.hpp"

#include <cstring>
#include <new>
#include <strings.h>

#include "store/Principal.hpp"
#include "kernel/SecurityCollection.hpp"
#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"

namespace vrel {

SecurityConstraint::SecurityConstraint(Arena *arena)
    : roles_(arena), addresses_(arena), collections_(arena), arena_(arena) {}

SecurityConstraint *SecurityConstraint::alloc(Arena *arena) {
    VREL_ASSERT(arena);
    return new (arena->allocate(sizeof(SecurityConstraint), alignof(SecurityConstraint))) SecurityConstraint(arena);
}

void SecurityConstraint::addIpAddress(const char *address) {
    VREL_ASSERT(address);
    const char *star = strchr(address, '*');
    // Only the text before the star is kept: "10.1.*" is stored as "10.1.", and "*" alone becomes
    // an empty entry that admits every address.
    addresses_.push(Str::ndup(arena_, address, star ? (int)(star - address) : (int)strlen(address)));
}

bool SecurityConstraint::findIpAddress(const char *address) const {
    if (addresses_.length() == 0)
        return true;
    if (!address)
        return false;
    if (strncasecmp(address, "::ffff:", 7) == 0)
        address += 7;
    for (const char *entry : addresses_) {
        size_t n = strlen(entry);
        if (n == 0) // "*"
            return true;
        if (strncasecmp(address, entry, n) == 0 && (address[n] == 0 || entry[n - 1] == '.' || entry[n - 1] == ':'))
            return true;
    }
    return false;
}

void SecurityConstraint::addAuthRole(const char *role) {
    VREL_ASSERT(role);
    // Only the first character is checked, so "*admin" counts as "*" too. That case sets allRoles_
    // but not authConstraint_, and getAuthConstraint still reports true through allRoles_.
    if (*role == '*') {
        allRoles_ = true;
        return;
    }
    roles_.push(Str::dup(arena_, role));
    authConstraint_ = true;
}

bool SecurityConstraint::findAuthRoles(Principal *principal) const {
    if (!principal)
        return false;
    if (allRoles_)
        return true;
    for (const char *role : roles_)
        if (principal->hasRole(role))
            return true;
    return false;
}

void SecurityConstraint::addCollection(SecurityCollection *collection) {
    VREL_ASSERT(collection);
    collections_.push(collection);
}

bool SecurityConstraint::included(const char *path, const char *method) const {
    if (!path || !method)
        return false;
    for (SecurityCollection *c : collections_)
        if ((!c->hasMethods() || c->findMethod(method)) && c->findPattern(path))
            return true;
    return false;
}

SecurityCollection *SecurityConstraint::getCSRFProtectedCollection(const char *path) const {
    for (SecurityCollection *c : collections_)
        if (c->isPathCSRFProtected(path))
            return c;
    return nullptr;
}

bool SecurityConstraint::containsCSRFProtection() const {
    for (SecurityCollection *c : collections_)
        if (c->containsCSRFProtectedPaths())
            return true;
    return false;
}

void SecurityConstraint::setDisplayName(const char *name) { displayName_ = Str::dup(arena_, name); }

void SecurityConstraint::setUserConstraint(const char *guarantee) {
    VREL_ASSERT(guarantee);
    userConstraint_ = Str::dup(arena_, guarantee);
}

} // namespace vrel
