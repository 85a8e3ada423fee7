/*
 * Creates a login configuration in an arena with placement new and stores arena copies of the
 * method, realm and page strings it is given, so callers may reuse their own buffers once a setter
 * returns.
 */
#include "kernel/LoginConfig.hpp"

#include <new>

#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"

namespace vrel {

LoginConfig *LoginConfig::alloc(Arena *arena) {
    VREL_ASSERT(arena);
    return new (arena->allocate(sizeof(LoginConfig), alignof(LoginConfig))) LoginConfig(arena);
}

void LoginConfig::setAuthMethod(const char *method) {
    VREL_ASSERT(method);
    // A later call only repoints the field; the earlier copy is not freed here and stays in the
    // arena.
    authMethod_ = Str::dup(arena_, method);
}

void LoginConfig::setLoginPage(const char *loginPage) {
    VREL_ASSERT(loginPage);
    loginPage_ = Str::dup(arena_, loginPage);
}

void LoginConfig::setErrorPage(const char *errorPage) {
    VREL_ASSERT(errorPage);
    errorPage_ = Str::dup(arena_, errorPage);
}

void LoginConfig::setRealmName(const char *realmName) {
    VREL_ASSERT(realmName);
    realmName_ = Str::dup(arena_, realmName);
}

} // namespace vrel
