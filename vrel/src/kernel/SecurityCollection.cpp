/*
 * Keeps one collection's HTTP methods as bits in a byte, and its URL patterns in an arena table
 * that maps each pattern to a mark, which is either the plain string or the CSRF one. Every path
 * lookup goes through markOf, which hands the table to UrlPattern::find. findPattern accepts
 * either mark. isPathCSRFProtected accepts only the CSRF mark and compares it by pointer.
 */
#include "kernel/SecurityCollection.hpp"

#include <cstring>
#include <new>
#include <strings.h>

#include "exceptions/Exception.hpp"
#include "kernel/UrlPattern.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/StringKey.hpp"
#include "util/Table.hpp"

namespace vrel {

namespace {
const char *const MethodNames[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"};
const char *const Plain = "plain";
// The marks are compared by address in isPathCSRFProtected, not by text, so only these two
// pointers are ever stored as values.
const char *const Protected = "csrf";
} // namespace

SecurityCollection::SecurityCollection(Arena *arena)
    : patterns_(Table<const char *, const char *>::alloc(arena, 15, StringKey::cmp, StringKey::hash)), arena_(arena) {}

SecurityCollection *SecurityCollection::alloc(Arena *arena) {
    VREL_ASSERT(arena);
    return new (arena->allocate(sizeof(SecurityCollection), alignof(SecurityCollection))) SecurityCollection(arena);
}

void SecurityCollection::addMethod(const char *method) {
    VREL_ASSERT(method);
    for (int code = 0; code < 7; code++)
        if (strcasecmp(method, MethodNames[code]) == 0) {
            // The bit index is the name's position in MethodNames: "put" matches PUT at index 3
            // and sets 1 << 3 = 8.
            methods_ |= (uint8_t)(1u << code);
            hasMethods_ = true;
            return;
        }
    THROW(AssertException, "Invalid HTTP method '%s'", method);
}

bool SecurityCollection::findMethod(const char *method) const noexcept {
    if (!method || !*method)
        return false;
    int code;
    // Only the first letter picks the bit, and for P the second letter too: "PATCH" has neither O
    // nor U second, so it is rejected.
    switch (method[0]) {
    case 'D': code = 4; break;
    case 'G': code = 0; break;
    case 'H': code = 2; break;
    case 'O': code = 6; break;
    case 'T': code = 5; break;
    case 'P':
        if (method[1] == 'O')
            code = 1;
        else if (method[1] == 'U')
            code = 3;
        else
            return false;
        break;
    default: return false;
    }
    return methods_ & (1u << code);
}

void SecurityCollection::putPattern(const char *pattern, const char *mark) {
    VREL_ASSERT(pattern);
    if (strlen(pattern) > (size_t)PatternMax)
        THROW(AssertException, "url-pattern too long, max length = %d", PatternMax);
    if (strcmp(pattern, "/*") == 0)
        pattern = "/";
    // A pattern already in the table reuses its stored key, which is already an arena copy. A new
    // pattern is duplicated into the arena because the caller's string need not outlive the
    // collection.
    const char *key = patterns_->has(pattern) ? pattern : Str::dup(arena_, pattern);
    patterns_->put(key, mark);
}

void SecurityCollection::addPattern(const char *pattern) { putPattern(pattern, Plain); }

void SecurityCollection::addPatternWithCSRFProtection(const char *pattern) {
    putPattern(pattern, Protected);
    containsCSRFProtectedPaths_ = true;
}

const char *SecurityCollection::markOf(const char *path) const {
    if (!path || *path != '/')
        return nullptr;
    // find is given a lookup that returns a pattern's mark or null, and the value of its result is
    // the mark of the covering pattern, or null.
    return UrlPattern::find(path, 1, [this](const char *key) { return patterns_->get(key); }).value;
}

bool SecurityCollection::findPattern(const char *path) const { return markOf(path) != nullptr; }

bool SecurityCollection::isPathCSRFProtected(const char *path) const { return markOf(path) == Protected; }

void SecurityCollection::setName(const char *name) { name_ = Str::dup(arena_, name); }

void SecurityCollection::setDescription(const char *description) { description_ = Str::dup(arena_, description); }

} // namespace vrel
