#pragma once
// A context's login configuration from its web.xml: the method ("BASIC", "FORM" or "CLIENT_CERT"),
// the realm name and the form's login and error pages. Made by the web.xml reader in the context's
// arena; the authenticator reads it.
namespace vrel {

class Arena;

class LoginConfig {
public:
    /** An empty configuration in arena (not null), dying with it. */
    static LoginConfig *alloc(Arena *arena);

    void setAuthMethod(const char *method);
    const char *getAuthMethod() const noexcept { return authMethod_; }
    void setLoginPage(const char *loginPage);
    const char *getLoginPage() const noexcept { return loginPage_; }
    void setErrorPage(const char *errorPage);
    const char *getErrorPage() const noexcept { return errorPage_; }
    void setRealmName(const char *realmName);
    const char *getRealmName() const noexcept { return realmName_; }

private:
    explicit LoginConfig(Arena *arena) noexcept : arena_(arena) {}

    Arena *arena_;
    const char *loginPage_ = nullptr;
    const char *errorPage_ = nullptr;
    const char *realmName_ = nullptr;
    const char *authMethod_ = nullptr;
};

} // namespace vrel
