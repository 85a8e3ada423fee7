#include "marlo/DatabaseURL.hpp"

#include <cctype>
#include <cstdlib>

#include "marlo/SQLException.hpp"

namespace marlo {

namespace {

// Returns a hexadecimal digit's value in either case, or -1 for any other character.
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)toupper((unsigned char)c);
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// As the runtime's URLs do: '+' is a blank, %XX a byte. A '%' without two hexadecimal digits, or one
// that gives a NUL (which would cut the text short in the client libraries), does not decode.
bool unescape(std::string_view text, std::string &out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Two characters must follow the '%': for "%4", size 2, 2 < 2 fails and hi is -1. hi +
            // lo is 0 only for "%00". "%41" gives 4*16+1 = 65.
            int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
            int lo = hi < 0 ? -1 : hexValue(text[i + 2]);
            if (lo < 0 || hi + lo == 0)
                return false;
            out += (char)(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

} // namespace

std::string DatabaseURL::withoutPassword(const std::string &text) {
    size_t scheme = text.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string head = text.substr(0, text.find('?'));
    // The user's part ends at the last '@' before the query: a password may hold '/' or '@'.
    size_t at = head.rfind('@');
    // The search starts after "://", so the scheme's own colon is skipped. A host:port colon lies
    // after '@', fails colon < at, and is kept.
    size_t colon = head.find(':', start);
    if (at != std::string::npos && at >= start) {
        if (colon < at)
            head.erase(colon, at - colon);
    } else if (colon != std::string::npos && text.find('@', head.size()) != std::string::npos) {
        head.erase(colon); // a '?' in the password itself: what follows its first ':' may be part of it
    }
    return head;
}

// Encodes control bytes, space, DEL and the characters % + ? #, so parse neither splits on them
// nor decodes them. Bytes of 128 and above pass through. For example, "a b%" becomes "a%20b%25".
std::string DatabaseURL::escape(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char byte = (unsigned char)c;
        if (byte <= ' ' || byte == 127 || c == '%' || c == '+' || c == '?' || c == '#') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Passes the text through withoutPassword so the password never reaches the exception message.
[[noreturn]] void invalid(const std::string &text, const char *reason) {
    THROW(SQLException, "Invalid database URL '%s' -- %s", DatabaseURL::withoutPassword(text).c_str(), reason);
}

// At most five digits, so the int cannot overflow. "0" and "70000" both fail the 1..65535 range.
bool parsePort(std::string_view digits, int &port) {
    if (digits.empty() || digits.size() > 5)
        return false;
    int value = 0;
    for (char c : digits) {
        if (!isdigit((unsigned char)c))
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

} // namespace

DatabaseURL DatabaseURL::parse(const std::string &text) {
    DatabaseURL url;
    size_t scheme = text.find("://");
    // A scheme found at position 0 means an empty protocol, as in "://host".
    if (scheme == std::string::npos || scheme == 0)
        invalid(text, "expected protocol://");
    for (size_t i = 0; i < scheme; i++) {
        char c = text[i];
        if (!isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.')
            invalid(text, "bad protocol");
        url.protocol += (char)tolower((unsigned char)c);
    }
    auto decode = [&text](std::string_view part) {
        std::string out;
        if (!unescape(part, out))
            invalid(text, "bad percent escape");
        return out;
    };
    std::string_view rest(text);
    rest.remove_prefix(scheme + 3);
    std::string_view query;
    // Splits at the first '?' before removing the fragment, and '#' is then cut from each part
    // separately.
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (size_t hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    // Keeps the raw query text; the unknown-option check below searches it for '@'.
    url.query = query;

    if (url.protocol == "sqlite") {
        // Everything after "sqlite://" is the file: "sqlite:///var/db/x.db" is absolute.
        url.path = decode(rest);
        if (url.path.empty())
            invalid(text, "no database file");
    } else {
        // The user's part ends at the last '@', as in withoutPassword: a password may hold '/' or '@'.
        if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
            std::string_view info = rest.substr(0, at);
            rest.remove_prefix(at + 1);
            size_t colon = info.find(':');
            url.user = decode(info.substr(0, colon));
            if (colon != std::string_view::npos)
                url.password = decode(info.substr(colon + 1));
        }
        // The path keeps its leading '/', which database() strips.
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        if (slash != std::string_view::npos)
            url.path = decode(rest.substr(slash));
        std::string_view port;
        // "[::1]:3306" gives host "::1" and port text "3306". Anything after ']' other than
        // ":port" is rejected.
        if (!authority.empty() && authority[0] == '[') {
            size_t close = authority.find(']');
            if (close == std::string_view::npos)
                invalid(text, "unclosed IPv6 address");
            url.host = std::string(authority.substr(1, close - 1));
            authority.remove_prefix(close + 1);
            if (!authority.empty()) {
                if (authority[0] != ':')
                    invalid(text, "bad host");
                port = authority.substr(1);
            }
        } else {
            size_t colon = authority.find(':');
            url.host = std::string(authority.substr(0, colon));
            if (colon != std::string_view::npos)
                port = authority.substr(colon + 1);
        }
        // An empty port, as in "host:", is accepted and leaves url.port as it was.
        if (!port.empty() && !parsePort(port, url.port))
            invalid(text, "bad port");
    }

    // Pairs are split on '&' and empty ones are skipped. Names are compared literally while values
    // are decoded. A later duplicate overrides an earlier one, and user or password here overrides
    // the user info.
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        size_t eq = pair.find('=');
        std::string name(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
        if (name == "user") {
            url.user = value;
        } else if (name == "password") {
            url.password = value;
        } else if (name == "unix-socket") {
            url.unixSocket = value;
        } else if (name == "connect-timeout") {
            char *end;
            long seconds = strtol(value.c_str(), &end, 10);
            // "connect-timeout=30" gives 30, while "30s", "0" and an empty value are rejected.
            if (value.empty() || *end || seconds < 1 || seconds > 3600)
                invalid(text, "connect-timeout must be 1..3600 seconds");
            url.connectTimeout = (int)seconds;
        } else if (url.query.find('@') != std::string::npos) {
            // The "option" may be the tail of a password that holds a '?': its name is not shown.
            invalid(text, "unknown option");
        } else {
            THROW(SQLException, "Invalid database URL '%s' -- unknown option '%.64s'", withoutPassword(text).c_str(),
                  name.c_str());
        }
    }
    // Network protocols need either a host or a unix-socket option.
    if (url.protocol != "sqlite" && url.host.empty() && url.unixSocket.empty())
        invalid(text, "no host");
    return url;
}

// "/app" gives "app". A path of just "/", or an empty path, is returned unchanged.
std::string DatabaseURL::database() const {
    return path.size() > 1 && path[0] == '/' ? path.substr(1) : path;
}

// Leaves out the password and query. A host containing ':' is bracketed as IPv6, and a port of 0
// is omitted.
std::string DatabaseURL::toSafeString() const {
    std::string text = protocol + "://";
    if (protocol == "sqlite")
        return text + path;
    if (!user.empty())
        text += user + "@";
    bool ipv6 = host.find(':') != std::string::npos;
    if (ipv6)
        text += '[';
    text += host;
    if (ipv6)
        text += ']';
    if (port) {
        text += ':';
        text += std::to_string(port);
    }
    return text + path;
}

} // namespace marlo
