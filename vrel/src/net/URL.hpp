#pragma once
// URLs as values: parsing into scheme, user, password, host, port, path, query with its parameters and
// fragment, printing back, percent-escaping and path normalisation. The configuration readers, the HTTP
// request lexer and response and the database pool (through the getters) use it; URLClient fetches one.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vrel {

class URL {
public:
    /** The URL in text, or null when text is missing, empty or does not parse (a port outside 0 to 65535
     *  does not parse). The text is copied. */
    static std::unique_ptr<URL> parse(const char *text);
    /** parse() of a formatted text. */
    static std::unique_ptr<URL> create(const char *format, ...) __attribute__((format(printf, 1, 2)));
    ~URL();
    URL(const URL &) = delete;
    URL &operator=(const URL &) = delete;

    /** The scheme as written. */
    const char *getProtocol() const noexcept { return protocol_.c_str(); }
    /** Unescaped; null when absent. */
    const char *getUser() const noexcept { return text(user_); }
    /** Unescaped; null when absent. A secret: never for messages or logs. */
    const char *getPassword() const noexcept { return text(password_); }
    /** Without the brackets of an IPv6 address; null when absent. */
    const char *getHost() const noexcept { return text(host_); }
    /** The port written in the text, else the scheme's default, else -1. */
    int getPort() const noexcept { return port_; }
    /** Unescaped; null when absent. */
    const char *getPath() const noexcept { return text(path_); }
    /** Exactly as written, without the "?"; null when absent. */
    const char *getQueryString() const noexcept { return text(query_); }
    /** The fragment after "#"; null when absent. */
    const char *getRef() const noexcept { return text(ref_); }
    /** The host was written in brackets. */
    bool isIPv6() const noexcept { return ipv6_; }
    /** Every parameter's name, newest (last in the text) first, ended by null; null without parameters. */
    const char *const *getParameterNames();
    /** The value of the newest parameter of exactly that name, or null. */
    const char *getParameter(const char *name) const;

    /** Replace the part with a copy (null clears user and password). */
    void setUser(const char *user);
    void setPassword(const char *password);
    void setPath(const char *path);

    /** The full URL, password included: only for making connections. Without the fragment; the port only
     *  when the text had one. Path, user and password are escaped so that the text parses back to them. */
    const char *toString();
    /** toString() with the password, and the value of a query parameter named "password", shown as
     *  "*****": the form for messages and logs. */
    const char *toRedactedString();

    /** Every unsafe byte written "%XX" with upper-case digits; a null text gives an empty string. */
    static std::string escape(const char *text);
    /** escape() that also escapes "?", ";" and "+": a path that parses back as the same path. */
    static std::string escapePath(const char *path);
    /** Only bytes 0 to 32 and 127 to 255 escaped: a query sent as written in a request line. */
    static std::string escapeQuery(const char *query);
    /** In place: "+" becomes a blank, "%XX" the byte (either case); a "%" with fewer than two characters
     *  after it ends the text, one not followed by two hexadecimal digits stays as it is. Returns text. */
    static char *unescape(char *text) noexcept;
    /** Bytes 0 to 32, 127 to 255 and " # % < > [ \ ] ^ ` { | }. */
    static bool isunsafe(int c) noexcept;
    /** True when the first ":" after the first character is followed by "//". */
    static bool isabsolute(const char *text) noexcept;
    /** In place: runs of "/" become one, "." segments go, ".." removes the segment before it (never above
     *  the start); an empty result becomes "/". Never longer than the text, except that the empty text has
     *  no room for "/" and stays empty (the string form gives "/"). Returns path; null gives null. */
    static char *normalize(char *path) noexcept;
    static std::string &normalize(std::string &path);

private:
    struct Parameter {
        std::string name;
        std::string value;
    };

    URL() = default;
    bool scan(const char *text);
    void addParameters(const char *start, const char *end, char separator, const char *valueEnd);
    std::string render(bool redacted) const;
    void dropText() noexcept;
    static const char *text(const std::optional<std::string> &s) noexcept { return s ? s->c_str() : nullptr; }

    bool ipv6_ = false;
    int port_ = -1;
    std::optional<std::string> ref_;
    std::optional<std::string> path_;
    std::optional<std::string> host_;
    std::optional<std::string> user_;
    std::optional<std::string> query_;
    std::optional<std::string> portText_;
    std::string protocol_;
    std::optional<std::string> password_;
    std::optional<std::string> toString_;
    std::optional<std::string> redacted_;
    /** In text order; the newest is the last. */
    std::vector<Parameter> parameters_;
    std::vector<const char *> parameterNames_;
};

} // namespace vrel
