#pragma once
// What the HTTP message layer needs of the connection a request arrives on and of its output stream.
// The lexer binds a request and its response to the connection and counts its keep-alive requests
// down; the request reads the peer's addresses from it; the response writes its head and body
// through its output. The peer connection and its socket streams provide these.
#include <cstddef>
#include <cstdint>

namespace vrel {

class Arena;
class HttpRequest;
class HttpResponse;
class InputStream;
struct FileMap;

/** The body stream of a response: buffered output whose first flush commits the response. */
class HttpOutput {
public:
    /** Binds the response to commit on the first flush and sets the buffer size. */
    virtual void setResponse(HttpResponse *response, int bufferSize) = 0;
    /** Appends body bytes; output after a failed write is dropped. */
    virtual void write(const char *data, size_t length) = 0;
    /** The composed response head, sent before any body byte. */
    virtual void commit(const char *head, size_t length) = 0;
    virtual void setChunked(bool on) = 0;
    virtual bool isChunked() = 0;
    /** The final zero-length chunk is due. */
    virtual void endChunked() = 0;
    /** Finishes gzip compression when on. */
    virtual void end() = 0;
    /** Drops the buffered body. */
    virtual void clear() = 0;
    /** From now on no body byte goes out: the response must not carry one. */
    virtual void discardBody() = 0;
    /** Body bytes buffered and not yet written. */
    virtual int64_t buffered() = 0;
    virtual int64_t getBytesWritten() = 0;
    /** Sends a mapped file after the buffered body, without copying it. */
    virtual void setFileMap(FileMap *map) = 0;

protected:
    ~HttpOutput() = default;
};

/** One client connection, as the request, the response and the lexer use it. */
class HttpConnection {
public:
    /** Where everything of the current request lives. */
    virtual Arena *getArena() = 0;
    virtual bool isSecure() = 0;
    /** Counts one request down when keep is true, else ends the count; the count left. */
    virtual int setKeepAlive(bool keep) = 0;
    virtual void setRequest(HttpRequest *request) = 0;
    virtual void setResponse(HttpResponse *response) = 0;
    virtual InputStream *getInputStream() = 0;
    /** Switches chunked decoding of the request body on or off. */
    virtual void setChunkedInput(bool on) = 0;
    virtual HttpOutput *getOutput() = 0;
    virtual const char *getRemoteHostAddress() = 0;
    virtual const char *getRemoteHostName() = 0;
    virtual int getRemoteHostPort() = 0;
    virtual const char *getLocalHostName() = 0;
    virtual const char *getLocalHostAddress() = 0;
    virtual int getLocalHostPort() = 0;

protected:
    ~HttpConnection() = default;
};

} // namespace vrel
