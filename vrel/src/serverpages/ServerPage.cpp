#include "serverpages/ServerPage.hpp"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ClearSilver.h"
#include "exceptions/Boundary.hpp"
#include "exceptions/Exception.hpp"
#include "http/Cookie.hpp"
#include "http/CountedLog.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/RequestContext.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "serverpages/TemplateParse.hpp"
#include "base/Error.hpp"
#include "util/Arena.hpp"
#include "util/Map.hpp"
#include "util/Str.hpp"

namespace vrel {

namespace {

// ClearSilver registers its error kinds in globals once, and not thread-safely.
void initClearSilver() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (NEOERR *err = nerr_init())
            nerr_ignore(&err);
    });
}

/** The text of a ClearSilver error, which is freed. */
std::string errorText(NEOERR *err) {
    STRING text;
    string_init(&text);
    nerr_error_string(err, &text);
    std::string result = text.buf ? text.buf : "unknown error";
    string_clear(&text);
    nerr_ignore(&err);
    return result;
}

// ---- The response's body stream.

void put(HttpResponse *response, const char *text, size_t length) {
    if (OutputStream *output = response->getOutputStream())
        output->write(text, length);
}

bool isClosed(HttpResponse *response) {
    OutputStream *output = response->getOutputStream();
    return output && output->isClosed();
}

// ---- Names in the data set.

/** Header names keep only what reads as one HDF name component: "User-Agent" becomes "UserAgent". */
const char *cleanHeaderName(const char *name, char *buffer, size_t size) {
    static constexpr const char *Dropped = "\t\n\r \"|!#%&()*+,-/:<=>?[]";
    size_t n = 0;
    for (const char *p = name; *p && n + 1 < size; p++)
        if (!strchr(Dropped, *p))
            buffer[n++] = *p;
    buffer[n] = 0;
    return buffer;
}

/** Credentials stay out of pages. */
bool isSecretHeader(const char *name) {
    return Str::isEqual(name, "Authorization") || Str::isEqual(name, "Proxy-Authorization") ||
           Str::isEqual(name, "Cookie");
}

/** HDF refuses a name with an empty component; a name a client chose is then left out, not the page. */
bool isHdfName(const char *name) {
    size_t n = strlen(name);
    return n > 0 && name[0] != '.' && name[n - 1] != '.' && !strstr(name, "..");
}

/** The first error of a series of data-set calls; the calls after it are skipped. */
class Steps {
public:
    explicit Steps(HDF *hdf) noexcept : hdf_(hdf) {}
    ~Steps() {
        if (err_)
            nerr_ignore(&err_);
    }
    Steps(const Steps &) = delete;
    Steps &operator=(const Steps &) = delete;

    /** A null value leaves the name unset. */
    void set(const char *name, const char *value) {
        if (!err_ && value)
            err_ = hdf_set_value(hdf_, name, value);
    }
    void setInt(const char *name, int value) {
        if (!err_)
            err_ = hdf_set_int_value(hdf_, name, value);
    }
    /** prefix + name, cut to max characters, when HDF can take it. */
    void setNamed(const char *prefix, const char *name, const char *value, size_t max) {
        if (err_ || !value || !name)
            return;
        char key[260];
        size_t n = strlen(prefix);
        size_t length = std::min({n + strlen(name), max, sizeof key - 1});
        if (length <= n)
            return;
        memcpy(key, prefix, n);
        memcpy(key + n, name, length - n);
        key[length] = 0;
        if (isHdfName(key + n))
            set(key, value);
    }
    /** The first error, handed over. */
    NEOERR *release() noexcept {
        NEOERR *err = err_;
        err_ = STATUS_OK;
        return err;
    }

private:
    HDF *hdf_;
    NEOERR *err_ = STATUS_OK;
};

/** What rendering writes to, and what stopped it. The engine hands its output over in pieces of a few
 *  bytes; they go to the response in batches, since each write costs about as much as a batch (a
 *  compressed stream most of all). The stream closes only in a write, so a batch is where it is seen. */
struct Render {
    explicit Render(HttpResponse *response) noexcept : response(response) {}

    HttpResponse *response;
    Boundary boundary;
    bool closed = false;
    size_t used = 0;
    char batch[4096];

    /** Writes what is batched and then length bytes of text; false when the stream failed or closed. */
    bool send(const char *text, size_t length) {
        size_t batched = used;
        used = 0;
        if (!boundary.guard([&] {
                if (batched > 0)
                    put(response, batch, batched);
                if (length > 0)
                    put(response, text, length);
            }))
            return false;
        closed = isClosed(response);
        return !closed;
    }
    /** Writes what is batched. */
    bool flush() { return used == 0 || send(nullptr, 0); }
};

// Called by ClearSilver's renderer for each piece of output: a C frame, so nothing may be thrown through it.
NEOERR *emit(void *context, char *text) {
    Render *render = static_cast<Render *>(context);
    size_t length = strlen(text);
    if (length <= sizeof render->batch - render->used) {
        memcpy(render->batch + render->used, text, length);
        render->used += length;
        return STATUS_OK;
    }
    if (render->send(text, length))
        return STATUS_OK;
    if (render->closed)
        return nerr_raise(NERR_IO, "%s", "output stream closed");
    return nerr_raise(NERR_ASSERT, "%s", "output failed");
}

/** A readable regular file, st its status; errno tells why not. */
bool isReadableFile(const char *path, struct stat &st) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    if (stat(path, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    return access(path, R_OK) == 0;
}

/** A context's error page for a status, rendered with the status and the (escaped) message. */
class ErrorPages final : public ErrorPageRenderer {
public:
    bool renderErrorPage(HttpResponse *response, const char *realPath, int status, const char *message) override {
        ServerPage *page = ServerPage::alloc(response->getArena(), realPath, response);
        if (!page)
            return false;
        page->setErrorPage();
        page->addInt("Error.status_code", status);
        page->add("Error.message", message);
        page->write();
        return true;
    }
};

} // namespace

ErrorPageRenderer &ServerPage::errorPageRenderer() noexcept {
    static ErrorPages pages;
    return pages;
}

ServerPage *ServerPage::getServerPage(HttpResponse *response, const char *path) {
    RequestContext *context = response ? response->getRequestContext() : nullptr;
    if (!path || !context)
        return nullptr;
    char buffer[4096];
    const char *realPath = context->getRealPath(path, buffer);
    return realPath ? alloc(response->getArena(), realPath, response) : nullptr;
}

/** Fills a new page's data set from its request. */
struct ServerPageFiller {
    static NEOERR *fill(ServerPage *page) {
        Steps steps(page->hdf_);
        HttpRequest *request = page->response_->getRequest();
        if (!request)
            return steps.release();
        if (Context *context = request->getContext())
            steps.set("hdf.loadpaths.0", context->getDocBase());
        const char *uri = request->getRequestURI();
        steps.set("Request.URI", uri);
        steps.set("Request.ServletPath", request->getServletPath());
        steps.set("Request.PathInfo", request->getPathInfo());
        int level = 0;
        for (const char *p = uri; p && *p; p++)
            level += *p == '/';
        steps.setInt("Request.PathLevel", level);
        steps.set("Request.QueryString", request->getQueryString());
        steps.set("Request.ContextPath", request->getContextPath());
        steps.set("Request.PathTranslated", page->template_);
        steps.set("Request.Method", request->getMethod());
        steps.set("Request.Protocol", request->getProtocol());
        steps.set("Request.RemoteAddr", request->getRemoteAddr());
        steps.set("Request.ServerName", request->getServerName());
        steps.setInt("Request.ServerPort", request->getServerPort());
        steps.setInt("Request.Secure", request->isSecure() ? 1 : 0);
        steps.set("Request.AuthType", request->getAuthType());
        steps.set("Request.RemoteUser", request->getRemoteUser());
        if (RequestSession *session = request->getRequestSession(false)) {
            steps.set("Request.SessionId", session->getId());
            steps.set("Request.CSRFToken", session->getCSRFToken());
        }
        // A name with several values keeps its newest, as the request's getters give it.
        Map<const char> *attributes = request->getAttributeMap();
        for (const char *name : attributes->keys())
            steps.setNamed("Request.Attr.", name, attributes->get(name), 255);
        Map<Cookie> *cookies = request->getCookieMap();
        for (const char *name : cookies->keys())
            if (Cookie *cookie = cookies->get(name))
                steps.setNamed("Request.Cookie.", name, cookie->getValue(), 255);
        Map<const char> *headers = request->getHeaderMap();
        for (const char *name : headers->keys()) {
            if (isSecretHeader(name))
                continue;
            char clean[257];
            steps.setNamed("Request.Header.", cleanHeaderName(name, clean, sizeof clean), headers->get(name), 256);
        }
        Map<const char> *parameters = request->getParameterMap();
        for (const char *name : parameters->keys()) {
            const char *value = parameters->get(name);
            if (value && strnlen(value, ServerPage::MaxParameterLength + 1) > ServerPage::MaxParameterLength)
                value = Str::trunc(Str::ndup(page->arena_, value, ServerPage::MaxParameterLength + 1),
                                   ServerPage::MaxParameterLength);
            steps.setNamed("Request.Param.", name, value, 255);
        }
        return steps.release();
    }
};

ServerPage *ServerPage::alloc(Arena *arena, const char *templatePath, HttpResponse *response) {
    if (!response)
        THROW_PLAIN(AssertException, "res");
    if (!arena)
        THROW_PLAIN(AssertException, "arena");
    struct stat st;
    if (!isReadableFile(templatePath, st)) {
        // A page that is not there is any client's to ask for: a line a minute for all of them. One that
        // cannot be read is the server's own fault.
        static CountedLog Missing;
        const bool absent = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        CountedLog::log(absent ? &Missing : nullptr, "ServerPage: cannot read ServerPage template '%s' -- %s\n",
                        templatePath ? templatePath : "null", strerror(errno));
        return nullptr;
    }
    initClearSilver();
    HDF *hdf = nullptr;
    if (NEOERR *err = hdf_init(&hdf)) {
        Error::error("ServerPage '%s' error -- %s\n", templatePath, errorText(err).c_str());
        return nullptr;
    }
    ServerPage *page = new (arena->allocate(sizeof(ServerPage), alignof(ServerPage)))
        ServerPage(hdf, arena, Str::dup(arena, templatePath), response);
    page->templateStat_ = st;
    // From here on the data set goes with the arena, whatever happens next.
    arena->addCleanup([](void *made) noexcept { static_cast<ServerPage *>(made)->free(); }, page);
    if (NEOERR *err = ServerPageFiller::fill(page)) {
        page->fail(err);
        page->free();
        return nullptr;
    }
    HttpRequest *request = response->getRequest();
    if (request && request->getAcceptEncoding() == 1)
        if (OutputStream *output = response->getOutputStream())
            output->startCompress(6);
    return page;
}

void ServerPage::free() noexcept {
    if (hdf_)
        hdf_destroy(&hdf_);
    hdf_ = nullptr;
}

bool ServerPage::fail(NEOERR *error) const {
    Error::error("ServerPage '%s' error -- %s\n", template_, errorText(error).c_str());
    return false;
}

bool ServerPage::add(const char *name, const char *value) {
    if (!hdf_ || !name || !*name)
        return false;
    NEOERR *err = hdf_set_value(hdf_, name, value && *value ? value : nullptr);
    return err ? fail(err) : true;
}

bool ServerPage::vadd(const char *format, ...) {
    if (!hdf_ || !format || !*format)
        return false;
    va_list ap;
    va_start(ap, format);
    char *text = Str::vcat(arena_, format, ap);
    va_end(ap);
    char *value = strchr(text, '=');
    if (!value)
        return false;
    *value++ = 0;
    Str::trim(text);
    Str::ltrim(value);
    return add(text, value);
}

bool ServerPage::addInt(const char *name, int value) {
    if (!hdf_ || !name || !*name)
        return false;
    NEOERR *err = hdf_set_int_value(hdf_, name, value);
    return err ? fail(err) : true;
}

const char *ServerPage::get(const char *name, const char *defaultValue) const {
    if (!hdf_ || !name || !*name)
        return defaultValue;
    return hdf_get_value(hdf_, name, defaultValue);
}

int ServerPage::getInt(const char *name, int defaultValue) const {
    if (!hdf_ || !name || !*name)
        return defaultValue;
    return hdf_get_int_value(hdf_, name, defaultValue);
}

bool ServerPage::loadFromString(const char *text) {
    if (!hdf_ || !text || !*text)
        return false;
    NEOERR *err = hdf_read_string(hdf_, text);
    return err ? fail(err) : true;
}

bool ServerPage::loadFromFile(const char *path) {
    if (!hdf_ || !path || !*path)
        return false;
    NEOERR *err = hdf_read_file(hdf_, path);
    return err ? fail(err) : true;
}

bool ServerPage::write() {
    if (!hdf_)
        return false;
    TemplateParse parse;
    NEOERR *err = parse.open(hdf_, template_, &templateStat_);
    if (err) {
        std::string text = errorText(err);
        // A broken template is a server failure: the client sees what broke, escaped, with a 500 (an
        // error page keeps the status it reports).
        if (!errorPage_)
            response_->setStatus(500);
        static constexpr char Heading[] = "ServerPage error:\r\n\r\n";
        put(response_, Heading, sizeof Heading - 1);
        const char *shown = Str::entityify(arena_, text.c_str());
        put(response_, shown, strlen(shown));
        Error::error("ServerPage error: %s\n", text.c_str());
        return false;
    }
    response_->setContentType("text/html");
    HttpRequest *request = response_->getRequest();
    bool done = true;
    // A HEAD request renders too, so that its head tells what a GET would get; the response drops the body.
    if (hdf_get_value(hdf_, "Response.redirect", nullptr)) {
        parse.release();
    } else {
        Render render(response_);
        err = cs_render(parse.get(), &render, emit);
        if (!err && !render.flush())
            err = nerr_raise(render.closed ? NERR_IO : NERR_ASSERT, "%s", render.closed ? "output stream closed" : "output failed");
        if (render.boundary.failed()) {
            nerr_ignore(&err);
            render.boundary.rethrow();
        }
        if (err) {
            done = false;
            if (render.closed)
                nerr_ignore(&err);
            else
                Error::error("ServerPage error: %s\n", errorText(err).c_str());
        } else {
            parse.release();
        }
    }
    if (hdf_get_value(hdf_, "Session.invalidate", nullptr) && request)
        if (RequestSession *session = request->getRequestSession(false))
            session->invalidate();
    if (const char *location = hdf_get_value(hdf_, "Response.redirect", nullptr)) {
        response_->sendRedirect("%s", location);
        return true;
    }
    if (!errorPage_) {
        int status = hdf_get_int_value(hdf_, "Error.status_code", 0);
        if (status >= 1)
            response_->sendError(status, "%s", hdf_get_value(hdf_, "Error.message", ""));
    }
    return done;
}

} // namespace vrel
