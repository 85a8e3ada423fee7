#pragma once
// The ClearSilver parse of a server-page template, lent to one page for its rendering. Reading and
// parsing a template cost a page request about as much as the rest of it, so a parse is kept for the
// template's next requests while every file it read (the template and what it includes) is as it was:
// same device, inode, size and times, looked up anew for each request. Files changed within the last
// seconds are not trusted, since file times move in ticks. Only what depends on the files alone is
// kept: a data set with "Config" values, which change how the engine parses, or a template whose parse
// reads the data set (evar, an include of a computed name) gets a parse of its own, as every page did
// before. A kept parse serves one page at a time; it goes back after a render that left it as it was
// after parsing, and is destroyed otherwise.
#include <memory>

struct _hdf;
struct _parse;
struct _neo_err;
struct stat;

namespace vrel {

class TemplateParse {
public:
    TemplateParse() noexcept;
    /** Gives the parse back to its template, or destroys it. */
    ~TemplateParse();
    TemplateParse(const TemplateParse &) = delete;
    TemplateParse &operator=(const TemplateParse &) = delete;

    /**
     * A parse of the template at path (a real path) for the data set hdf, with the pages' string
     * functions registered: one kept from an earlier request, or a new one. The engine's error
     * otherwise, and no parse. known: what stat() told of path just now, if the caller asked.
     */
    _neo_err *open(_hdf *hdf, const char *path, const struct stat *known = nullptr);
    /** The parse; null before a successful open. */
    _parse *get() const noexcept;
    /** The parse may serve a later request: it was rendered without error, or not at all. */
    void release() noexcept { reusable_ = true; }

    struct Lent;
    struct Kept;

private:
    std::unique_ptr<Lent> lent_;
    std::shared_ptr<Kept> kept_;
    bool reusable_ = false;
};

} // namespace vrel
