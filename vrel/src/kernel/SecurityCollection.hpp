#pragma once
// One web-resource-collection of a security constraint: URL patterns (some of them CSRF-protected)
// and the HTTP methods they cover. Made by the web.xml reader in the context's arena; the
// authenticator asks it whether a request's path and method fall under it.
#include <cstdint>

namespace vrel {

class Arena;
template <class K, class V>
class Table;

class SecurityCollection {
public:
    /** Longest URL pattern accepted. */
    static constexpr int PatternMax = 1024;

    /** An empty collection in arena (not null), dying with it. */
    static SecurityCollection *alloc(Arena *arena);

    /** One of GET, POST, HEAD, PUT, DELETE, TRACE and OPTIONS in any case; AssertException otherwise. */
    void addMethod(const char *method);
    /** True when the method (by its name's first letters) is one this collection lists. */
    bool findMethod(const char *method) const noexcept;
    bool hasMethods() const noexcept { return hasMethods_; }

    // The pattern "/*" is kept as "/"; a pattern given again keeps the protection of the later call.
    void addPattern(const char *pattern);
    void addPatternWithCSRFProtection(const char *pattern);
    /** True when some pattern covers the path (which must begin with '/'). */
    bool findPattern(const char *path) const;
    /** True when the pattern covering the path is CSRF-protected. */
    bool isPathCSRFProtected(const char *path) const;
    bool containsCSRFProtectedPaths() const noexcept { return containsCSRFProtectedPaths_; }

    void setName(const char *name);
    const char *getName() const noexcept { return name_; }
    void setDescription(const char *description);
    const char *getDescription() const noexcept { return description_; }

private:
    explicit SecurityCollection(Arena *arena);
    void putPattern(const char *pattern, const char *mark);
    const char *markOf(const char *path) const;

    const char *name_ = nullptr;
    /** One bit per method code (GET 0 ... OPTIONS 6). */
    uint8_t methods_ = 0;
    bool hasMethods_ = false;
    Table<const char *, const char *> *patterns_;
    const char *description_ = nullptr;
    bool containsCSRFProtectedPaths_ = false;
    Arena *arena_;
};

} // namespace vrel
