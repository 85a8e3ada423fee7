/*
 * Fetches a parsed URL over HTTP, HTTPS or from a local file. URLClient checks the scheme and
 * makes one URLConnection on the first request; the connection opens the file or the socket only
 * when its stream is first asked for. For HTTP it builds the whole request head before connecting,
 * then writes it and reads the response head up to the blank line. Only after that does it keep
 * the socket, so the body is left on its input stream. addHeader() and setMethod() take effect
 * only when called before the first stream request.
 */
#include "net/URLClient.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/Error.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/Socket.hpp"
#include "net/URL.hpp"
#include "util/Base64.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace vrel {

namespace {
constexpr const char *HeadBreak = "CR or LF in the HTTP request head";
}

URLClient::URLClient(const URL &url) noexcept : url_(url) {}

URLClient::~URLClient() = default;

URLConnection &URLClient::getConnection() {
    if (!connection_) {
        const char *protocol = url_.getProtocol();
        // A prefix test lets "https" through, but also any scheme starting with "http";
        // getInputStream() then refuses such a scheme.
        if (!Str::startsWith(protocol, "http") && !Str::isEqual(protocol, "file"))
            THROW(IOException, "Cannot create URLConnection -- Protocol '%s' not supported", protocol);
        connection_ = std::make_unique<URLConnection>(url_);
    }
    return *connection_;
}

InputStream &URLClient::getInputStream() { return getConnection().getInputStream(); }

URLConnection::URLConnection(const URL &url) : url_(url) {}

URLConnection::~URLConnection() {
    // The socket goes first so that its buffered output is flushed; the file stream goes before
    // the descriptor it reads from is closed.
    socket_.reset();
    fileStream_.reset();
    if (descriptor_ >= 0)
        File::close(descriptor_);
}

void URLConnection::setMethod(const char *method) {
    if (Str::isEqual(method, "GET"))
        method_ = Get;
    else if (Str::isEqual(method, "POST"))
        method_ = Post;
    else
        THROW_PLAIN(AssertException, "Method not supported");
}

void URLConnection::addHeader(const char *name, const char *format, ...) {
    VREL_ASSERT(name);
    std::string value;
    if (format) {
        va_list ap;
        va_start(ap, format);
        char *text = Str::vcat(format, ap);
        va_end(ap);
        value = text;
        FREE(text);
    }
    // A CR or LF would split the header, so it is refused in both the name and the value.
    if (strpbrk(name, "\r\n") || value.find_first_of("\r\n") != std::string::npos)
        THROW_PLAIN(IOException, HeadBreak);
    // Copies of the name and value live in strings_, and headers_ gets pointers to those copies.
    const char *key = strings_.emplace_back(name).c_str();
    headers_.put(key, strings_.emplace_back(std::move(value)).c_str());
}

const char *URLConnection::getHeader(const char *name) const { return headers_.get(name); }

InputStream &URLConnection::getInputStream() {
    const char *protocol = url_.getProtocol();
    if (Str::isEqual(protocol, "http") || Str::isEqual(protocol, "https")) {
        if (!socket_)
            createHttpConnection();
        return socket_->getInputStream();
    }
    if (Str::isEqual(protocol, "file")) {
        if (!fileStream_)
            openFile();
        return *fileStream_;
    }
    THROW_PLAIN(IOException, "URL: Protocol not supported");
}

void URLConnection::openFile() {
    const char *path = url_.getPath();
    if (!path || !*path)
        THROW_PLAIN(IOException, "The URL does not contain a file path");
    int descriptor = File::open(path, "r");
    if (descriptor < 0)
        THROW(IOException, "Cannot open the file '%s' for reading -- %s", path, strerror(errno));
    descriptor_ = descriptor;
    fileStream_ = std::make_unique<InputStream>(descriptor);
}

std::string URLConnection::requestHead() {
    std::string head;
    // Every line goes through here: a CR or LF inside one would let its text start a header of its own.
    auto line = [&head](std::string text) {
        if (text.find_first_of("\r\n") != std::string::npos)
            THROW_PLAIN(IOException, HeadBreak);
        head += text;
        head += "\r\n";
    };
    const char *path = url_.getPath();
    // An absent or empty path is requested as "/".
    std::string target = path && *path ? URL::escapePath(path) : "/";
    const char *query = url_.getQueryString();
    if (method_ == Post) {
        line("POST " + target + " HTTP/1.1");
        line("Content-Type: application/x-www-form-urlencoded");
        // The POST body is the query itself, so its byte length is the content length.
        line("Content-Length: " + std::to_string(query ? strlen(query) : 0));
    } else {
        // The query is sent as written; only bytes that may not stand in a request line are escaped.
        if (query) {
            target += '?';
            target += URL::escapeQuery(query);
        }
        line("GET " + target + " HTTP/1.1");
    }
    const char *user = url_.getUser(), *password = url_.getPassword();
    if (user && *user && password && *password) {
        char credentials[256];
        // The credentials are cut to 255 bytes, and with padded Base64 any pair over 189 bytes
        // gives more than 255 characters and is refused below.
        snprintf(credentials, sizeof(credentials), "%s:%s", user, password);
        std::string encoded = Base64::encode(credentials, strlen(credentials));
        if (encoded.size() > 255)
            THROW_PLAIN(IOException, "Authentication failed: Username and password too long");
        line("Authorization: Basic " + encoded);
    }
    headers_.map([&line](const char *name, const char *value) {
        line(std::string(name) + ": " + (value ? value : ""));
    });
    // The host is never null here: createHttpConnection() checks it before building the head.
    std::string host = url_.isIPv6() ? std::string("[") + url_.getHost() + "]" : url_.getHost();
    // Only port 80 is left out, so an https URL on 443 sends "Host: h:443".
    if (url_.getPort() != 80) {
        host += ':';
        host += std::to_string(url_.getPort());
    }
    line("Host: " + host);
    // When no Connection header was added, the request asks the server to close the connection
    // after its response.
    if (!headers_.has("Connection"))
        line("Connection: close");
    head += "\r\n";
    if (method_ == Post && query)
        head += query;
    return head;
}

void URLConnection::createHttpConnection() {
    const char *host = url_.getHost();
    if (!host)
        THROW_PLAIN(IOException, "Host not specified in the URL");
    if (url_.getPort() < 0)
        THROW_PLAIN(IOException, "Port number not specified in the URL");
    // Made before connecting: a request that cannot be written is refused without a connection.
    std::string head = requestHead();
    auto socket = std::make_unique<Socket>(host, url_.getPort(), Str::isEqual(url_.getProtocol(), "https"));
    OutputStream &output = socket->getOutputStream();
    output.write(head.data(), head.size());
    if (output.flush() < 0)
        THROW_PLAIN(IOException, "Cannot write to the connection");
    // The socket is kept only after the response head is read; if this throws, the local Socket is
    // destroyed, socket_ stays empty and a later call connects again.
    readResponseHead(socket->getInputStream());
    socket_ = std::move(socket);
}

void URLConnection::readResponseHead(InputStream &input) {
    const char *host = url_.getHost();
    char line[256];
    if (!input.readLine(line, sizeof(line)))
        THROW(IOException, "No response from %s", host);
    if (strncmp(line, "HTTP/1.", 7) != 0)
        THROW(IOException, "%s did not return a HTTP response", host);
    int status;
    // "%*s" skips the protocol word and reads the status number after it.
    if (sscanf(line, "%*s %d", &status) != 1) {
        Error::debug("%s returned '%s'\n", host, Str::chomp(line));
        THROW(IOException, "Cannot read HTTP status from %s", host);
    }
    status_ = status;
    // Any other status is recorded and the body is left readable.
    if (status == 401)
        THROW_PLAIN(IOException, "Invalid username or password");
    bool chunked = false;
    for (int lines = 0; input.readLine(line, sizeof(line));) {
        Str::chomp(line);
        if (!*line)
            break;
        // The 50th non-empty header line fails the read.
        if (++lines >= 50)
            THROW_PLAIN(IOException, "HTTP response too large");
        Str::toLower(line);
        // After lowercasing, "transfer-encoding:" is 18 bytes, so the search for "chunked" starts
        // in the value.
        if (Str::startsWith(line, "transfer-encoding") && strlen(line) > 18 && strstr(line + 18, "chunked"))
            chunked = true;
    }
    // The input stream then decodes the chunked body as it is read.
    input.setChunked(chunked);
}

} // namespace vrel
