#pragma once
// The client of a URL: a minimal HTTP/1.1 client (URLConnection) that GETs or POSTs one URL over a plain
// or TLS socket, sending the URL's user and password as Basic credentials, or reads a "file" URL. The
// agent action client and the release check fetch with it; URL itself stays a value.
#include <list>
#include <memory>
#include <string>

#include "util/Map.hpp"

namespace vrel {

class InputStream;
class Socket;
class URL;
class URLConnection;

/** What a URL gave before it became a value alone: its connection, made on first use, and its stream. */
class URLClient {
public:
    /** The client of url, which must outlive it. */
    explicit URLClient(const URL &url) noexcept;
    ~URLClient();
    URLClient(const URLClient &) = delete;
    URLClient &operator=(const URLClient &) = delete;

    /** The client of this URL, made on first use: only for "http..." and "file" protocols (IOException). */
    URLConnection &getConnection();
    /** The connection's input stream: for HTTP the request is sent and the response head read first. */
    InputStream &getInputStream();

private:
    const URL &url_;
    std::unique_ptr<URLConnection> connection_;
};

class URLConnection {
public:
    enum Method { Get = 0, Post = 1 };

    explicit URLConnection(const URL &url);
    /** Closes the socket, or the file stream and its descriptor. */
    ~URLConnection();
    URLConnection(const URLConnection &) = delete;
    URLConnection &operator=(const URLConnection &) = delete;

    /** "GET" or "POST", without regard to case; anything else raises AssertException "Method not supported". */
    void setMethod(const char *method);
    const char *getMethod() const noexcept { return method_ == Post ? "POST" : "GET"; }
    /** Adds a request header (an empty value for a null format); a CR or LF in the name or the value
     *  raises IOException, as nothing may break the request head. */
    void addHeader(const char *name, const char *format, ...) __attribute__((format(printf, 3, 4)));
    /** The newest value of an added header, or null. */
    const char *getHeader(const char *name) const;
    /** HTTP: sends the request on the first call and returns the socket's input stream at the start of
     *  the body. "file": the file's input stream. Raises IOException. */
    InputStream &getInputStream();
    /** The response's status code, 503 until one was read. */
    int status() const noexcept { return status_; }

private:
    std::string requestHead();
    void createHttpConnection();
    void readResponseHead(InputStream &input);
    void openFile();

    const URL &url_;
    int descriptor_ = -1;
    /** Header names and values live here; the map points at them. */
    std::list<std::string> strings_;
    Map<const char> headers_;
    std::unique_ptr<Socket> socket_;
    Method method_ = Get;
    int status_ = 503;
    std::unique_ptr<InputStream> fileStream_;
};

} // namespace vrel
