#pragma once
// A virtual host of the engine: its contexts by path, its error and access logs, its server TLS
// certificate and its client TLS settings. The engine picks a host for each request and the host the
// context by the longest path prefix; the TLS layer picks a host's certificate by the requested name.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrel {

/** Hash of string keys that also finds by string_view or C string, without making a string. */
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

class Context;
class Logger;
class SSLClientConfig;
class SSLConnection;

class Host {
public:
    /** Longest request path Host::map considers; the connector refuses longer ones with 414. */
    static constexpr int URIMax = 1023;

    Host();
    /** Frees every context, both logs, the TLS context and the client settings. */
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    /** Stored in lower case. */
    void setName(const char *name);
    const char *getName() const noexcept { return name_.c_str(); }
    void setAddress(const char *address);
    /** Null when none. */
    const char *getAddress() const noexcept { return address_.empty() ? nullptr : address_.c_str(); }
    /** Must be a directory. */
    void setAppBase(const char *appBase);
    const char *getAppBase() const noexcept { return appBase_.empty() ? nullptr : appBase_.c_str(); }
    void addAlias(const char *alias);
    const std::vector<std::string> &getAliases() const noexcept { return aliases_; }

    /** Takes the context, registers it under its path (replacing one with the same path) and links it
     *  here; the context. */
    Context *addContext(std::unique_ptr<Context> context);
    /** The context with the empty path; registered as addContext does. */
    Context *setDefaultContext(std::unique_ptr<Context> context);
    Context *getDefaultContext() const noexcept { return defaultContext_; }
    /** The context with exactly this path, null when none. */
    Context *getContext(const char *path) const;
    /** Contexts in the order they were added. */
    const std::vector<std::unique_ptr<Context>> &getContexts() const noexcept { return contexts_; }

    /** Takes the error log of the host and makes it unbuffered. */
    void setLogger(std::unique_ptr<Logger> logger);
    static Logger *getLogger(const Host *host) noexcept { return host ? host->logger_.get() : nullptr; }
    /** Takes the access log of the host and turns its time stamps off: the access line has its own time. */
    void setAccessLogger(std::unique_ptr<Logger> logger);
    static Logger *getAccessLogger(const Host *host) noexcept { return host ? host->accessLogger_.get() : nullptr; }

    void setSSLClientConfig(std::unique_ptr<SSLClientConfig> config);
    /** Default settings made on first use. */
    SSLClientConfig *getSSLClientConfig();
    void setCertificate(const char *path);
    const char *getCertificate() const noexcept { return certificate_.empty() ? nullptr : certificate_.c_str(); }
    void setCertificateKey(const char *path);
    const char *getCertificateKey() const noexcept { return certificateKey_.empty() ? nullptr : certificateKey_.c_str(); }
    /** The server TLS context, made by start when a certificate is set. */
    const SSLConnection *getSSL() const noexcept { return ssl_.get(); }

    /** The context of the longest path prefix of uri, else the default context. */
    Context *map(const char *uri) const;

    /** Makes the TLS context and starts every context. */
    void start();
    /** Stops every context (sessions stored, servlets destroyed) and frees the TLS context. */
    void stop();

private:
    std::unique_ptr<SSLConnection> ssl_;
    std::string name_;
    std::unique_ptr<Logger> logger_;
    std::string address_;
    std::string appBase_;
    std::vector<std::string> aliases_;
    std::vector<std::unique_ptr<Context>> contexts_;
    TextMap<Context *> byPath_;
    std::string certificate_;
    std::string certificateKey_;
    std::unique_ptr<Logger> accessLogger_;
    Context *defaultContext_ = nullptr;
    /** Owned under sslClientConfigMutex_; sslClientConfig_ is what readers load without the lock. */
    std::unique_ptr<SSLClientConfig> sslClientConfigOwned_;
    std::atomic<SSLClientConfig *> sslClientConfig_{nullptr};
    std::mutex sslClientConfigMutex_;
};

} // namespace vrel
