#include "http/HttpLexer.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "exceptions/Exception.hpp"
#include "http/Cookie.hpp"
#include "http/Http.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpText.hpp"
#include "http/Part.hpp"
#include "http/RequestContext.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"
#include "net/URL.hpp"
#include "base/Error.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"

namespace vrel {

namespace {

// A refusal: status and message go into the state, and the scan stops.
struct Refused {
    int status;
    const char *message;
};

bool isBlank(int c) noexcept { return c == ' ' || c == '\t'; }
bool isPrintable(int c) noexcept { return c > 0x20 && c < 0x7F; }
bool isControl(int c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7F; }
bool isAlpha(int c) noexcept { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool isDigit(int c) noexcept { return c >= '0' && c <= '9'; }

constexpr const char *Methods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"};

int methodCode(const char *word, size_t length) noexcept {
    for (int i = 0; i < (int)(sizeof Methods / sizeof *Methods); i++)
        if (strlen(Methods[i]) == length && strncasecmp(Methods[i], word, length) == 0)
            return i;
    return -1;
}

// A decimal number of digits only, at most max; -1 when the text is anything else.
int64_t digits(const char *s, int64_t max) noexcept {
    if (!*s)
        return -1;
    int64_t n = 0;
    for (; *s; s++) {
        if (!isDigit((unsigned char)*s) || n > (max - (*s - '0')) / 10)
            return -1;
        n = n * 10 + (*s - '0');
    }
    return n;
}

constexpr int64_t LengthMax = 999999999999999999LL;

// Session id and cookies from a Cookie header go straight into the request, up to the limit. Where the server writes
// its session cookie Secure, only a "__Secure-" one is taken: a plain one may have been planted over
// plain HTTP or by a sibling domain, and would fix the browser's session.
struct CookieSink final : CookieReceiver {
    CookieSink(HttpRequest *request, bool secureOnly) : request_(request), secureOnly_(secureOnly) {}
    void requestedSessionId(const char *id, bool secure) override {
        if (secureOnly_ && !secure)
            return;
        request_->setRequestSessionId(id);
        request_->setRequestedSessionURL(false);
    }
    void addCookie(Cookie *cookie) override {
        if (request_->cookieCount() >= HttpRequest::CookieMax)
            throw Refused{413, "Too many cookies"};
        request_->addCookie(cookie);
    }
    HttpRequest *request_;
    bool secureOnly_;
};

// A host name or IPv4 address: letters, digits, "-", "." and "_" (names of internal hosts carry it).
bool isHostName(const char *s) noexcept {
    size_t n = 0;
    for (; s[n]; n++)
        if (!isAlpha((unsigned char)s[n]) && !isDigit((unsigned char)s[n]) && !strchr("-._", s[n]))
            return false;
    return n <= 255;
}

// The text between the brackets of an IPv6 literal: hexadecimal digits, ":" and "." of an embedded IPv4.
bool isAddress6(const char *s) noexcept {
    size_t n = 0;
    for (; s[n]; n++)
        if (!isxdigit((unsigned char)s[n]) && s[n] != ':' && s[n] != '.')
            return false;
    return n >= 2 && n <= 45;
}

// The coding of a Content-Encoding value is gzip: a whole item of the list, not a part of a word.
bool isGzipCoding(const char *value) noexcept {
    for (const char *p = value; *p;) {
        while (*p == ',' || isBlank((unsigned char)*p))
            p++;
        const char *item = p;
        while (*p && *p != ',' && !isBlank((unsigned char)*p))
            p++;
        size_t n = (size_t)(p - item);
        if ((n == 4 && strncasecmp(item, "gzip", 4) == 0) || (n == 6 && strncasecmp(item, "x-gzip", 6) == 0))
            return true;
    }
    return false;
}

class Scanner {
public:
    explicit Scanner(HttpLexerState &S) : S_(S), p_(S.cursor), end_(S.limit), request_(S.request) {}

    void run() {
        requestLine();
        while (header())
            ;
        endOfHead();
    }

private:
    [[noreturn]] static void refuse(int status, const char *message = "") { throw Refused{status, message}; }

    // Running out of bytes inside a line: the head was cut.
    int at() const {
        if (p_ >= end_)
            refuse(400);
        return (unsigned char)*p_;
    }

    void skipBlanks() {
        while (isBlank(at()))
            p_++;
    }

    // Ends the token at the current byte with a NUL; returns the byte that stood there.
    int cut() {
        int c = at();
        *p_++ = 0;
        return c;
    }

    void requestLine() {
        skipBlanks();
        if (!isAlpha(at()))
            refuse(400, "Invalid HTTP request");
        const char *word = p_;
        while (isAlpha(at()))
            p_++;
        const size_t length = (size_t)(p_ - word);
        int method = methodCode(word, length);
        if (method < 0)
            refuse(501);
        if (at() != ' ')
            refuse(400, "Invalid HTTP request");
        p_++;
        S_.method = method;
        request_->setMethod(method);
        // Taken in any case, as clients have long sent it; where the case matters, the spelling is kept.
        if (strncmp(Methods[method], word, length) != 0)
            request_->setAttribute(HttpLexer::MethodAsSentAttribute, "%.*s", (int)length, word);
        skipBlanks();
        int c = at();
        bool queryOrRef = false;
        if (c == '*') {
            p_++;
            if (method != HTTP_OPTIONS || !isBlank(at()))
                refuse(400, "Invalid path");
            request_->setRequestURI("*");
            c = cut();
        } else if (c == '/') {
            char *path = p_;
            while (isPrintable(at()) && !strchr("#;?", at()))
                p_++;
            if (p_ - path > HttpLexer::PathMax)
                refuse(414, "Path too long");
            c = cut();
            // "+" stays "+" in a path; a decoded control byte could end or forge text further on.
            if (!HttpText::decodePath(path))
                refuse(400, "Invalid path");
            request_->setRequestURI(URL::normalize(path));
            while (c == ';')
                c = pathParameter();
            if (c == '?') {
                queryOrRef = true;
                c = query();
            }
            if (c == '#') {
                queryOrRef = true;
                while (isPrintable(at()))
                    p_++;
                c = cut();
            }
        } else {
            refuse(400, "Invalid path");
        }
        if (!isBlank(c))
            refuse(400, queryOrRef ? "Invalid ref part" : "Invalid query part");
        version();
    }

    // After ";": a name, "=" and a value; returns the byte that ended it.
    int pathParameter() {
        char *name = p_;
        while (isPrintable(at()) && !strchr("#&/;=?", at()))
            p_++;
        if (at() != '=')
            return cut(); // a parameter without a value is skipped
        cut();
        char *value = p_;
        while (isPrintable(at()) && !strchr("#&/;?", at()))
            p_++;
        int c = cut();
        if (Str::isEqual(name, "vsessionid") && Str::isalnum(value)) {
            request_->setRequestSessionId(value);
            request_->setRequestedSessionURL(true);
        } else if (*name) {
            addParameter(URL::unescape(name), URL::unescape(value));
        }
        return c;
    }

    void addParameter(const char *name, const char *value) {
        if (request_->parameterCount() >= HttpRequest::ParameterMax)
            refuse(413, "Too many request parameters");
        request_->addParameter(name, value);
    }

    // After "?": name=value pairs joined by "&"; returns the byte that ended the query.
    int query() {
        for (;;) {
            char *name = p_;
            while (isPrintable(at()) && !strchr("=&#", at()))
                p_++;
            if (at() != '=') {
                int c = cut();
                if (c == '&' && *name)
                    refuse(400, "Invalid ref part");
                if (c == '&')
                    continue; // an empty item
                return c;     // a last name without a value is ignored
            }
            cut();
            char *value = p_;
            while (isPrintable(at()) && at() != '&' && at() != '#')
                p_++;
            int c = cut();
            if (*name)
                addParameter(URL::unescape(name), URL::unescape(value));
            if (c != '&')
                return c;
        }
    }

    void version() {
        skipBlanks();
        for (const char *h = "HTTP/"; *h; h++, p_++)
            if (*h == '/' ? at() != '/' : (at() | 0x20) != (*h | 0x20))
                refuse(400, "Invalid protocol part");
        if (!isDigit(at()) && at() != '.')
            refuse(400, "Invalid protocol part");
        const char *v = p_;
        while (isDigit(at()) || at() == '.')
            p_++;
        size_t length = (size_t)(p_ - v);
        bool http10 = length == 3 && strncmp(v, "1.0", 3) == 0;
        bool http11 = length == 3 && strncmp(v, "1.1", 3) == 0;
        if (!http10 && !http11)
            refuse(505);
        skipBlanks();
        if (at() == '\r') {
            p_++;
            if (at() != '\n')
                refuse(505);
        } else if (at() != '\n') {
            refuse(505);
        }
        p_++;
        request_->setProtocol(http11 ? "HTTP/1.1" : "HTTP/1.0");
        S_.http11 = http11;
        S_.keepAlive = http11;
    }

    // The message for a control byte in a header's value.
    static const char *controlMessage(const char *name) {
        static const char *const messages[][2] = {
            {"Host", "Invalid Host header"},
            {"Content-Type", "Invalid Content-Type header"},
            {"Content-Length", "Invalid Content-Length header"},
            {"Content-Encoding", "Invalid Transfer-Encoding header"},
            {"Transfer-Encoding", "Invalid Transfer-Encoding header"},
            {"Connection", "Invalid Connection header"},
            {"Accept-Encoding", "Invalid Accept-Encoding header"},
            {"Cookie", "Invalid Cookie header"},
        };
        for (auto &m : messages)
            if (Str::isEqual(name, m[0]))
                return m[1];
        return "Invalid request header";
    }

    // One header line; false at the blank line that ends the head.
    bool header() {
        int c = at();
        if (c == '\r') {
            p_++;
            if (at() != '\n')
                refuse(400, "Invalid request header");
            p_++;
            return false;
        }
        if (c == '\n') {
            p_++;
            return false;
        }
        // A line beginning with a blank would continue the previous value (obsolete folding), and white
        // space before the colon makes another name for some readers: both are refused.
        char *name = p_;
        while (isPrintable(at()) && at() != ':' && at() != '?')
            p_++;
        if (p_ == name || at() != ':')
            refuse(400, "Invalid request header");
        if (++headers_ > HttpRequest::HeaderMax)
            refuse(413, "Too many request headers");
        cut();
        // "X-A:" and the line end is a broken line; "X-A: " is a header with an empty value.
        const bool bare = at() == '\r' || at() == '\n';
        skipBlanks();
        char *value = p_;
        while (at() == '\t' || at() >= 0x20)
            p_++;
        char *valueEnd = p_;
        if (at() == '\r')
            p_++;
        if (at() != '\n')
            refuse(400, controlMessage(name));
        p_++;
        *valueEnd = 0;
        while (valueEnd > value && isBlank(valueEnd[-1]))
            *--valueEnd = 0;
        interpret(name, value, bare);
        return true;
    }

    void interpret(const char *name, char *value, bool bare) {
        if (Str::isEqual(name, "Host")) {
            host(value);
        } else if (Str::isEqual(name, "Content-Type")) {
            request_->addHeader("Content-Type", value);
            S_.contentType = value;
            S_.contentKind = Str::startsWith(value, "multipart/form-data") ? HTTP_MULTIPART
                             : Str::startsWith(value, "text/xml")          ? HTTP_XML
                             : Str::startsWith(value, "application/json")  ? HTTP_JSON
                                                                           : HTTP_URLENCODED;
        } else if (Str::isEqual(name, "Content-Length")) {
            // Digits only: "5x", signs and blanks inside make readers disagree on the body's end.
            int64_t length = digits(value, LengthMax);
            if (length < 0 || (S_.haveLength && length != S_.contentLength))
                refuse(400, "Invalid Content-Length");
            request_->addHeader("Content-Length", value);
            S_.contentLength = length;
            S_.haveLength = 1;
        } else if (Str::isEqual(name, "Transfer-Encoding")) {
            if (transferEncoding_)
                refuse(400, "Invalid Transfer-Encoding header");
            request_->addHeader("Transfer-Encoding", value);
            transferEncoding_ = value;
        } else if (Str::isEqual(name, "Content-Encoding")) {
            request_->addHeader("Content-Encoding", value);
            request_->setContentEncoding(isGzipCoding(value) ? 1 : 0);
        } else if (Str::isEqual(name, "Connection")) {
            request_->addHeader("Connection", value);
            if (Str::isEqual(value, "close"))
                S_.keepAlive = 0;
            else if (Str::isEqual(value, "keep-alive"))
                S_.keepAlive = 1;
        } else if (Str::isEqual(name, "Accept-Encoding")) {
            request_->addHeader("Accept-Encoding", value);
            request_->setAcceptEncoding((*value == '*' || Str::sub(value, "gzip")) ? 1 : 0);
        } else if (Str::isEqual(name, "Cookie")) {
            request_->addHeader("Cookie", value);
            CookieSink sink(request_, (S_.inet && S_.inet->isSecure()) ||
                                          (S_.connector && Str::isEqual(S_.connector->getProxyScheme(), "https")));
            if (const char *message = Cookie::parseHeader(request_->getArena(), value, sink))
                refuse(400, message);
        } else {
            if (bare)
                refuse(400, "Invalid request header");
            request_->addHeader(name, value);
            if (S_.trustForwarded)
                forwarded(name, value);
        }
    }

    void host(char *value) {
        if (S_.host)
            refuse(400, "Invalid Host header"); // two Host lines name two servers
        request_->addHeader("Host", value);
        S_.host = value;
        char *name = value;
        char *port = nullptr;
        if (*value == '[') {
            char *close = strchr(value, ']');
            if (!close || (close[1] && close[1] != ':'))
                refuse(400, "Invalid Host header");
            name = value + 1;
            *close = 0;
            if (close[1] == ':')
                port = close + 2;
            if (!isAddress6(name))
                refuse(400, "Invalid Host header");
        } else {
            if (char *colon = strrchr(value, ':')) {
                *colon = 0;
                port = colon + 1;
            }
            // The name goes into absolute redirect locations: "/", "?", "@" and the like would move them.
            if (!isHostName(name))
                refuse(400, "Invalid Host header");
        }
        if (port) {
            int64_t n = digits(port, 65535);
            if (n < 0)
                refuse(400, "Invalid port in Host header");
            S_.port = (int)n;
            request_->setServerPort((int)n);
        }
        if (*name)
            request_->setServerName(name);
    }

    void forwarded(const char *name, const char *value) {
        if (Str::startsWith(name, "X-Forwarded-Proto")) {
            if (Str::isEqual(value, "https"))
                request_->setScheme("https");
            else if (Str::isEqual(value, "http"))
                request_->setScheme("http");
        } else if (Str::startsWith(name, "X-Forwarded-Port") && isDigit((unsigned char)*value)) {
            // A port beyond the range of ports is ignored.
            int64_t n = 0;
            for (const char *d = value; isDigit((unsigned char)*d) && n <= 65535; d++)
                n = n * 10 + (*d - '0');
            if (n <= 65535)
                request_->setServerPort((int)n);
        }
    }

    void endOfHead() {
        if (S_.http11 && !S_.host)
            refuse(400, "Host required");
        if (transferEncoding_)
            framedByChunks();
        const int method = S_.method;
        if ((method == HTTP_POST || method == HTTP_PUT) && !S_.haveLength && !S_.chunked)
            refuse(400, "Content-Length required");
        if (S_.haveLength && S_.contentLength > S_.contentLengthLimit)
            refuse(413, "Request entity too large");
        if (method == HTTP_PUT && request_->containsHeader("Content-Range"))
            refuse(400, "Content-Range not allowed in PUT request");
        // A body is read whatever the method, so that its bytes are never taken for the next request.
        S_.storeBody = S_.chunked || (S_.haveLength && S_.contentLength > 0);
        request_->setContentLength(S_.haveLength ? S_.contentLength : -1);
        link();
    }

    // Transfer-Encoding: only "chunked" frames a body, alone, on HTTP/1.1.
    void framedByChunks() {
        if (!S_.http11)
            refuse(400, "Invalid Transfer-Encoding header");
        if (S_.haveLength)
            refuse(400, "Content-Length not allowed with Transfer-Encoding");
        const char *last = strrchr(transferEncoding_, ',');
        const char *coding = last ? last + 1 : transferEncoding_;
        while (isBlank((unsigned char)*coding))
            coding++;
        if (!Str::isEqual(coding, "chunked")) // the value has no trailing blanks
            refuse(400, "Invalid Transfer-Encoding header");
        if (last)
            refuse(501); // codings beneath chunked are not supported
        S_.chunked = true;
    }

    void link() {
        InetAddress *inet = S_.inet;
        RequestConnector *connector = S_.connector;
        HttpResponse *response = HttpResponse::alloc(request_->getArena());
        S_.response = response;
        request_->setResponse(response);
        response->setRequest(request_);
        response->setConnector(connector);
        response->setProtocol("HTTP/1.1");
        request_->setConnector(connector);
        bool keep = S_.keepAlive != 0;
        if (inet) {
            InputStream &input = inet->getInputStream();
            if (S_.chunked)
                input.setChunked(true);
            request_->setInetAddress(inet);
            request_->setInputStream(&input);
            response->setOutputStream(&inet->getOutputStream());
            request_->setSecure(inet->isSecure());
            keep = inet->setKeepAlive(keep) != 0;
        }
        response->setKeepAlive(keep);
    }

    HttpLexerState &S_;
    char *p_;
    char *end_;
    HttpRequest *request_;
    const char *transferEncoding_ = nullptr;
    int headers_ = 0;
};

} // namespace

int HttpLexer::parse(HttpLexerState &S) {
    VREL_ASSERT(S.request);
    VREL_ASSERT(S.cursor && S.limit && S.cursor <= S.limit);
    S.message[0] = 0;
    try {
        Scanner(S).run();
        S.status = 200;
    } catch (const Refused &r) {
        S.status = r.status;
        snprintf(S.message, sizeof S.message, "%s", r.message);
        // No byte after a refused head is read as a request: the connection ends with the answer.
        S.keepAlive = 0;
        S.storeBody = false;
        if (S.inet)
            S.inet->setKeepAlive(false);
    }
    return S.status;
}

// ---- Bodies

static bool isPairEnd(int c) noexcept { return c == '&' || c == '#' || c == ' ' || c == '\t' || isControl(c); }

bool HttpLexer::parseUrlencoded(HttpRequest *request, char *data, int64_t length) {
    VREL_ASSERT(request);
    VREL_ASSERT(data && length >= 0);
    data[length] = 0;
    char *p = data, *end = data + length;
    while (p < end) {
        while (p < end && isPairEnd((unsigned char)*p))
            p++;
        if (p >= end)
            break;
        char *name = p;
        while (p < end && *p != '=' && !isPairEnd((unsigned char)*p))
            p++;
        if (p >= end || *p != '=') {
            if (p < end)
                *p++ = 0; // a name without a value is dropped
            continue;
        }
        *p++ = 0;
        char *value = p;
        while (p < end && !isPairEnd((unsigned char)*p))
            p++;
        if (p < end)
            *p++ = 0;
        if (*name) {
            if (request->parameterCount() >= HttpRequest::ParameterMax)
                return false;
            request->addParameter(name, URL::unescape(value));
        }
    }
    return true;
}

namespace {

// The next line of a part's head, NUL-terminated in place without its line end; null at the end of
// the data.
char *nextLine(char *&p, char *end) {
    char *line = p;
    char *eol = (char *)memchr(p, '\n', (size_t)(end - p));
    if (!eol)
        return nullptr;
    p = eol + 1;
    if (eol > line && eol[-1] == '\r')
        eol--;
    *eol = 0;
    return line;
}

// The value of an attribute of a Content-Disposition line: quoted or a token; NUL-terminated in place.
char *attributeValue(char *&p) {
    char *value;
    if (*p == '"') {
        value = ++p;
        while (*p && *p != '"')
            p++;
    } else {
        value = p;
        while (*p && *p != ';' && !isBlank((unsigned char)*p))
            p++;
    }
    if (*p)
        *p++ = 0;
    return value;
}

void disposition(Part *part, char *p) {
    while (isBlank((unsigned char)*p))
        p++;
    if (strncasecmp(p, "form-data", 9) != 0)
        return;
    p += 9;
    while (*p) {
        while (*p == ';' || isBlank((unsigned char)*p))
            p++;
        char *name = p;
        while (*p && *p != '=' && *p != ';' && !isBlank((unsigned char)*p))
            p++;
        if (*p != '=') {
            if (*p)
                *p++ = 0;
            continue;
        }
        *p++ = 0;
        char *value = attributeValue(p);
        if (Str::isEqual(name, "name"))
            part->setName(value);
        else if (Str::isEqual(name, "filename"))
            part->setFileName(value);
    }
}

// The text after a header name that is followed by blanks or a colon; null for another header.
char *headerValue(char *line, const char *name) {
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0 || !(line[n] == ':' || isBlank((unsigned char)line[n])))
        return nullptr;
    char *p = line + n;
    while (*p == ':' || isBlank((unsigned char)*p))
        p++;
    return p;
}

} // namespace

bool HttpLexer::parseMultipart(HttpRequest *request, char *data, int64_t length) {
    VREL_ASSERT(request);
    VREL_ASSERT(data && length >= 0);
    data[length] = 0;
    Arena *arena = request->getArena();
    const char *type = request->getContentType();
    const char *b = type ? Str::sub(type, "boundary") : nullptr;
    char *boundary = nullptr;
    if (b) {
        b += 8;
        while (*b == ' ' || *b == '=')
            b++;
        boundary = Str::cat(arena, "--%.*s", (int)strcspn(b, ";"), b);
        Str::rtrim(boundary);
        if (boundary[2] == '"') {
            memmove(boundary + 2, boundary + 3, strlen(boundary + 3) + 1);
            if (char *q = strchr(boundary + 2, '"'))
                *q = 0;
        }
    }
    if (!boundary || !boundary[2]) {
        Error::debug("Invalid Content-Type, boundary token not found\n");
        return true;
    }
    const size_t blen = strlen(boundary);
    char *p = data, *end = data + length;
    while (p < end && (isBlank((unsigned char)*p) || *p == '\r' || *p == '\n'))
        p++;
    if ((size_t)(end - p) < blen + 2 || memcmp(p, boundary, blen) != 0 || p[blen] != '\r' || p[blen + 1] != '\n') {
        Error::debug("Invalid multipart/form-data format\n");
        return true;
    }
    p += blen + 2;
    Part *part = Part::alloc(arena);
    // Every part whose head is complete counts, kept or not: a body of empty parts costs its scans.
    int parts = 0;
    for (;;) {
        for (;;) {
            char *line = nextLine(p, end);
            if (!line)
                return true;
            if (!*line)
                break;
            if (char *value = headerValue(line, "Content-Disposition")) {
                disposition(part, value);
            } else if (char *value = headerValue(line, "Content-Type")) {
                if (Str::startsWith(value, "multipart/mixed")) {
                    Error::debug("multipart/mixed is not supported\n");
                    return true;
                }
                part->setContentType(Str::trim(value));
            }
        }
        if (++parts > PartMax)
            return false;
        if (!part->getName()) {
            Error::debug("Invalid header format\n");
            return true;
        }
        // The content ends at the line end before the next delimiter.
        char *content = p;
        char *delimiter = nullptr;
        for (char *s = p; (size_t)(end - s) >= blen + 2; s++) {
            s = (char *)memchr(s, '\r', (size_t)(end - s));
            if (!s || (size_t)(end - s) < blen + 2)
                break;
            if (s[1] == '\n' && memcmp(s + 2, boundary, blen) == 0) {
                delimiter = s;
                break;
            }
        }
        if (!delimiter)
            return true;
        part->setContent(content, delimiter - content);
        const char *fileName = part->isaFile() ? part->getFileName() : nullptr;
        if (*part->getName() && (!part->isaFile() || *fileName)) {
            request->addPart(part);
            part = Part::alloc(arena);
        } else {
            part->reset(); // an empty name, or a file input left empty
        }
        p = delimiter + 2 + blen;
        if (end - p >= 2 && p[0] == '-' && p[1] == '-')
            return true;
        if (!nextLine(p, end))
            return true;
    }
}

} // namespace vrel
