/*
 * Backs a context's servlet context. It serves MIME types and welcome files read from web.xml,
 * falling back to the global Config, and keeps an attribute map guarded by a mutex. It maps
 * request paths to real files that stay inside the document base and out of WEB-INF. getRealPath
 * first tries a quick check against a cached real document base, identified by device and inode,
 * and otherwise falls back to realpath. parseConf runs a WebXmlReader over WEB-INF/web.xml; the
 * parser's callbacks drive its start and end methods, a state machine with one state per enclosing
 * element, which hands servlets, mappings, constraints and the login configuration to the context.
 */
#include "kernel/ServletContext.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "base/ContainerGlobals.hpp"
#include "config/Config.hpp"
#include "kernel/LoginConfig.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "io/FileInputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Loader.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/Wrapper.hpp"
#include "base/Error.hpp"
#include "util/Str.hpp"
#include "util/StringKey.hpp"
#include "util/Table.hpp"
#include "xml/XMLParser.hpp"

namespace vrel {

// Both the MIME table and the welcome list start empty and are filled only by the web.xml reader,
// which writes these members directly.
ServletContext::ServletContext(Arena *arena)
    : mimeTypes_(Table<const char *, const char *>::alloc(Arena::require(arena, __func__, __FILE__, __LINE__), 100,
                                                           StringKey::cmp, StringKey::hash)),
      welcomeFiles_(arena), arena_(arena) {}

void ServletContext::setContext(Context *context) {
    VREL_ASSERT(context);
    context_ = context;
    // The loader is copied when the context is set rather than looked up on each use.
    loader_ = context->getLoader();
}

const char *ServletContext::getServerInfo() noexcept {
    // A function-local static is built once, on the first call, so the returned pointer stays
    // valid for the rest of the program.
    static const std::string info = std::string("Vrel/") + ContainerGlobals::Version;
    return info.c_str();
}

// Like getContextPath below, this returns null until setContext has been called.
const char *ServletContext::getDocumentBase() const noexcept { return context_ ? context_->getDocBase() : nullptr; }

const char *ServletContext::getContextPath() const noexcept { return context_ ? context_->getContextPath() : nullptr; }

const char *ServletContext::getMimeType(const char *path) const {
    if (!path)
        return nullptr;
    // The extension is taken from the basename. A name without one gets no type at all, and the
    // global table is not consulted for it.
    const char *extension = File::extension(File::basename(path));
    if (!extension)
        return nullptr;
    // Types from this context's web.xml take precedence over the global table in Config.
    if (const char *type = mimeTypes_->get(extension))
        return type;
    return Config::getMimeType(path);
}

const List<const char> &ServletContext::getWelcomeFiles() const noexcept {
    // A context that read any welcome files uses only those; the global list applies only when it
    // read none.
    return welcomeFiles_.length() > 0 ? welcomeFiles_ : Config::getWelcomeFiles();
}

namespace {

/** The real path stays inside the real document base and out of its WEB-INF directory. */
bool within(const char *real, const char *base) {
    // A base of "/" is given length 0 so that every absolute path passes the prefix test.
    // Otherwise the character after the prefix must be '/' or the end, so base "/srv/app" does not
    // admit "/srv/app2/x".
    size_t baseLength = strcmp(base, "/") == 0 ? 0 : strlen(base);
    const char *inside = real + baseLength;
    if (strncmp(real, base, baseLength) != 0 || (*inside != '/' && *inside != 0))
        return false;
    // WEB-INF is compared in any case and only as a whole first component: "/WEB-INF/web.xml" is
    // refused, while "/WEB-INFO" is not.
    return !(strncasecmp(inside, "/WEB-INF", 8) == 0 && (inside[8] == '/' || inside[8] == 0));
}

/** A path of plain components below the root: no empty one, no "." and no "..". */
bool isPlainPath(const char *path) {
    if (*path != '/')
        return false;
    // Each pass reads one component after a '/', so a trailing slash yields an empty component:
    // "/a/" and "/" fail, "/a/b" passes.
    for (const char *at = path; *at;) {
        const char *name = at + 1;
        const char *end = strchrnul(name, '/');
        size_t n = (size_t)(end - name);
        if (n == 0 || (name[0] == '.' && (n == 1 || (n == 2 && name[1] == '.'))))
            return false;
        at = end;
    }
    return true;
}

} // namespace

bool ServletContext::plainRealPath(const char *docBase, const char *path, char *buffer) const {
    bool sameName;
    dev_t device;
    ino_t inode;
    size_t baseLength;
    {
        // Everything needed from the cache is copied while the lock is held; the file-system
        // checks below run after it is released.
        std::lock_guard lock(realBaseMutex_);
        // With no cache yet, or a cache made for another document base, the caller takes the
        // realpath route instead.
        if (realBase_.empty() || realBaseOf_ != docBase)
            return false;
        // When the document base is already its own real path, the second stat below would look at
        // the same name, so it is skipped.
        sameName = realBase_ == docBase;
        device = realBaseDevice_;
        inode = realBaseInode_;
        baseLength = realBase_ == "/" ? 0 : realBase_.size();
        // The base plus the path must fit in a PATH_MAX buffer with its terminator; a longer one
        // also falls back.
        if (baseLength + strlen(path) >= PATH_MAX)
            return false;
        memcpy(buffer, realBase_.c_str(), baseLength);
    }
    buffer[baseLength] = 0;
    // The document base leads to the directory whose real path is kept, and that path still names it.
    struct stat st;
    // The document base as named must still reach the directory whose device and inode were
    // recorded. If it does not, something along it was replaced and the cached real path is not
    // used.
    if (stat(*docBase ? docBase : "/", &st) != 0 || st.st_dev != device || st.st_ino != inode)
        return false;
    // The cached real name must also still name that same directory.
    if (!sameName && (stat(baseLength ? buffer : "/", &st) != 0 || st.st_dev != device || st.st_ino != inode))
        return false;
    // Below it each component is there and none is a link: the real path is the base's and the path.
    strcpy(buffer + baseLength, path);
    // lstat is applied to each prefix in turn: for "/a/b" it checks base + "/a", then base +
    // "/a/b". Every component but the last must be a directory and none may be a symlink, so the
    // joined text is itself the real path.
    for (char *slash = buffer + baseLength; slash;) {
        char *next = strchr(slash + 1, '/');
        if (next)
            *next = 0;
        // The slash is cut to a terminator for lstat and put back straight afterwards, so the
        // buffer ends up whole.
        int rc = lstat(buffer, &st);
        if (next)
            *next = '/';
        if (rc != 0 || S_ISLNK(st.st_mode) || (next && !S_ISDIR(st.st_mode)))
            return false;
        slash = next;
    }
    return true;
}

bool ServletContext::realDocumentBase(const char *docBase, bool again, char *base) const {
    {
        std::lock_guard lock(realBaseMutex_);
        // again forces a fresh resolution; getRealPath passes it after the first containment check
        // has failed.
        if (!again && !realBase_.empty() && realBaseOf_ == docBase) {
            // The cached real path came from realpath into a PATH_MAX buffer, so the copy fits in
            // base.
            memcpy(base, realBase_.c_str(), realBase_.size() + 1);
            return true;
        }
    }
    struct stat st;
    // As in plainRealPath, an empty document base is resolved as the root directory.
    if (!realpath(*docBase ? docBase : "/", base) || stat(base, &st) != 0)
        return false;
    // The lock is not held during realpath. The name, real path, device and inode are then stored
    // together under one lock, so plainRealPath never sees a mix of two resolutions.
    std::lock_guard lock(realBaseMutex_);
    realBaseOf_ = docBase;
    realBase_ = base;
    realBaseDevice_ = st.st_dev;
    realBaseInode_ = st.st_ino;
    return true;
}

const char *ServletContext::getRealPath(const char *path, char *buffer) const {
    const char *docBase = getDocumentBase();
    // A path beginning with WEB-INF, in any case, is refused before any file-system work is done.
    if (!path || !buffer || !docBase || strncasecmp(path, "/WEB-INF", 8) == 0)
        return nullptr;
    char joined[1024];
    // The joined text must fit in 1024 bytes; if it would be cut short, null is returned rather
    // than a shortened path being resolved.
    int n = snprintf(joined, sizeof joined, "%s%s", docBase, path);
    if (n < 0 || n >= (int)sizeof joined)
        return nullptr;
    // What a request names must stay inside the document base and out of its WEB-INF directory, also
    // when written with "..", doubled separators or through a link. The base's real path is kept; a
    // path that is not inside it is tried once more against the base resolved now (a link moved).
    char base[PATH_MAX];
    // The quick route needs plain components, since "." or ".." or "//" would make the joined text
    // differ from the real path. Without such components WEB-INF can only be the first component,
    // and the check above has already refused that.
    if (isPlainPath(path) && plainRealPath(docBase, path, buffer))
        return buffer;
    // realpath fails for a path that does not exist, so a missing file yields null.
    if (!realpath(joined, buffer))
        return nullptr;
    if (realDocumentBase(docBase, false, base) && within(buffer, base))
        return buffer;
    return realDocumentBase(docBase, true, base) && within(buffer, base) ? buffer : nullptr;
}

const char *ServletContext::getRealPath(const char *path) const {
    char buffer[PATH_MAX];
    if (!getRealPath(path, buffer))
        return nullptr;
    // The result is copied into the arena returned by Arena::requestArena rather than returned
    // from the stack buffer.
    return Str::dup(Arena::require(Arena::requestArena(), __func__, __FILE__, __LINE__), buffer);
}

std::unique_ptr<FileInputStream> ServletContext::getResourceAsStream(const char *path) const {
    char buffer[PATH_MAX];
    // Directories, and anything getRealPath refuses, give null instead of a stream.
    if (!getRealPath(path, buffer) || !File::isFile(buffer))
        return nullptr;
    try {
        return std::make_unique<FileInputStream>(File("%s", buffer));
    } catch (const IOException &) {
        return nullptr;
    }
}

void *ServletContext::getAttribute(const char *name) const {
    if (!name)
        return nullptr;
    // The map is shared between callers, so every access takes mutex_.
    std::lock_guard guard(mutex_);
    auto it = attributes_.find(name);
    return it == attributes_.end() ? nullptr : it->second;
}

void *ServletContext::setAttribute(const char *name, void *value) {
    VREL_ASSERT(name);
    // A null value removes the name and returns what it held.
    if (!value)
        return removeAttribute(name);
    std::lock_guard guard(mutex_);
    // Because null values are never stored, previous is null exactly when the name was new.
    void *&slot = attributes_[name];
    void *previous = slot;
    slot = value;
    return previous;
}

void *ServletContext::removeAttribute(const char *name) {
    if (!name)
        return nullptr;
    std::lock_guard guard(mutex_);
    auto it = attributes_.find(name);
    if (it == attributes_.end())
        return nullptr;
    void *value = it->second;
    attributes_.erase(it);
    return value;
}

void ServletContext::log(const char *format, ...) {
    // Without a context there is nowhere to log, so the message is dropped.
    if (!context_)
        return;
    va_list ap;
    va_start(ap, format);
    context_->vlog(format, ap);
    va_end(ap);
}

// ---- The reader of a context's web.xml.

/** The reading of one web.xml: a state per enclosing element, and what the elements read so far made. */
struct WebXmlReader {
    // The numbers matter: notAllowed indexes its enclosing table by state, and treats anything
    // below WebApp or above FormLoginConfig as outside every element.
    enum State {
        Start = 0,
        Done = 1,
        WebApp = 2,
        Servlet = 3,
        InitParam = 4,
        ServletMapping = 5,
        SessionConfig = 6,
        MimeMapping = 7,
        WelcomeFileList = 8,
        ErrorPage = 9,
        Constraint = 10,
        Collection = 11,
        CsrfProtect = 12,
        AuthConstraint = 13,
        UserDataConstraint = 14,
        IpConstraint = 15,
        LoginConfigState = 16,
        FormLoginConfig = 17
    };

    ServletContext *servletContext;
    Context *context;
    int state = Start;
    const char *path;
    Wrapper *servlet = nullptr;
    /** The servlet name, parameter name or extension read last; empty when none. */
    std::string name;
    bool hasName = false;
    // The error-code read in the current error-page, or 0 until one is read.
    int code = 0;
    LoginConfig *login = nullptr;
    SecurityCollection *collection = nullptr;
    SecurityConstraint *constraint = nullptr;

    // context is read from the servlet context when the reader is made, so setContext must already
    // have been called; parseConf asserts this.
    WebXmlReader(ServletContext *sc, const char *file) : servletContext(sc), context(sc->context_), path(file) {}

    Arena *arena() { return context->getArena(); }

    static bool is(const char *element, const char *name) { return strcasecmp(element, name) == 0; }

    static const char *required(const char *element, const char *text) {
        if (!text || !*text)
            THROW(ConfigException, "A value is required for the <%s> element", element);
        return text;
    }

    /** The whole text as an int: "4o4" is no number. */
    static int number(const char *element, const char *text) {
        // strtol alone would accept "404abc" as 404. Here the end pointer must reach the
        // terminator, errno must stay 0 to rule out overflow, and the range check keeps the long
        // within int.
        if (text && *text) {
            char *end = nullptr;
            errno = 0;
            long value = strtol(text, &end, 10);
            if (!errno && !*end && value >= INT_MIN && value <= INT_MAX)
                return (int)value;
        }
        THROW(ConfigException, "The <%s> value is not a number", element);
    }

    void setName(const char *text) {
        name = text;
        hasName = true;
    }

    // Called when servlet, servlet-mapping, mime-mapping or error-page ends, so one element's
    // servlet, name or code never carries into the next.
    void clear() {
        servlet = nullptr;
        name.clear();
        hasName = false;
        code = 0;
    }

    [[noreturn]] void notAllowed(const char *element, bool end) const {
        // Indexed by state, so its order must follow the State numbers; Start and Done have no
        // enclosing element.
        static const char *const enclosing[] = {
            nullptr,         nullptr,      "web-app",       "servlet",           "init-param",
            "servlet-mapping", "session-config", "mime-mapping", "welcome-file-list", "error-page",
            "security-constraint", "web-resource-collection", "web-resource-collection", "auth-constraint",
            "user-data-constraint", "ip-constraint", "login-config", "form-login-config"};
        // Before web-app the only possible error is a wrong root element; an end tag met directly
        // in web-app closes something that was never opened.
        if (state == Start && !end)
            THROW(ConfigException, "XML parse error -- invalid element <%s>", element);
        if (state == WebApp && end)
            THROW(ConfigException, "XML parse error -- invalid element </%s>", element);
        // A second root element after </web-app> lands here, since Done lies below WebApp.
        if (state < WebApp || state > FormLoginConfig)
            THROW(ConfigException, "XML parse error -- invalid element %s;", element);
        THROW(ConfigException, "XML parse error -- element <%s> not allowed inside <%s>", element, enclosing[state]);
    }

    void loadServlet(const char *className) {
        if (!hasName)
            THROW_PLAIN(ConfigException, "The <servlet-name> element must be defined before <servlet-class>");
        char base[256];
        // The loader is given the class text's basename with its extension removed, cut short to
        // fit 256 bytes.
        snprintf(base, sizeof base, "%s", File::basename(className));
        File::noExtension(base);
        servlet = context->getLoader()->load(base);
        // A servlet that fails to load is only warned about. servlet stays null, so the
        // init-params that follow for it are dropped.
        if (!servlet) {
            Error::warn("Warning: Cannot load servlet '%s'\n", className);
            return;
        }
        // Each loaded servlet is also mapped under "/" plus its web.xml name, so name "hello"
        // gives "/hello", in addition to any servlet-mapping.
        std::string pattern = "/" + name;
        context->addServletMapping(servlet->getName(), pattern.c_str());
    }

    void errorLocation(const char *location) {
        if (*location != '/')
            THROW(ConfigException, "The value '%s' for <location> must start with a '/'", location);
        char file[256];
        // The page must exist under the document base when web.xml is read; a joined name longer
        // than 255 characters is cut before the check.
        snprintf(file, sizeof file, "%s%s", context->getDocBase() ? context->getDocBase() : "", location);
        if (!File::existFile(file))
            THROW(ConfigException, "The file '%s' in <location>%s</location> does not exist.", file, location);
        context->setErrorPage(code, location);
    }

    void start(const char *element, const char *text) {
        switch (state) {
        case Start:
            if (!is(element, "web-app"))
                notAllowed(element, false);
            state = WebApp;
            return;
        case WebApp:
            if (is(element, "servlet"))
                state = Servlet;
            else if (is(element, "servlet-mapping"))
                state = ServletMapping;
            else if (is(element, "session-config"))
                state = SessionConfig;
            else if (is(element, "mime-mapping"))
                state = MimeMapping;
            else if (is(element, "welcome-file-list"))
                state = WelcomeFileList;
            else if (is(element, "error-page"))
                state = ErrorPage;
            else if (is(element, "security-constraint")) {
                // Each security-constraint gets a fresh constraint, which is handed to the context
                // only when its element ends.
                constraint = SecurityConstraint::alloc(arena());
                state = Constraint;
            } else if (is(element, "login-config")) {
                // A second login-config is refused whether the first came earlier in this file or
                // was already set on the context.
                if (login || context->getLoginConfig())
                    THROW_PLAIN(ConfigException, "Only one <login-config> element is allowed");
                login = LoginConfig::alloc(arena());
                state = LoginConfigState;
            } else
                notAllowed(element, false);
            return;
        case Servlet:
            if (is(element, "servlet-name")) {
                // The name is kept for the servlet-class and init-params that follow in the same
                // servlet element.
                setName(required(element, text));
                // A servlet the program made itself takes its init-params from here too.
                servlet = context->getLoader()->lookup(name.c_str());
            } else if (is(element, "servlet-class"))
                loadServlet(required(element, text));
            else if (is(element, "init-param"))
                state = InitParam;
            else
                notAllowed(element, false);
            return;
        case InitParam:
            if (is(element, "param-name"))
                setName(required(element, text));
            else if (is(element, "param-value")) {
                if (!hasName)
                    THROW_PLAIN(ConfigException, "The <param-name> must be defined before <param-value>");
                // Params for a servlet that was neither found nor loaded are dropped without a
                // message; an empty param-value is stored as the empty string.
                if (servlet)
                    servlet->addParameter(name.c_str(), text ? text : "");
            } else
                notAllowed(element, false);
            return;
        case ServletMapping:
            if (is(element, "servlet-name")) {
                const char *servletName = required(element, text);
                servlet = context->getLoader()->lookup(servletName);
                if (servlet) {
                    // The mapping uses the loader's name for the servlet, not the text as written.
                    setName(servlet->getName());
                } else {
                    // An unknown servlet clears the name, so the url-patterns of this mapping are
                    // skipped instead of going to a servlet named earlier.
                    name.clear();
                    hasName = false;
                    Error::warn("Warning: Cannot find Servlet '%s' to map\n", servletName);
                }
            } else if (is(element, "url-pattern")) {
                const char *pattern = required(element, text);
                if (strcmp(pattern, "/*") == 0)
                    pattern = "/";
                if (hasName)
                    context->addServletMapping(name.c_str(), pattern);
            } else
                notAllowed(element, false);
            return;
        case SessionConfig: {
            if (!is(element, "session-timeout"))
                notAllowed(element, false);
            // The timeout text must be a whole number; a context without a session manager ignores
            // it.
            int seconds = number(element, text);
            if (SessionManager *manager = context ? context->getSessionManager() : nullptr)
                manager->setMaxInactiveInterval(seconds);
            return;
        }
        case MimeMapping:
            if (is(element, "extension"))
                setName(required(element, text));
            else if (is(element, "mime-type")) {
                const char *type = required(element, text);
                if (hasName) {
                    // An extension already in the table reuses its stored key and a new one is
                    // copied into the arena; the type is copied each time.
                    const char *key = servletContext->mimeTypes_->has(name.c_str()) ? name.c_str() : Str::dup(arena(), name.c_str());
                    servletContext->mimeTypes_->put(key, Str::dup(arena(), type));
                }
            } else
                notAllowed(element, false);
            return;
        case WelcomeFileList:
            if (!is(element, "welcome-file"))
                notAllowed(element, false);
            // Any welcome-file read here makes getWelcomeFiles ignore the global list entirely.
            servletContext->welcomeFiles_.push(Str::dup(arena(), required(element, text)));
            return;
        case ErrorPage:
            // error-code should come before location, since location registers the page under
            // whatever code is current at that moment.
            if (is(element, "error-code"))
                code = number(element, text);
            else if (is(element, "location"))
                errorLocation(required(element, text));
            else
                notAllowed(element, false);
            return;
        case Constraint:
            if (is(element, "display-name")) {
                if (text)
                    constraint->setDisplayName(text);
            } else if (is(element, "web-resource-collection")) {
                collection = SecurityCollection::alloc(arena());
                state = Collection;
            } else if (is(element, "auth-constraint"))
                state = AuthConstraint;
            else if (is(element, "ip-constraint"))
                state = IpConstraint;
            else if (is(element, "user-data-constraint"))
                state = UserDataConstraint;
            else
                notAllowed(element, false);
            return;
        case Collection:
            if (is(element, "web-resource-name")) {
                if (text)
                    collection->setName(text);
            } else if (is(element, "description")) {
                if (text)
                    collection->setDescription(text);
            } else if (is(element, "url-pattern"))
                collection->addPattern(required(element, text));
            else if (is(element, "http-method"))
                collection->addMethod(required(element, text));
            else if (is(element, "csrf-protect")) {
                if (!context->getSessionManager())
                    THROW(ConfigException,
                          "web.xml: CSRF protection require Context to have session activated. Please edit <Context> with "
                          "path '%s' in server.xml and set maxActiveSessions to a number larger than zero.",
                          context->getContextPath());
                state = CsrfProtect;
            } else
                notAllowed(element, false);
            return;
        case CsrfProtect:
            if (!is(element, "url-pattern"))
                notAllowed(element, false);
            // Patterns under csrf-protect go into the same collection as the plain ones, carrying
            // the protected mark.
            collection->addPatternWithCSRFProtection(required(element, text));
            return;
        case AuthConstraint:
            if (!is(element, "role-name"))
                notAllowed(element, false);
            constraint->addAuthRole(required(element, text));
            return;
        case UserDataConstraint: {
            if (!is(element, "transport-guarantee"))
                notAllowed(element, false);
            const char *guarantee = required(element, text);
            if (!Str::vmember(guarantee, "CONFIDENTIAL", "INTEGRAL", "NONE"))
                THROW(ConfigException, "Invalid value '%s' for <transport-guarantee> use one of CONFIDENTIAL, INTEGRAL or NONE",
                      guarantee);
            // The longest accepted value, CONFIDENTIAL, has 12 letters, so the 16-byte copy holds
            // it whole before it is upper-cased.
            char upper[16];
            snprintf(upper, sizeof upper, "%s", guarantee);
            constraint->setUserConstraint(Str::toUpper(upper));
            return;
        }
        case IpConstraint:
            if (!is(element, "ip-address"))
                notAllowed(element, false);
            constraint->addIpAddress(required(element, text));
            return;
        case LoginConfigState:
            if (is(element, "auth-method")) {
                const char *method = required(element, text);
                if (!Str::vmember(method, "BASIC", "FORM", "CLIENT_CERT"))
                    THROW(ConfigException, "Authentication method '%s' is not supported", method);
                // CLIENT_CERT, the longest accepted method, has 11 characters and fits the 16-byte
                // copy whole.
                char upper[16];
                snprintf(upper, sizeof upper, "%s", method);
                login->setAuthMethod(Str::toUpper(upper));
            } else if (is(element, "realm-name"))
                login->setRealmName(required(element, text));
            else if (is(element, "form-login-config")) {
                const char *method = login->getAuthMethod();
                // auth-method must come before form-login-config, because this check reads the
                // method that has already been set.
                if (!method || strcmp(method, "FORM") != 0)
                    THROW(ConfigException, "form-login-config is invalid for authentication method '%s'", method ? method : "");
                state = FormLoginConfig;
            } else
                notAllowed(element, false);
            return;
        case FormLoginConfig:
            if (is(element, "form-login-page")) {
                const char *page = required(element, text);
                if (*page != '/')
                    THROW_PLAIN(ConfigException, "The form-login-page URL must start with '/'");
                login->setLoginPage(page);
            } else if (is(element, "form-error-page")) {
                const char *page = required(element, text);
                if (*page != '/')
                    THROW_PLAIN(ConfigException, "The form-error-page URL must start with '/'");
                login->setErrorPage(page);
            } else
                notAllowed(element, false);
            return;
        default:
            notAllowed(element, false);
        }
    }

    /** Ends of elements: the element of the state returns to the enclosing state, its children stay. */
    void end(const char *element) {
        struct Exit {
            int state;
            const char *element;
            int to;
            const char *children[5];
        };
        // Each row gives the state, the element that closes it, the state to return to, and the
        // children whose end tags are accepted with no action; unused child slots are null.
        static const Exit exits[] = {
            {WebApp, "web-app", Done, {}},
            {Servlet, "servlet", WebApp, {"servlet-name", "servlet-class"}},
            {InitParam, "init-param", Servlet, {"param-name", "param-value"}},
            {ServletMapping, "servlet-mapping", WebApp, {"servlet-name", "url-pattern"}},
            {SessionConfig, "session-config", WebApp, {"session-timeout"}},
            {MimeMapping, "mime-mapping", WebApp, {"extension", "mime-type"}},
            {WelcomeFileList, "welcome-file-list", WebApp, {"welcome-file"}},
            {ErrorPage, "error-page", WebApp, {"error-code", "location"}},
            {Constraint, "security-constraint", WebApp, {"display-name"}},
            {Collection, "web-resource-collection", Constraint, {"web-resource-name", "description", "url-pattern", "http-method"}},
            {CsrfProtect, "csrf-protect", Collection, {"url-pattern"}},
            {AuthConstraint, "auth-constraint", Constraint, {"role-name"}},
            {UserDataConstraint, "user-data-constraint", Constraint, {"transport-guarantee"}},
            {IpConstraint, "ip-constraint", Constraint, {"ip-address"}},
            {LoginConfigState, "login-config", WebApp, {"auth-method", "realm-name"}},
            {FormLoginConfig, "form-login-config", LoginConfigState, {"form-login-page", "form-error-page"}},
        };
        for (const Exit &exit : exits) {
            if (exit.state != state)
                continue;
            // A child's end tag leaves the state unchanged, because children are handled entirely
            // in start.
            for (const char *child : exit.children)
                if (child && is(element, child))
                    return;
            // Any other end tag in a known state is an error; the loop stops at the first row for
            // the state.
            if (!is(element, exit.element))
                break;
            // leave runs while still in the old state, before the move, so it can hand on what
            // that element built.
            leave();
            state = exit.to;
            return;
        }
        notAllowed(element, true);
    }

    /** What ending the element of the current state completes. */
    void leave() {
        switch (state) {
        case Servlet:
        case ServletMapping:
        case MimeMapping:
        case ErrorPage: clear(); break;
        // Ending init-param forgets the parameter name but keeps servlet, so later init-params
        // still reach the same servlet.
        case InitParam:
            name.clear();
            hasName = false;
            break;
        case Constraint:
            // The constraint reaches the context only once it is complete; if an element throws
            // first, the partly built one is never registered.
            context->addSecurityConstraint(constraint);
            constraint = nullptr;
            break;
        case Collection:
            // The collection joins the constraint that encloses it when its own end tag is read.
            constraint->addCollection(collection);
            collection = nullptr;
            break;
        // login is not cleared here, so a second login-config is refused through this reader's own
        // pointer as well.
        case LoginConfigState: context->setLoginConfig(login); break;
        default: break;
        }
    }

    void parse() {
        std::unique_ptr<XMLParser> parser;
        try {
            // The reader itself is the callback argument, and each handler casts it back.
            parser = XMLParser::createFromFile(path, this);
            parser->setStartDocumentHandler([](void *self) {
                auto *r = static_cast<WebXmlReader *>(self);
                r->state = Start;
                Error::debug("Start parsing the deployment descriptor '%s'\n", r->path);
            });
            parser->setEndDocumentHandler([](void *self) {
                auto *r = static_cast<WebXmlReader *>(self);
                // A file whose content ends before </web-app> has closed is reported here.
                if (r->state != Done)
                    THROW_PLAIN(AssertException, "The Parser is not in the correct stop state");
                Error::debug("End parsing the deployment descriptor '%s'\n", r->path);
            });
            parser->setStartElementHandler([](const char *element, const char **, const char *text, void *self) {
                static_cast<WebXmlReader *>(self)->start(element, text);
            });
            parser->setEndElementHandler(
                [](const char *element, void *self) { static_cast<WebXmlReader *>(self)->end(element); });
            // Parser errors are thrown as ConfigException and, like every exception inside parse,
            // are wrapped again below.
            parser->setErrorHandler(
                [](const char *message, void *) { THROW(ConfigException, "XML parse error -- %s", message); });
            parser->parse();
        } catch (...) {
            Caught e = Caught::current();
            THROW(ConfigException, "%s in '%s' at line %d", e.message, path, parser ? parser->getCurrentLine() : 0);
        }
    }
};

void ServletContext::parseConf() {
    VREL_ASSERT(context_);
    const char *docBase = context_->getDocBase();
    char path[256];
    // Builds docBase + "/WEB-INF/web.xml"; with no document base the path is "/WEB-INF/web.xml".
    int n = snprintf(path, sizeof path, "%s%sWEB-INF%s%s", docBase ? docBase : "", "/", "/", "web.xml");
    // A missing descriptor, or a path too long for the buffer, only causes a warning, and nothing
    // is read for the context.
    if (n < 0 || n >= (int)sizeof path || !File::isFile(path)) {
        Error::warn("Warning: Deployment descriptor '%s' cannot be loaded\n", path);
        return;
    }
    WebXmlReader reader(this, path);
    reader.parse();
}

} // namespace vrel
