#include "serverpages/TemplateParse.hpp"

#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ClearSilver.h"

namespace vrel {

namespace {

/** What a file was when a parse read it. */
struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const Stamp &other) const noexcept {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

Stamp stampOf(const struct stat &st) noexcept { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool stampOf(const char *path, Stamp &stamp) noexcept {
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    stamp = stampOf(st);
    return true;
}

/** A file changed this recently may change again without its times moving. */
constexpr time_t RecentSeconds = 2;

bool isRecent(const Stamp &stamp) noexcept {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto within = [&](const timespec &t) {
        return t.tv_sec > now.tv_sec - RecentSeconds || (t.tv_sec == now.tv_sec - RecentSeconds && t.tv_nsec > now.tv_nsec);
    };
    return within(stamp.modified) || within(stamp.changed);
}

/** A file a parse read: the name the template gave, where it was found, and its stamp. */
struct Source {
    std::string name;
    std::string path;
    Stamp stamp;

    bool operator==(const Source &other) const noexcept {
        return name == other.name && path == other.path && stamp == other.stamp;
    }
};

const char *skipSpace(const char *p) noexcept {
    while (isspace((unsigned char)*p))
        p++;
    return p;
}

/** Whether the engine's parse of text reads nothing of the data set: no evar (its value is parsed) and
 *  no include but of a quoted name (an include is read while parsing). Any doubt answers no. */
bool parsesOnItsOwn(const char *text) noexcept {
    for (const char *tag = strstr(text, "<?"); tag; tag = strstr(tag + 2, "<?")) {
        const char *p = skipSpace(tag + 2);
        if (strncasecmp(p, "cs", 2) != 0)
            continue;
        p = skipSpace(p + 2);
        const char *word = p;
        while (isalpha((unsigned char)*p))
            p++;
        size_t length = (size_t)(p - word);
        if (length == 4 && strncasecmp(word, "evar", 4) == 0)
            return false;
        if (length != 7 || strncasecmp(word, "include", 7) != 0)
            continue;
        if (*p == '!')
            p++;
        p = skipSpace(p);
        if (*p != ':')
            return false;
        p = skipSpace(p + 1);
        char quote = *p;
        if (quote != '"' && quote != '\'')
            return false;
        const char *end = strchr(p + 1, quote);
        if (!end || memchr(p + 1, '\\', (size_t)(end - p - 1)))
            return false;
        if (strncmp(skipSpace(end + 1), "?>", 2) != 0)
            return false;
    }
    return true;
}

/** The files a parse read, and whether what it made depends on them alone. */
struct Loading {
    std::vector<Source> sources;
    bool keepable = true;
};

// The engine's own way of finding and reading a template file, noting what was read. Called from
// ClearSilver's parser: a C frame, so nothing may be thrown through it.
NEOERR *loadSource(void *context, HDF *hdf, const char *name, char **contents) {
    auto *loading = static_cast<Loading *>(context);
    char found[_POSIX_PATH_MAX]; // the engine's size
    const char *path = name;
    // A file that is not there leaves no stamp to tell when it comes: the parse is not kept.
    if (name[0] != '/') {
        if (NEOERR *err = hdf_search_path(hdf, name, found)) {
            loading->keepable = false;
            return nerr_pass(err);
        }
        path = found;
    }
    // Stamped before it is read: a change in between leaves an old stamp, which the next request finds out.
    Stamp stamp;
    bool stamped = stampOf(path, stamp) && !isRecent(stamp);
    if (NEOERR *err = ne_load_file(path, contents)) {
        loading->keepable = false;
        return nerr_pass(err);
    }
    try {
        if (stamped && parsesOnItsOwn(*contents))
            loading->sources.push_back({name, path, stamp});
        else
            loading->keepable = false;
    } catch (...) {
        loading->keepable = false;
    }
    return STATUS_OK;
}

/** Whether the files are still where the data set's load paths find them, with the same stamps. */
bool isCurrent(const std::vector<Source> &sources, HDF *hdf, const char *path, const struct stat *known) {
    for (const Source &source : sources) {
        if (source.name[0] != '/') {
            char found[_POSIX_PATH_MAX];
            if (NEOERR *err = hdf_search_path(hdf, source.name.c_str(), found)) {
                nerr_ignore(&err);
                return false;
            }
            if (source.path != found)
                return false;
        }
        Stamp stamp;
        if (known && source.path == path)
            stamp = stampOf(*known);
        else if (!stampOf(source.path.c_str(), stamp))
            return false;
        if (!(stamp == source.stamp))
            return false;
    }
    return true;
}

/** The template's path and the load paths that find what it includes. */
std::string keyOf(HDF *hdf, const char *path) {
    std::string key = path;
    for (HDF *load = hdf_get_child(hdf, "hdf.loadpaths"); load; load = hdf_obj_next(load)) {
        const char *value = hdf_obj_value(load);
        key += '\n';
        key += value ? value : "\x01";
    }
    return key;
}

/** The engine's escaping of a short text, remembered by the thread: a page escapes the same few paths
 *  and names over and over, and the engine's escaping scans a list of characters for every byte. What
 *  the engine gives for a text depends on the text alone. Called from the renderer: a C frame. */
template <CSSTRFUNC Escape>
NEOERR *remembered(const char *text, char **escaped) {
    static constexpr size_t MaxText = 128, Slots = 64;
    struct Slot {
        std::string text;
        std::string escaped;
        bool used = false;
    };
    thread_local Slot slots[Slots];
    size_t length = strnlen(text, MaxText + 1);
    if (length > MaxText)
        return Escape(text, escaped);
    size_t hash = std::hash<std::string_view>{}(std::string_view(text, length));
    Slot &slot = slots[hash % Slots];
    if (slot.used && slot.text.size() == length && memcmp(slot.text.data(), text, length) == 0) {
        // The engine frees what it is given with free().
        *escaped = strdup(slot.escaped.c_str());
        return *escaped ? STATUS_OK : nerr_raise(NERR_NOMEM, "%s", "Unable to allocate memory for escaped text");
    }
    if (NEOERR *err = Escape(text, escaped))
        return err;
    try {
        slot.used = false;
        slot.text.assign(text, length);
        slot.escaped.assign(*escaped);
        slot.used = true;
    } catch (...) {
    }
    return STATUS_OK;
}

/** The engine's own string functions, its escaping of URLs and of markup remembered as above. */
NEOERR *registerStringFunctions(CSPARSE *parse) {
    if (NEOERR *err = cgi_register_strfuncs(parse))
        return err;
    for (CS_FUNCTION *function = parse->functions; function; function = function->next) {
        if (function->str_func == cgi_url_escape)
            function->str_func = remembered<cgi_url_escape>;
        else if (function->str_func == cgi_html_escape_strfunc)
            function->str_func = remembered<cgi_html_escape_strfunc>;
    }
    return STATUS_OK;
}

/** Templates kept at most, and parses kept for one template at most (as many as render it at once). */
constexpr size_t MaxTemplates = 512;
constexpr size_t MaxIdle = 16;

} // namespace

struct TemplateParse::Lent {
    CSPARSE *parse = nullptr;
    /** The parse's state after parsing, and the length of its list of owned strings then. */
    CSPARSE parsed{};
    int owned = 0;

    Lent() = default;
    Lent(const Lent &) = delete;
    Lent &operator=(const Lent &) = delete;
    ~Lent() {
        if (parse)
            cs_destroy(&parse);
    }

    /** Sets the parse back as it was after parsing; false when the render changed more than the engine
     *  sets back itself (then the parse is not used again). */
    bool restore() noexcept {
        const CSPARSE &was = parsed;
        CSPARSE *now = parse;
        if (now->tree != was.tree || now->current != was.current || now->next != was.next ||
            now->stack != was.stack || now->alloc != was.alloc || now->locals != was.locals ||
            now->macros != was.macros || now->functions != was.functions || now->err_list != was.err_list ||
            now->context_string != was.context_string || now->tag != was.tag || now->parent != was.parent ||
            now->fileload != was.fileload || now->global_hdf != was.global_hdf || uListLength(now->alloc) != owned)
            return false;
        *now = was;
        now->hdf = nullptr;
        return true;
    }
};

struct TemplateParse::Kept {
    std::vector<Source> sources;
    std::mutex mutex;
    std::vector<std::unique_ptr<Lent>> idle; // guarded by mutex
    bool retired = false;                    // guarded by mutex

    /** No parse goes back to a template that is out of date. */
    void retire() noexcept {
        std::vector<std::unique_ptr<Lent>> dropped;
        std::lock_guard lock(mutex);
        retired = true;
        dropped.swap(idle);
    }
};

namespace {

struct Templates {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<TemplateParse::Kept>> byKey; // guarded by mutex
};

// Never destroyed: a processor may still render while the process ends.
Templates &templates() {
    static auto *all = new Templates;
    return *all;
}

std::shared_ptr<TemplateParse::Kept> find(const std::string &key) {
    Templates &all = templates();
    std::lock_guard lock(all.mutex);
    auto it = all.byKey.find(key);
    return it == all.byKey.end() ? nullptr : it->second;
}

void forget(const std::string &key, const std::shared_ptr<TemplateParse::Kept> &kept) {
    {
        Templates &all = templates();
        std::lock_guard lock(all.mutex);
        auto it = all.byKey.find(key);
        if (it != all.byKey.end() && it->second == kept)
            all.byKey.erase(it);
    }
    kept->retire();
}

/** The kept template for a new parse that read sources: the one kept already when it read the same
 *  files, else a new one in its place; null when no more templates are kept. */
std::shared_ptr<TemplateParse::Kept> adopt(const std::string &key, std::vector<Source> &&sources) {
    auto fresh = std::make_shared<TemplateParse::Kept>();
    fresh->sources = std::move(sources);
    fresh->idle.reserve(MaxIdle); // giving a parse back never allocates
    std::shared_ptr<TemplateParse::Kept> replaced;
    {
        Templates &all = templates();
        std::lock_guard lock(all.mutex);
        auto it = all.byKey.find(key);
        if (it != all.byKey.end()) {
            if (it->second->sources == fresh->sources)
                return it->second;
            replaced = std::exchange(it->second, fresh);
        } else if (all.byKey.size() < MaxTemplates) {
            all.byKey.emplace(key, fresh);
        } else {
            return nullptr;
        }
    }
    if (replaced)
        replaced->retire();
    return fresh;
}

} // namespace

TemplateParse::TemplateParse() noexcept = default;

TemplateParse::~TemplateParse() {
    if (!lent_)
        return;
    if (kept_ && reusable_ && lent_->restore()) {
        std::lock_guard lock(kept_->mutex);
        if (!kept_->retired && kept_->idle.size() < MaxIdle) {
            kept_->idle.push_back(std::move(lent_));
            return;
        }
    }
    lent_.reset();
}

_parse *TemplateParse::get() const noexcept { return lent_ ? lent_->parse : nullptr; }

NEOERR *TemplateParse::open(HDF *hdf, const char *path, const struct stat *known) {
    bool keepable = !hdf_get_obj(hdf, "Config");
    std::string key;
    if (keepable) {
        key = keyOf(hdf, path);
        if (std::shared_ptr<Kept> kept = find(key)) {
            if (isCurrent(kept->sources, hdf, path, known)) {
                std::lock_guard lock(kept->mutex);
                if (!kept->idle.empty()) {
                    lent_ = std::move(kept->idle.back());
                    kept->idle.pop_back();
                    lent_->parse->hdf = hdf;
                    kept_ = std::move(kept);
                    return STATUS_OK;
                }
            } else {
                forget(key, kept);
            }
        }
    }
    auto lent = std::make_unique<Lent>();
    NEOERR *err = cs_init(&lent->parse, hdf);
    if (!err)
        err = registerStringFunctions(lent->parse);
    Loading loading;
    if (!err) {
        if (keepable)
            cs_register_fileload(lent->parse, &loading, loadSource);
        err = cs_parse_file(lent->parse, path);
        // What renders later (linclude) loads its files as the engine does.
        cs_register_fileload(lent->parse, nullptr, nullptr);
    }
    if (err)
        return err;
    if (keepable && loading.keepable) {
        lent->parsed = *lent->parse;
        lent->owned = uListLength(lent->parse->alloc);
        kept_ = adopt(key, std::move(loading.sources));
    }
    lent_ = std::move(lent);
    return STATUS_OK;
}

} // namespace vrel
