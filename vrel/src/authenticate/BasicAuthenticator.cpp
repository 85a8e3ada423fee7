#include "authenticate/BasicAuthenticator.hpp"

#include <cstring>
#include <string>
#include <strings.h>

#include <openssl/crypto.h>

#include "authenticate/Authenticator.hpp"
#include "authenticate/LoginThrottle.hpp"
#include "kernel/LoginConfig.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Context.hpp"
#include "util/Base64.hpp"
#include "util/Str.hpp"

namespace vrel::BasicAuthenticator {

namespace {

/** Marks a request whose login a loop handed to a processor (LoginThrottle::handedOff). */
constexpr const char *HandedOffAttribute = "vrel.login_handed_off";

/** Wipes a copy of the credentials when it goes. */
struct Secret {
    std::string text;
    ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

/** The header's credentials decoded as "name\0password"; false, with nothing to check, when it
 *  carries none that could log in. The password begins at colon + 1. */
bool decode(const char *authorization, Secret &decoded, size_t &colon) {
    if (!authorization || strncasecmp(authorization, "Basic ", 6) != 0)
        return false;
    Secret encoded{std::string(authorization + 6, strnlen(authorization + 6, CredentialsMax))};
    Str::trim(encoded.text.data());
    decoded.text = Base64::decode(encoded.text.c_str());
    // A NUL would cut the name or the password short of what was sent.
    if (decoded.text.find('\0') != std::string::npos)
        return false;
    colon = decoded.text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == decoded.text.size())
        return false;
    decoded.text[colon] = 0;
    return true;
}

/** The realm name of the challenge, without what would end its quoted string. */
std::string realmName(HttpRequest *request, LoginConfig *config) {
    const char *name = config && config->getRealmName() ? config->getRealmName() : request->getServerName();
    std::string clean;
    for (const char *p = name ? name : ""; *p; p++)
        if (*p != '"' && *p != '\\' && (unsigned char)*p >= ' ')
            clean += *p;
    return clean;
}

} // namespace

bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *config) {
    if (request->getUserPrincipal())
        return true;
    if (request->isOnLoop()) {
        // A loop must not wait for a user's load or a password's hash: a login that is not one verified
        // a short while ago goes, with its request, to a processor, which checks it as always. A verified
        // one is taken here under the rule a processor applies (checkLogin), and one it does not take is
        // marked as on its way, so that none the loop looks at meanwhile is taken past it.
        Secret decoded;
        size_t colon = 0;
        if (!decode(request->getAuthorization(), decoded, colon)) {
            request->moveOffLoop();
            return false;
        }
        const char *user = decoded.text.data(), *password = user + colon + 1, *address = request->getRemoteAddr();
        Ref<Principal> known;
        if (LoginThrottle::takesVerified(address, user))
            known = Realm::getInstance()->verified(user, password, false);
        if (!known) {
            LoginThrottle::handedOff(address, user);
            request->setAttribute(HandedOffAttribute, "1");
            request->moveOffLoop();
            return false;
        }
        return Authenticator::registerPrincipal(request, response, std::move(known), "BASIC");
    }
    // A request without credentials has nothing to check: it neither waits for the address nor takes
    // one of its checks.
    Secret decoded;
    size_t colon = 0;
    Ref<Principal> principal;
    if (decode(request->getAuthorization(), decoded, colon)) {
        // Taken as sent: "%41" in a password is those three characters, and no escape spells another name.
        const char *user = decoded.text.data(), *password = user + colon + 1;
        if (request->getAttribute(HandedOffAttribute)) {
            request->removeAttribute(HandedOffAttribute);
            LoginThrottle::arrived(request->getRemoteAddr(), user);
        }
        if (!Authenticator::checkLogin(request, response, user, password, principal))
            return false;
    }
    if (principal) {
        // The session comes with the login only: refused requests never use up the context's sessions.
        Context *context = request->getContext();
        if (context && context->getSessionManager() && !request->getSession(true)) {
            Authenticator::sendNoSession(response);
            return false;
        }
        return Authenticator::registerPrincipal(request, response, std::move(principal), "BASIC");
    }
    response->setHeader("WWW-Authenticate", "Basic realm=\"%s\"", realmName(request, config).c_str());
    response->sendError(401, "You are not authorized to access the requested resource");
    return false;
}

} // namespace vrel::BasicAuthenticator
