#pragma once
// The request lexer: turns the bytes of one request head into an HttpRequest with its HttpResponse
// and decides the head's status (200, or the error status and message that the connector puts in
// its error page), and parses stored bodies: urlencoded pairs into parameters, multipart bodies
// into parts. It works in place: it writes NUL bytes into the buffers it is given, so the head
// buffer must stay untouched until the request is built. It is the server's front line: body
// framing follows RFC 9112, and every head whose framing is ambiguous is refused, with the
// connection's keep-alive count ended so that no byte behind it is taken for a request.
#include <cstdint>

namespace vrel {

class HttpRequest;
class HttpResponse;
class InetAddress;
class RequestConnector;

/** One head's scan. The connector zero-fills it, then sets request, inet, connector, the limit of
 *  the body size, cursor and limit; the scanner fills the rest. */
struct HttpLexerState {
    /** 200 until an error is found; the result. */
    int status = 200;
    /** 1 for an HTTP/1.1 request line. */
    int http11 = 0;
    /** The connection's wish: 1 for HTTP/1.1, 0 for HTTP/1.0, changed by a Connection header. */
    int keepAlive = 0;
    int port = 0;
    /** The Host value; only its presence is used. */
    const char *host = nullptr;
    const char *contentType = nullptr;
    int64_t contentLength = 0;
    int haveLength = 0;
    /** A body must be read and stored: contentLength bytes, or chunked when chunked is set. */
    bool storeBody = false;
    /** The body is framed by chunked transfer coding; its length is not known. */
    bool chunked = false;
    /** The HttpMethodCode. */
    int method = 0;
    HttpRequest *request = nullptr;
    /** Made at the end of a head that is accepted. */
    HttpResponse *response = nullptr;
    /** The connection; null only where a head is scanned without one (tests, fuzzing). */
    InetAddress *inet = nullptr;
    /** The connector that accepted the connection; null where a head is scanned without one. */
    RequestConnector *connector = nullptr;
    /** The HttpContentKind. */
    int contentKind = 0;
    /** The largest body accepted (the connector's content-length limit). */
    int64_t contentLengthLimit = 51200000;
    /** X-Forwarded-Proto and X-Forwarded-Port are believed: only a connector set up behind a proxy
     *  sets it, since any client can send them. */
    bool trustForwarded = false;
    /** The head's bytes: [cursor, limit). */
    char *cursor = nullptr;
    char *limit = nullptr;
    /** The error message, "" when the status needs none. */
    char message[1024] = {};
};

class HttpLexer {
public:
    /** The most characters of a request path. */
    static constexpr int PathMax = 1023;
    /** The most parts of a multipart body, named or not (an empty file input is a part too): each named
     *  one costs a record in the request's arena and each a scan of its head, so what parsing a body
     *  costs beside the body itself is bounded, whatever it inflates to. Far above any real form. */
    static constexpr int PartMax = 1000;
    /** The request attribute that holds the method as the request line spelt it, set only when that
     *  differs from its name ("post" for POST): methods are taken in any case, but are case-sensitive. */
    static constexpr const char *MethodAsSentAttribute = "vrel.method_as_sent";

    /** Scans the head from cursor to limit; returns the status, also left in the state. On 200 the
     *  request is complete and linked to its response (state.response) and connection. */
    static int parse(HttpLexerState &state);
    /** Adds every pair of an urlencoded body to request's parameters; data[length] becomes NUL.
     *  False when the pairs would take the request past HttpRequest::ParameterMax: the parse stops
     *  there, and the request is to be refused. */
    static bool parseUrlencoded(HttpRequest *request, char *data, int64_t length);
    /** Adds every named part of a multipart body to request's parts; problems are reported at debug
     *  level and end the parse, keeping the parts found. data[length] becomes NUL. False when the body
     *  holds more than PartMax parts, named or not: the parse stops at the first part past
     *  them, and the request is to be refused. */
    static bool parseMultipart(HttpRequest *request, char *data, int64_t length);
};

} // namespace vrel
