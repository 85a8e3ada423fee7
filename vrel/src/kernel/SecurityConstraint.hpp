#pragma once
// One security-constraint of a context's web.xml: its resource collections, the roles that may use
// them, the client address prefixes admitted and the transport guarantee. Made by the web.xml reader
// in the context's arena; the authenticator matches requests against it.
#include "util/List.hpp"

namespace vrel {

class Arena;
class Principal;
class SecurityCollection;

class SecurityConstraint {
public:
    /** An empty constraint in arena (not null) with the transport guarantee "NONE". */
    static SecurityConstraint *alloc(Arena *arena);

    /** Keeps the text up to its first '*': "192.168.*" admits addresses beginning "192.168.". */
    void addIpAddress(const char *address);
    /** True with no entries; else when the address (an IPv4-mapped one without "::ffff:") equals an
     *  entry, or begins with one that ends in '.' or ':' ("10.0.0.1" never admits 10.0.0.10). */
    bool findIpAddress(const char *address) const;

    /** A role beginning with '*' admits every logged-in user; any other is kept and requires itself. */
    void addAuthRole(const char *role);
    /** The roles, newest first. */
    const List<const char> &getRoles() const noexcept { return roles_; }
    bool allRoles() const noexcept { return allRoles_; }
    /** False without a principal; true with "*" or when the principal has one of the roles. */
    bool findAuthRoles(Principal *principal) const;
    /** A role check applies: a named role, or "*". */
    bool getAuthConstraint() const noexcept { return authConstraint_ || allRoles_; }
    void setAuthConstraint(bool on) noexcept { authConstraint_ = on; }

    void addCollection(SecurityCollection *collection);
    const List<SecurityCollection> &getCollections() const noexcept { return collections_; }
    /** True when some collection without methods, or listing the method, covers the path. */
    bool included(const char *path, const char *method) const;
    /** The first collection whose CSRF-protected pattern covers the path, or null. */
    SecurityCollection *getCSRFProtectedCollection(const char *path) const;
    bool containsCSRFProtection() const;

    void setDisplayName(const char *name);
    const char *getDisplayName() const noexcept { return displayName_; }
    /** The transport guarantee: "NONE", "CONFIDENTIAL" or "INTEGRAL". */
    void setUserConstraint(const char *guarantee);
    const char *getUserConstraint() const noexcept { return userConstraint_; }

private:
    explicit SecurityConstraint(Arena *arena);

    bool allRoles_ = false;
    List<const char> roles_;
    List<const char> addresses_;
    List<SecurityCollection> collections_;
    const char *displayName_ = nullptr;
    bool authConstraint_ = false;
    const char *userConstraint_ = "NONE";
    Arena *arena_;
};

} // namespace vrel
