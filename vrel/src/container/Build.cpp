/*
 * Turns a container home and its server.xml into a running object tree: an XML parser calls back
 * into a state machine that allows only Server, Service, Connector, Engine, Errorlogger, Realm,
 * Host, the loggers, Context and SSLClientConfig in their fixed nesting, and each start tag is
 * checked and becomes a connector, engine setting, realm pool, host, logger, context or client TLS
 * setting. Build owns the Engine, which owns the Service. Process-wide setup runs once through
 * init. parse builds the tree, start completes the default host and starts the engine and reactor,
 * stop reverses them, and the destructor frees the shared singletons in a fixed order.
 */
#include "container/Build.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "config/Config.hpp"
#include "marlo/ConnectionPool.hpp"
#include "container/Container.hpp"
#include "marlo/DatabaseURL.hpp"
#include "marlo/SQLException.hpp"
#include "store/Realm.hpp"
#include "event/Reactor.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "container/HttpConnector.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Loader.hpp"
#include "kernel/Logger.hpp"
#include "container/Service.hpp"
#include "container/Wiring.hpp"
#include "kernel/SessionManager.hpp"
#include "net/Socket.hpp"
#include "serverpages/ServerPage.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "ssl/SSLConnection.hpp"
#include "base/Error.hpp"
#include "system/OS.hpp"
#include "system/System.hpp"
#include "util/Arena.hpp"
#include "util/Fmt.hpp"
#include "util/Str.hpp"
#include "xml/XMLParser.hpp"

namespace vrel {

namespace {

// Registered with atexit by once, so TLS is stopped at process exit even when no Build is
// destroyed.
void fini() { SSLConnection::stop(); }

// Runs exactly once per process through Build::init. A failure to register fini is only reported;
// startup goes on.
void once() {
    Exception::installTerminateHandler();
    Arena::init();
    // The argument 0 is passed to OS::concurrency unchanged; the result becomes the process-wide
    // Container::Concurrency.
    Container::Concurrency = OS::concurrency(0);
    SSLConnection::start();
    if (atexit(fini) != 0)
        Error::error("%s: Cannot push cleanup routine to atexit() -- %s\n", Container::Name, System::getLastError());
}

// Room for names kept in ParseState; longer names are cut to this length by Str::copy.
constexpr int NameMax = 255;
constexpr int PathMax = 1023;

/** Where the reading of server.xml is; handed to the parser's callbacks. */
struct ParseState {
    // Each state is what the last open element allows next. startElement moves one level in, and
    // endElement moves one level out or stays for leaf elements. After </Server> (AfterServer) no
    // element is accepted, and endDocument requires that state.
    enum { BeforeRoot = 0, AfterServer = 1, InServer = 2, InService = 4, InEngine = 5, InHost = 6, InSSLClientConfig = 7 };
    Build *build;
    int state = BeforeRoot;
    char home[NameMax + 1] = {};
    char currentHost[NameMax + 1] = {};
    char defaultHost[NameMax + 1] = {};
    char currentAppBase[NameMax + 1] = {};
};

// Element and attribute names are matched without regard to case, so "connector" and "Connector"
// are the same.
bool is(const char *a, const char *b) noexcept { return strcasecmp(a, b) == 0; }

const char *attribute(const char *name, const char **attributes) noexcept {
    return XMLParser::getAttribute(name, attributes);
}

/** A host name as the engine keeps it. */
std::string lowered(const char *name) {
    std::string s(name);
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// A non-numeric value surfaces as a ConfigException naming the element and attribute. Range checks
// are left to toInt and nonNegative.
long long number(const char *value, const char *element, const char *name) {
    try {
        return Str::parseLLong(value);
    } catch (const NumberFormatException &) {
        // A null value is printed as an empty string so the message can still be formatted.
        THROW(ConfigException, "The value '%s' given in <%s> attribute '%s' is not a number", value ? value : "", element, name);
    }
}

/** A number with an optional unit: bytes, or milliseconds for a time. */
Fmt::Value withUnit(const char *value, const char *element, const char *name) {
    try {
        return Fmt::value(value);
    } catch (const NumberFormatException &) {
        THROW(ConfigException, "The value '%s' given in <%s> attribute '%s' is not a valid number", value ? value : "", element,
              name);
    }
}

/** A time in seconds: a value with a unit comes in milliseconds, a bare number is seconds. */
long long seconds(const char *value, const char *element, const char *name) {
    Fmt::Value v = withUnit(value, element, name);
    // Example: "30" is 30 seconds, and "2500" with a unit is 2500 ms, which truncates to 2
    // seconds.
    return v.unit ? v.value / 1000 : v.value;
}

// Values come in as long long but setters take int; anything outside int's range is refused rather
// than narrowed silently.
int toInt(long long value, const char *text, const char *element, const char *name) {
    if (value < INT_MIN || value > INT_MAX)
        THROW(ConfigException, "The value '%s' given in <%s> attribute '%s' is not a number", text, element, name);
    return (int)value;
}

void nonNegative(long long value, const char *text, const char *element, const char *name) {
    if (value < 0)
        THROW(ConfigException, "The value '%s' given in <%s> attribute '%s' must not be negative", text, element, name);
}

// Only "true" in any case counts; a missing value and any other text, such as "yes" or "1", give
// false.
bool boolean(const char *value) noexcept { return value && is(value, "true"); }

// A host name or alias that does not resolve now stops the configuration, rather than failing
// later at run time.
void resolvable(const char *host, const char *element, const char *name) {
    if (!Socket::resolve(host))
        THROW(ConfigException, "Cannot resolve host '%s' given in <%s> attribute '%s'", host, element, name);
}

void directory(const char *path, const char *element, const char *name) {
    if (!File::isDirectory(path))
        THROW(ConfigException, "The directory '%s' given in <%s> attribute '%s' does not exist", path, element, name);
}

/** The real directory, a separator and the file name; a relative directory is taken below the home. */
std::string makeFilePath(const ParseState &S, const char *element, const char *dir, const char *fileName) {
    // Both attributes are required; either missing or empty stops the configuration.
    if (!dir || !*dir)
        THROW(ConfigException, "The directory attribute in <%s> is not defined", element);
    if (!fileName || !*fileName)
        THROW(ConfigException, "The fileName attribute in <%s> is not defined", element);
    char path[PathMax + 1];
    // An absolute directory is used as is; a relative one is joined to the home, e.g. home
    // "/srv/vrel" and "logs" give "/srv/vrel/logs".
    if (*dir == '/')
        Str::copy(path, dir, PathMax);
    else
        snprintf(path, sizeof path, "%s%s%s", S.home, "/", dir);
    char real[PATH_MAX];
    // realpath requires the directory to exist and resolves links and ".." parts, so the result is
    // always a canonical existing directory.
    if (!realpath(path, real))
        THROW(ConfigException, "The directory '%s' specified in the directory attribute in <%s> does not exist or cannot be resolved",
              path, element);
    Str::cats(path, sizeof path, "%s%s%s", real, "/", fileName);
    return path;
}

Host *requireHost(const ParseState &S, const char *format) {
    // The current host is set only between <Host> and </Host>; outside it the name is empty, so
    // the lookup is skipped and the error is thrown. Names are lowered because the engine keeps
    // host names in lower case.
    Host *host = *S.currentHost ? S.build->findHost(lowered(S.currentHost).c_str()) : nullptr;
    // format receives the current host's name, which is empty when no host is open.
    if (!host)
        throw ConfigException(Exception::format(format, S.currentHost), __func__, __FILE__, __LINE__);
    return host;
}

// No rotate attribute leaves the logger's rotation as it was. Otherwise only day, week or month,
// in any case, are accepted.
void rotation(Logger *logger, const char *rotate, const char *message, const char *host) {
    if (!rotate)
        return;
    if (!is(rotate, "day") && !is(rotate, "week") && !is(rotate, "month"))
        throw ConfigException(Exception::format(message, host), __func__, __FILE__, __LINE__);
    logger->setRotate(rotate);
}

// ---- Elements

void connector(const char *element, const char **attributes, Build *build) {
    // Owned here until the end, so a ConfigException from any attribute frees the half-configured
    // connector.
    auto c = std::make_unique<HttpConnector>();
    // attributes is a flat list of name/value pairs ending at a null name; a null value is read as
    // the empty string.
    for (const char **a = attributes; a && a[0]; a += 2) {
        const char *name = a[0], *value = a[1] ? a[1] : "";
        if (is(name, "enableLookups"))
            c->setEnableLookups(boolean(value));
        else if (is(name, "redirectPort")) {
            long long n = number(value, element, name);
            nonNegative(n, value, element, name);
            c->setRedirectPort(toInt(n, value, element, name));
        } else if (is(name, "Secure"))
            c->setSecure(boolean(value));
        else if (is(name, "ipversion")) {
            long long n = number(value, element, name);
            // Only 4 and 6 are accepted; any other number is refused.
            if (n != 4 && n != 6)
                THROW(ConfigException, "Configure parameter(%s): Invalid IP-version (%d)", name, (int)n);
            c->setIPVersion((int)n);
        } else if (is(name, "address"))
            c->setBindAddress(value);
        else if (is(name, "connectionTimeout")) {
            long long n = seconds(value, element, name);
            nonNegative(n, value, element, name);
            c->setConnectionTimeout(toInt(n, value, element, name));
        } else if (is(name, "firstByteTimeout")) {
            long long n = seconds(value, element, name);
            nonNegative(n, value, element, name);
            c->setFirstByteTimeout(toInt(n, value, element, name));
        } else if (is(name, "maxConnectionsPerAddress")) {
            long long n = number(value, element, name);
            nonNegative(n, value, element, name);
            c->setMaxConnectionsPerAddress(toInt(n, value, element, name));
        } else if (is(name, "processors")) {
            long long n = number(value, element, name);
            // At least one processor thread is required, so 0 is refused here, unlike the other
            // counts.
            if (n <= 0)
                THROW(ConfigException, "The value '%s' given in <%s> attribute '%s' must be greater than 0", value, element, name);
            c->setProcessorThreads(toInt(n, value, element, name));
        } else if (is(name, "processorTimeout")) {
            long long n = seconds(value, element, name);
            nonNegative(n, value, element, name);
            c->setProcessorTimeout(toInt(n, value, element, name));
        } else if (is(name, "port")) {
            long long n = number(value, element, name);
            nonNegative(n, value, element, name);
            c->setPort(toInt(n, value, element, name));
        } else if (is(name, "contentLengthLimit") || is(name, "contentLengthBufferLimit") ||
                   is(name, "contentLengthSpoolLimit")) {
            // Byte sizes may carry a unit through Fmt::value, unlike ports and counts, which must
            // be bare numbers.
            int64_t n = withUnit(value, element, name).value;
            nonNegative(n, value, element, name);
            if (is(name, "contentLengthLimit"))
                c->setContentLengthLimit(n);
            else if (is(name, "contentLengthBufferLimit"))
                c->setContentLengthBufferLimit(n);
            else
                c->setContentLengthSpoolLimit(n);
        } else if (is(name, "proxyScheme")) {
            std::string scheme = lowered(value);
            // The lowered scheme is checked only to warn; the value is stored as written even when
            // it is neither http nor https.
            if (!Str::match("http$|https$", scheme.c_str()))
                Error::warn("Warning: proxyScheme should be http or https, not '%s'\n", value);
            c->setProxyScheme(value);
        } else if (is(name, "proxyName"))
            c->setProxyName(value);
        else if (is(name, "proxyPort")) {
            long long n = number(value, element, name);
            nonNegative(n, value, element, name);
            c->setProxyPort(toInt(n, value, element, name));
        } else if (is(name, "ciphers"))
            c->setCiphers(value);
        else if (is(name, "tls"))
            c->setTLSVersion(value);
        else if (is(name, "tlsResumption"))
            c->setTLSResumption(boolean(value));
        else if (is(name, "eventLoops")) {
            long long n = number(value, element, name);
            nonNegative(n, value, element, name);
            c->setEventLoops(toInt(n, value, element, name));
        } else
            Error::warn("Warning: Unknown configure parameter '%s'\n", name);
    }
    // Added only after every attribute was accepted; a refused attribute leaves the service
    // without this connector.
    build->getService()->addConnector(std::move(c));
}

void engine(ParseState &S, const char *element, const char **attributes) {
    // The cache size is optional and may carry a unit; 0 passes, and only a negative size is
    // refused.
    if (const char *size = attribute("fileCache", attributes)) {
        int64_t bytes = withUnit(size, element, "fileCache").value;
        if (bytes < 0)
            THROW_PLAIN(ConfigException, "Invalid negative fileCache size");
        FileCache::getInstance()->setMaxSize(bytes);
    }
    const char *defaultHost = attribute("defaultHost", attributes);
    if (!defaultHost)
        THROW_PLAIN(ConfigException, "The defaultHost attribute was not defined in the <Engine> element");
    // Kept only as a name: the host itself may not be declared yet. parse resolves it once the
    // whole file is read, and endHost compares each closing host against it.
    Str::copy(S.defaultHost, defaultHost, NameMax);
}

void errorLogger(ParseState &S, const char *element, const char **attributes) {
    std::string path = makeFilePath(S, element, attribute("directory", attributes), attribute("fileName", attributes));
    Logger::openErrorLog(path.c_str());
    rotation(Logger::errorLog(), attribute("rotate", attributes), "<ErrorLogger>: invalid rotate value", "");
}

void realm(ParseState &S, const char **attributes) {
    // A missing url is parsed as the empty string, which DatabaseURL::parse is left to refuse.
    const char *text = attribute("url", attributes);
    marlo::DatabaseURL url;
    try {
        url = marlo::DatabaseURL::parse(text ? text : "");
    } catch (const marlo::SQLException &) {
        // The URL may carry the database password: messages show it without.
        THROW(ConfigException, "Invalid URL '%s' in <Realm>", marlo::DatabaseURL::withoutPassword(text ? text : "").c_str());
    }
    if (!marlo::Connection::isSupported(url.protocol.c_str()))
        THROW(ConfigException, "Database protocol '%s' not supported in <Realm>", url.protocol.c_str());
    const char *minText = attribute("minConnections", attributes);
    const char *maxText = attribute("maxConnections", attributes);
    // Defaults when the attributes are absent. The max < min check runs only when either one was
    // given, since the defaults already satisfy it.
    long long min = 5, max = 20;
    if (minText) {
        min = number(minText, "Realm", "minConnections");
        if (min < 0)
            THROW_PLAIN(ConfigException, "minConnections in <Realm> has a negative value\n");
    }
    if (maxText) {
        max = number(maxText, "Realm", "maxConnections");
        if (max < 0)
            THROW_PLAIN(ConfigException, "maxConnections in <Realm> has a negative value\n");
    }
    if ((minText || maxText) && max < min)
        THROW(ConfigException, "minConnections is greater than maxConnections (%d > %d) in <Realm>\n", (int)min, (int)max);
    // Stays 0 when reapConnections is absent; a given value must lie in 1 to 86400 seconds.
    long long reap = 0;
    if (const char *reapText = attribute("reapConnections", attributes)) {
        reap = number(reapText, "Realm", "reapConnections");
        if (reap < 1 || reap > 86400)
            THROW_PLAIN(ConfigException, "reapConnections in <Realm> has an invalid value outside [1..86400] sec\n");
    }
    std::string location = text;
    // A SQLite file that is not an absolute path to an existing file lies below the home.
    if (url.protocol == "sqlite" && (url.path[0] != '/' || !File::isFile(url.path.c_str()))) {
        std::string file = std::string(S.home) + (url.path[0] == '/' ? "" : "/") + url.path;
        if (!File::isFile(file.c_str()))
            THROW(ConfigException, "Realm database '%s' does not exist", file.c_str());
        location = "sqlite://" + marlo::DatabaseURL::escape(file);
        if (!url.query.empty())
            location.append("?").append(url.query);
    }
    auto pool = std::make_unique<marlo::ConnectionPool>(location);
    pool->setInitialConnections((int)min);
    pool->setMaxConnections((int)max);
    pool->setReaper((int)reap);
    // The pool passes to Wiring here; Build::realm then reads the realm through
    // Realm::getInstance.
    Wiring::installRealm(std::move(pool));
}

void host(ParseState &S, const char *element, const char **attributes) {
    const char *name = attribute("name", attributes);
    if (!name)
        THROW_PLAIN(ConfigException, "The name attribute was not defined in the <Host> element");
    const char *appBase = attribute("appBase", attributes);
    if (!appBase)
        THROW_PLAIN(ConfigException, "The appBase attribute was not defined in the <Host> element");
    // Recorded before any check so nested loggers, contexts and SSL settings find this host
    // through requireHost.
    Str::copy(S.currentHost, name, NameMax);
    resolvable(name, "Host", "name");
    auto h = std::make_unique<Host>();
    h->setName(name);
    // A relative appBase is resolved below the home via makeFilePath, which also requires the home
    // itself to exist. An absolute one is then checked by directory below.
    std::string base = *appBase == '/' ? std::string(appBase) : makeFilePath(S, element, S.home, appBase);
    directory(base.c_str(), "Host", "appBase");
    // Kept so a relative Context docBase is resolved below this host's appBase.
    Str::copy(S.currentAppBase, base.c_str(), NameMax);
    h->setAppBase(S.currentAppBase);
    const char *certificate = attribute("certificate", attributes);
    if (certificate && *certificate) {
        // A relative certificate path is taken below the home. The file must exist and be
        // readable.
        std::string path = *certificate == '/' ? std::string(certificate) : std::string(S.home) + "/" + certificate;
        if (!File::isFile(path.c_str()))
            THROW(ConfigException, "Certificate file '%s' given in <Host> certificate attribute does not exist", path.c_str());
        if (!File::isReadable(path.c_str()))
            THROW(ConfigException, "Cannot read certificate file '%s' given in <Host> certificate attribute", path.c_str());
        h->setCertificate(path.c_str());
        // The key is looked at only when a certificate is given; a key without a certificate is
        // ignored silently.
        const char *key = attribute("certificateKey", attributes);
        if (key && *key) {
            path = *key == '/' ? std::string(key) : std::string(S.home) + "/" + key;
            if (!File::isFile(path.c_str()))
                THROW(ConfigException, "Certificate private key file '%s' given in <Host> certificateKey attribute does not exist",
                      path.c_str());
            if (!File::isReadable(path.c_str()))
                THROW(ConfigException, "Cannot read certificate key file '%s' given in <Host> certificateKey attribute", path.c_str());
            h->setCertificateKey(path.c_str());
        }
    }
    for (const char **a = attributes; a && a[0]; a += 2) {
        const char *attr = a[0], *value = a[1] ? a[1] : "";
        if (is(attr, "alias")) {
            resolvable(value, "Host", "alias");
            h->addAlias(value);
        } else if (!is(attr, "address") && !is(attr, "name") && !is(attr, "appBase") && !is(attr, "certificate") &&
                   !is(attr, "certificateKey"))
            Error::warn("Warning: Unknown <Host> attribute '%s'\n", attr);
    }
    // Added only after all checks passed, so a host that fails any check never reaches the engine.
    S.build->getEngine()->addHost(std::move(h));
}

void logger(ParseState &S, const char *element, const char **attributes, bool access) {
    // Checked before the host lookup, so a bad directory is reported even where no host is open.
    std::string path = makeFilePath(S, element, attribute("directory", attributes), attribute("fileName", attributes));
    Host *h = requireHost(S, access ? "Host '%s' not defined" : "<Host> '%s' not defined");
    auto log = std::make_unique<Logger>(path.c_str());
    // A raw pointer is taken before the move, since log is null afterwards and the host then owns
    // the logger.
    Logger *l = log.get();
    if (access) {
        h->setAccessLogger(std::move(log));
        rotation(l, attribute("rotate", attributes), "<AccessLogger> for <Host> '%s': invalid rotate value", S.currentHost);
    } else {
        h->setLogger(std::move(log));
        // Only the host logger has a timestamp setting; a missing attribute turns it off.
        l->setTimestamp(boolean(attribute("timestamp", attributes)));
        rotation(l, attribute("rotate", attributes), "<Logger> for <Host> '%s': invalid rotate value", S.currentHost);
    }
}

/** The path without trailing separators or blanks, as a context keeps it. */
std::string contextPathOf(const char *path) {
    // Example: "/app/ " becomes "/app", and "/" becomes "", the default context's path.
    std::string p(path);
    while (!p.empty() && (p.back() == '/' || isspace((unsigned char)p.back())))
        p.pop_back();
    return p;
}

void context(ParseState &S, const char *element, const char **attributes) {
    const char *path = attribute("path", attributes);
    if (!path)
        THROW_PLAIN(ConfigException, "The path attribute was not defined in the <Context> element");
    // The path must be empty or start with '/', and be at most PathMax characters.
    if ((*path && *path != '/') || strlen(path) > PathMax)
        THROW_PLAIN(ConfigException, "Invalid path attribute in <Context> element");
    const char *docBase = attribute("docBase", attributes);
    if (!docBase)
        THROW_PLAIN(ConfigException, "The docBase attribute was not defined in the <Context> element");
    // A relative docBase is resolved below the current host's appBase, set by host.
    std::string base = *docBase == '/' ? std::string(docBase) : makeFilePath(S, element, S.currentAppBase, docBase);
    Host *h = requireHost(S, "Host '%s' not found");
    // A second entry for the same path configures the context the first one made.
    Context *c = h->map(path);
    // map may return a context whose path is not this one; only an exact match after trimming is
    // reused. The docBase is checked only when a context is made here.
    if (!c || contextPathOf(path) != c->getContextPath()) {
        directory(base.c_str(), "Context", "docBase");
        auto made = Wiring::newContext();
        made->setContextPath(path);
        made->setDocBase(base.c_str());
        // An empty path after setContextPath makes the host's default context; any other path adds
        // a context.
        c = *made->getContextPath() ? h->addContext(std::move(made)) : h->setDefaultContext(std::move(made));
    }
    for (const char **a = attributes; a && a[0]; a += 2) {
        const char *name = a[0], *value = a[1] ? a[1] : "";
        if (is(name, "sessionTimeout")) {
            Fmt::Value v = withUnit(value, element, name);
            // Checked before the milliseconds are converted to seconds, like seconds() does.
            if (v.value < 1)
                THROW_PLAIN(ConfigException, "sessionTimeout must be > 0");
            c->setSessionTimeout(toInt(v.unit ? v.value / 1000 : v.value, value, element, name));
        } else if (is(name, "maxActiveSessions")) {
            long long n = number(value, element, name);
            // Only a positive count turns on the session manager; 0 or a negative count leaves
            // sessions as they are.
            if (n > 0)
                c->activateSessionManager()->setMaxActiveSessions(toInt(n, value, element, name));
        } else if (is(name, "maxSessionsPerUser")) {
            long long n = number(value, element, name);
            if (n < 1)
                THROW_PLAIN(ConfigException, "maxSessionsPerUser must be > 0");
            c->setMaxSessionsPerUser(toInt(n, value, element, name));
        } else if (is(name, "saveSessions"))
            c->setSaveSessions(boolean(value));
        else if (is(name, "reloadable"))
            c->setReloadable(boolean(value));
        else if (!is(name, "path") && !is(name, "docBase"))
            Error::warn("Warning: Unknown configure parameter '%s'\n", name);
    }
}

void sslClientConfig(ParseState &S) {
    Host *h = requireHost(S, "Host '%s' not defined");
    // Replaces any settings an earlier <SSLClientConfig> of the same host made.
    h->setSSLClientConfig(std::make_unique<SSLClientConfig>());
}

void existingFile(const char *path, const char *format) {
    if (!File::isFile(path))
        throw ConfigException(Exception::format(format, path), __func__, __FILE__, __LINE__);
}

void sslClientSetting(ParseState &S, const char *element, const char **attributes, const char *text) {
    // Every child applies to the config made by sslClientConfig for the host now open.
    SSLClientConfig *config = requireHost(S, "Host '%s' not defined")->getSSLClientConfig();
    if (is(element, "SelfSignedCertificate"))
        config->setAllowSelfSigned(Str::parseBool(attribute("allow", attributes)));
    else if (is(element, "CipherSuites")) {
        // The cipher list is the element's text content, not an attribute. An empty element
        // changes nothing.
        if (text)
            config->setCipherSuites(text);
    } else if (is(element, "Protocols")) {
        if (const char *versions = attribute("versions", attributes))
            config->setProtocols(versions);
    } else if (is(element, "HostnameVerification"))
        config->setHostnameVerification(Str::parseBool(attribute("enable", attributes)));
    else if (is(element, "ClientCertificate")) {
        const char *path = attribute("path", attributes);
        if (!path)
            THROW_PLAIN(ConfigException, "<ClientCertificate> missing required path attribute");
        const char *keyPath = attribute("keyPath", attributes);
        if (!keyPath)
            THROW_PLAIN(ConfigException, "<ClientCertificate> missing required keyPath attribute");
        existingFile(path, "<ClientCertificate> the path attribute '%s' is not a file or does not exist");
        existingFile(keyPath, "<ClientCertificate> the keyPath attribute '%s' is not a file or does not exist");
        config->setClientCertificate(path, keyPath);
    } else if (is(element, "CACertificatePath")) {
        const char *path = attribute("path", attributes);
        if (!path)
            THROW_PLAIN(ConfigException, "<CACertificatePath> missing required path attribute");
        if (!File::existFile(path))
            THROW(ConfigException, "<CACertificatePath> '%s' does not exist", path);
        config->setCACertificatePath(path);
    } else if (is(element, "HandshakeTimeout")) {
        const char *value = attribute("value", attributes);
        // Passed on as Fmt::value gives it, without the seconds conversion used for the other
        // times.
        Fmt::Value v = withUnit(value, element, "value");
        if (v.value < 1)
            THROW_PLAIN(ConfigException, "HandshakeTimeout must be > 0");
        config->setHandshakeTimeout(toInt(v.value, value, element, "value"));
    }
}

// Ends in nullptr for isSSLClientChild. startElement and endElement both use it, so the two always
// accept the same children.
const char *const SSLClientChildren[] = {"SelfSignedCertificate", "CipherSuites",      "Protocols",        "HostnameVerification",
                                         "ClientCertificate",     "CACertificatePath", "HandshakeTimeout", nullptr};

bool isSSLClientChild(const char *element) noexcept {
    for (const char *const *c = SSLClientChildren; *c; c++)
        if (is(element, *c))
            return true;
    return false;
}

// ---- Callbacks

void startDocument(void *data) {
    // data is the ParseState that parse handed to XMLParser::createFromFile.
    auto *S = static_cast<ParseState *>(data);
    // parse copies the home before parsing, so an empty home here means the state was not set up.
    if (!*S->home)
        THROW_PLAIN(AssertException, "STR_DEF(a->parsedHome)");
    S->state = ParseState::BeforeRoot;
    *S->currentHost = 0;
    Error::debug("Start parsing the server xml file\n");
}

void endDocument(void *data) {
    auto *S = static_cast<ParseState *>(data);
    // Reached only after </Server> closed the root; a document that ends early fails here.
    if (S->state != ParseState::AfterServer)
        THROW_PLAIN(AssertException, "The XML Parser is not in the correct stop state");
    Error::debug("End parsing the server xml file\n");
}

// Every parser error becomes a ConfigException, which parse then extends with the file and line.
void parseError(const char *message, void *) { THROW(ConfigException, "XML parse error -- %s", message); }

void startElement(const char *name, const char **attributes, const char *text, void *data) {
    auto *S = static_cast<ParseState *>(data);
    switch (S->state) {
    case ParseState::BeforeRoot:
        if (!is(name, "Server"))
            THROW(ConfigException, "XML parse error -- invalid element <%s>", name);
        S->state = ParseState::InServer;
        return;
    case ParseState::InServer:
        if (!is(name, "Service"))
            THROW(ConfigException, "XML parse error -- element <%s> not allowed inside <Server>", name);
        S->state = ParseState::InService;
        return;
    case ParseState::InService:
        // A connector is a leaf and changes no state; its end tag is expected while still
        // InService.
        if (is(name, "Connector"))
            connector(name, attributes, S->build);
        else if (is(name, "Engine")) {
            engine(*S, name, attributes);
            S->state = ParseState::InEngine;
        } else
            THROW(ConfigException, "XML parse error -- element <%s> not allowed inside <Service>", name);
        return;
    case ParseState::InEngine:
        if (is(name, "Errorlogger"))
            errorLogger(*S, name, attributes);
        else if (is(name, "Realm"))
            realm(*S, attributes);
        else if (is(name, "Host")) {
            host(*S, name, attributes);
            S->state = ParseState::InHost;
        } else
            THROW(ConfigException, "XML parse error -- element <%s> not allowed inside <Engine>", name);
        return;
    case ParseState::InHost:
        if (is(name, "Accesslogger"))
            logger(*S, name, attributes, true);
        else if (is(name, "Logger"))
            logger(*S, name, attributes, false);
        else if (is(name, "Context"))
            context(*S, name, attributes);
        else if (is(name, "SSLClientConfig")) {
            sslClientConfig(*S);
            S->state = ParseState::InSSLClientConfig;
        } else
            THROW(ConfigException, "XML parse error -- element <%s> not allowed inside <Host>", name);
        return;
    case ParseState::InSSLClientConfig:
        if (!isSSLClientChild(name))
            THROW(ConfigException, "XML parse error -- element <%s> not allowed inside <SSLClientConfig>", name);
        sslClientSetting(*S, name, attributes, text);
        return;
    // Covers AfterServer: no second root or trailing element is accepted.
    default: THROW(ConfigException, "XML parse error -- invalid element %s;", name);
    }
}

void endHost(ParseState &S) {
    // The comparison ignores case. When the closing host is the engine's default, its client TLS
    // settings, null if it had none, become the process-wide fallback.
    if (*S.defaultHost && is(S.currentHost, S.defaultHost))
        if (Host *h = S.build->findHost(lowered(S.currentHost).c_str()))
            SSLConnection::setDefaultSSLClientConfig(h->getSSLClientConfig());
    *S.currentHost = 0;
    *S.currentAppBase = 0;
}

void endElement(const char *name, void *data) {
    auto *S = static_cast<ParseState *>(data);
    // Stays -1 unless the end tag matches what the current state expects; any other end tag is
    // refused below.
    int next = -1;
    switch (S->state) {
    case ParseState::InServer:
        if (is(name, "Server"))
            next = ParseState::AfterServer;
        break;
    case ParseState::InService:
        if (is(name, "Service"))
            next = ParseState::InServer;
        else if (is(name, "Connector") || is(name, "Engine"))
            next = ParseState::InService;
        break;
    case ParseState::InEngine:
        if (is(name, "Engine"))
            next = ParseState::InService;
        else if (is(name, "Errorlogger") || is(name, "Realm") || is(name, "Host"))
            next = ParseState::InEngine;
        break;
    case ParseState::InHost:
        if (is(name, "Host")) {
            endHost(*S);
            next = ParseState::InEngine;
        } else if (is(name, "Accesslogger") || is(name, "Logger") || is(name, "Context"))
            next = ParseState::InHost;
        break;
    case ParseState::InSSLClientConfig:
        if (is(name, "SSLClientConfig"))
            next = ParseState::InHost;
        else if (isSSLClientChild(name))
            next = ParseState::InSSLClientConfig;
        break;
    default: break;
    }
    if (next < 0)
        THROW(ConfigException, "XML parse error -- invalid element </%s>", name);
    S->state = next;
}

} // namespace

void Build::init() {
    // A function-local flag, so concurrent calls run once() a single time and all wait until it
    // has finished.
    static std::once_flag flag;
    std::call_once(flag, once);
}

std::unique_ptr<Build> Build::parse(const char *containerHome, const char *serverXml) {
    if (!containerHome)
        THROW_PLAIN(AssertException, "containerHome");
    if (!serverXml)
        THROW_PLAIN(AssertException, "server_xml");
    auto build = std::make_unique<Build>();
    // Lives on this stack frame while the parser's callbacks use it through the pointer passed to
    // createFromFile.
    ParseState S;
    S.build = build.get();
    Str::copy(S.home, containerHome, NameMax);
    std::unique_ptr<XMLParser> parser;
    try {
        parser = XMLParser::createFromFile(serverXml, &S);
    } catch (const Exception &e) {
        THROW(ConfigException, "%s -- for '%s'", e.message(), serverXml);
    }
    parser->setStartDocumentHandler(startDocument);
    parser->setEndDocumentHandler(endDocument);
    parser->setStartElementHandler(startElement);
    parser->setEndElementHandler(endElement);
    parser->setErrorHandler(parseError);
    try {
        parser->parse();
    } catch (const Exception &e) {
        // The line is read before the parser is freed, since it is needed for the message.
        int line = parser->getCurrentLine();
        parser.reset();
        THROW(ConfigException, "%s -- in '%s' near line %d", e.message(), serverXml, line);
    }
    parser.reset();
    // The default host named in <Engine> must be one of the declared hosts; otherwise the
    // configuration is refused.
    if (*S.defaultHost) {
        Error::debug("Setting Host '%s' as default Host\n", S.defaultHost);
        Host *h = build->findHost(lowered(S.defaultHost).c_str());
        if (!h)
            THROW(ConfigException, "Unknown Default Host '%s'", S.defaultHost);
        build->getEngine()->setDefaultHost(h);
    }
    std::string webXml = std::string(S.home) + "/conf/web.xml";
    // The default deployment descriptor is optional; without it only a debug note is written.
    if (File::existFile(webXml.c_str()))
        Config::parseDeploy(webXml.c_str());
    else
        Error::debug("Warning: default Deployment Descriptor not found in '%s'\n", webXml.c_str());
    return build;
}

// The engine owns the service, and the service keeps a pointer back to it. service_ stays valid
// for as long as engine_ lives.
Build::Build() : engine_(std::make_unique<Engine>()) {
    Config::init();
    auto service = std::make_unique<Service>();
    service_ = service.get();
    engine_->setService(std::move(service));
    service_->setEngine(engine_.get());
    Wiring::install();
    // The cache instance is created here; engine may later size it through setMaxSize.
    FileCache::getInstance();
}

Build::~Build() {
    Config::destroy();
    // The fallback client settings belong to a host of this tree.
    SSLConnection::setDefaultSSLClientConfig(nullptr);
    engine_.reset();
    FileCache::free();
    Wiring::uninstall();
    Realm::free();
    Logger::closeErrorLog();
    // A destructor must not let an exception out; one here would end the process, so the reactor's
    // failure is only logged.
    try {
        Reactor::free();
    } catch (...) {
        Caught c = Caught::current();
        Error::error("%s: %s raised in the reactor\n", c.name, c.message);
    }
    Error::info("%s %s stopped\n", Container::Name, Container::Version);
}

Realm *Build::realm() const { return Realm::getInstance(); }

const std::list<std::unique_ptr<HttpConnector>> &Build::connectors() const { return service_->getConnectors(); }

Host *Build::defaultHost() const {
    Host *host = engine_->getDefaultHost();
    if (!host)
        THROW_PLAIN(ConfigException, "The Default Host is not defined");
    return host;
}

Host *Build::findHost(const char *name) const { return engine_->findHost(name); }

void Build::start() {
    Host *host = engine_->getDefaultHost();
    if (!host)
        THROW_PLAIN(ConfigException, "Default host is not defined");
    // Without a context for "" the default host gets one whose docBase is appBase/ROOT, which must
    // exist as a directory.
    if (!host->getDefaultContext()) {
        char root[NameMax + 1];
        snprintf(root, sizeof root, "%s%sROOT", host->getAppBase() ? host->getAppBase() : "", "/");
        if (!File::isDirectory(root))
            THROW(ConfigException, "Default ROOT appBase '%s' for the default Context does not exist", root);
        auto context = Wiring::newContext();
        context->setContextPath("");
        context->setDocBase(root);
        host->setDefaultContext(std::move(context));
    }
    engine_->start();
    if (Container::Standalone) {
        Error::info("%s %s started\n", Container::Name, Container::Version);
        // The connectors listen from here on: the address to open, a wildcard bind as the loopback one.
        for (const auto &connector : service_->getConnectors()) {
            const char *address = connector->getBindAddress();
            bool v6 = connector->getIPVersion() == 6;
            // A missing or wildcard bind address is shown as the loopback one, e.g. "::" on IPv6
            // gives "[::1]". Any address containing ':' is bracketed in the URL.
            if (!address || !*address || !strcmp(address, "0.0.0.0") || !strcmp(address, "::") || !strcmp(address, "*"))
                address = v6 ? "::1" : "127.0.0.1";
            bool bracket = strchr(address, ':') != nullptr;
            Error::info("%s listening on %s://%s%s%s:%d/\n", Container::Name, connector->getScheme(), bracket ? "[" : "",
                        address, bracket ? "]" : "", connector->getPort());
        }
        // Seen at once also where the output goes to a pipe or a file, as from make run.
        fflush(stdout);
    }
    // The reactor starts only after the engine and the listing, so all hosts and contexts are
    // ready first.
    Reactor::getInstance()->start();
}

void Build::stop() {
    Error::info("%s %s is shutting down.. (please wait)\n", Container::Name, Container::Version);
    // The engine stops before the reactor, the reverse of start.
    engine_->stop();
    Reactor::getInstance()->stop();
}

} // namespace vrel
