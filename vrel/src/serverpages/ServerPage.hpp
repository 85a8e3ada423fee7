#pragma once
// One server page: a ClearSilver template (".csp" below a context's document root) bound to one response.
// The page fills an HDF data set with the request's values, lets the application add its own, renders
// the template into the response's body and then acts on the values the template or the application
// set (redirect, session invalidation, error status). The server-page servlet and the interface
// servlets make pages through ServerPage::getServerPage, the error pages of a response through the
// renderer the container installs on each context; a page's data set goes when its arena is cleared.
#include <cstdarg>
#include <sys/stat.h>

struct _hdf;
struct _neo_err;

namespace vrel {

class Arena;
class ErrorPageRenderer;
class HttpResponse;

class ServerPage {
public:
    /** Longest parameter value kept in the data set; longer ones end in "...". */
    static constexpr int MaxParameterLength = 32767;

    /**
     * A page for the template at templatePath (a real path) in arena, with its data set filled from the
     * response's request; the data set is destroyed when the arena is cleared. Null, logged, when the
     * template cannot be read or the data set cannot be made. AssertException "res" or "arena" for a
     * missing argument.
     */
    static ServerPage *alloc(Arena *arena, const char *templatePath, HttpResponse *response);
    /** A page for the template at path in the response's context (through its real path), in the
     *  response's arena; null when the path does not resolve or the page cannot be made. */
    static ServerPage *getServerPage(HttpResponse *response, const char *path);
    /** Renders a context's configured error pages as server pages; the container installs it on contexts. */
    static ErrorPageRenderer &errorPageRenderer() noexcept;
    ServerPage(const ServerPage &) = delete;
    ServerPage &operator=(const ServerPage &) = delete;
    /** Destroys the data set; the record is the arena's. Again does nothing. */
    void free() noexcept;

    /** An error page renders even when it sets "Error.status_code". */
    void setErrorPage() noexcept { errorPage_ = true; }

    /** Sets name to value (an empty or null value sets the name without a value); an empty name does
     *  nothing. False, logged, on a data-set error. */
    bool add(const char *name, const char *value);
    /** Sets a value from a formatted "name=value"; false for an empty format, a text without '=' or an error. */
    bool vadd(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool addInt(const char *name, int value);
    /** The value of name, or defaultValue (also for an empty name). */
    const char *get(const char *name, const char *defaultValue) const;
    int getInt(const char *name, int defaultValue) const;
    /** Merges HDF text or an HDF file into the data set; false on empty text or an error (logged). */
    bool loadFromString(const char *text);
    bool loadFromFile(const char *path);

    /**
     * Parses the template (or takes a kept parse of it, TemplateParse), renders it into the response unless "Response.redirect" is set, invalidates the session on "Session.invalidate", then redirects, or answers the
     * error of "Error.status_code" and "Error.message". True when the page was rendered or redirected.
     */
    bool write();

private:
    ServerPage(_hdf *hdf, Arena *arena, const char *templatePath, HttpResponse *response) noexcept
        : hdf_(hdf), arena_(arena), template_(templatePath), response_(response) {}
    friend struct ServerPageFiller;
    /** Logs a data-set error with the template's name and frees it; false. */
    bool fail(_neo_err *error) const;

    _hdf *hdf_;
    Arena *arena_;
    const char *template_;
    HttpResponse *response_;
    bool errorPage_ = false;
    /** The template's status when the page was made: the kept parse's check needs no second look. */
    struct stat templateStat_ {};
};

} // namespace vrel
