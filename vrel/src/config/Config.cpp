/*
 * Holds one lazily made set of defaults, an arena with a MIME table and a welcome-file list,
 * between init and destroy. parseDeploy feeds the XML parser's callbacks into DeployReader's state
 * machine, which records each mapping and welcome file through addMimeType and addWelcomeFile.
 * Every stored string is copied into the arena, so all of them live until destroy. The add
 * functions assert that init has run, while the getters return empty or null without it.
 */
#include "config/Config.hpp"

#include <cstring>
#include <memory>
#include <strings.h>

#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "base/Error.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/StringKey.hpp"
#include "util/Table.hpp"
#include "xml/XMLParser.hpp"

namespace vrel::Config {

namespace {

struct Defaults {
    Arena arena;
    // Keys and values are lower-cased arena copies made by addMimeType.
    Table<const char *, const char *> mimeTypes{20, StringKey::cmp, StringKey::hash, &arena};
    List<const char> welcomeFiles{&arena};
};

std::unique_ptr<Defaults> defaults;

const List<const char> &noWelcomeFiles() {
    // A static empty list lets getWelcomeFiles return a reference even before init or after
    // destroy.
    static const List<const char> none;
    return none;
}

Defaults &require() {
    VREL_ASSERT(defaults);
    return *defaults;
}

/** The reading of the default descriptor: only MIME mappings and welcome files count. */
struct DeployReader {
    // The path through the states: Start goes to WebApp on <web-app>. WebApp enters MimeMapping or
    // WelcomeFileList and returns from each on its end tag. </web-app> leads to Done. Other
    // elements under web-app are ignored.
    enum State { Start = 0, WebApp = 1, Done = 2, MimeMapping = 3, WelcomeFileList = 4 };
    int state = Start;
    const char *path;
    // Text over 255 bytes is cut by snprintf when stored here.
    char extension[256] = {};
    char type[256] = {};

    static bool is(const char *element, const char *name) { return strcasecmp(element, name) == 0; }

    void start(const char *element, const char *text) {
        switch (state) {
        case Start:
            if (!is(element, "web-app"))
                THROW(ConfigException, "XML parse error -- invalid element <%s>", element);
            state = WebApp;
            return;
        case WebApp:
            if (is(element, "mime-mapping")) {
                *extension = *type = 0;
                state = MimeMapping;
            } else if (is(element, "welcome-file-list")) {
                state = WelcomeFileList;
            }
            return;
        case MimeMapping:
            if (is(element, "extension"))
                snprintf(extension, sizeof extension, "%s", text ? text : "");
            else if (is(element, "mime-type"))
                snprintf(type, sizeof type, "%s", text ? text : "");
            else
                THROW(ConfigException, "XML parse error -- invalid element <%s>", element);
            return;
        case WelcomeFileList:
            if (!is(element, "welcome-file"))
                THROW(ConfigException, "XML parse error -- invalid element <%s>", element);
            // A welcome-file with no text is skipped.
            if (text)
                addWelcomeFile(text);
            return;
        default: return;
        }
    }

    void end(const char *element) {
        switch (state) {
        case WebApp:
            if (is(element, "web-app"))
                state = Done;
            return;
        case MimeMapping:
            if (is(element, "mime-mapping")) {
                // A mapping that lacks its extension or its type is dropped without an error.
                if (*extension && *type)
                    addMimeType(extension, type);
                state = WebApp;
            } else if (!is(element, "extension") && !is(element, "mime-type")) {
                THROW(ConfigException, "XML parse error -- invalid element </%s>", element);
            }
            return;
        case WelcomeFileList:
            if (is(element, "welcome-file-list"))
                state = WebApp;
            else if (!is(element, "welcome-file"))
                THROW(ConfigException, "XML parse error -- invalid element </%s>", element);
            return;
        default: return;
        }
    }
};

/** A syntax error of the parser, raised with the parser's own text and not placed again. */
struct SyntaxError {
    std::string text;
};

} // namespace

void init() {
    // Calling init again keeps the existing defaults.
    if (!defaults)
        defaults = std::make_unique<Defaults>();
}

// Every string returned by the getters lives in the arena, so all of them become invalid here.
void destroy() { defaults.reset(); }

void parseDeploy(const char *path) {
    VREL_ASSERT(path);
    if (!File::isFile(path))
        THROW(ConfigException, "Could not read the default deployment descriptor '%s'", path);
    DeployReader reader;
    reader.path = path;
    std::unique_ptr<XMLParser> parser;
    try {
        parser = XMLParser::createFromFile(path, &reader);
        parser->setStartDocumentHandler([](void *self) {
            auto *r = static_cast<DeployReader *>(self);
            // The reader starts over from Start at the beginning of each document.
            r->state = DeployReader::Start;
            Error::debug("Start parsing the standard deployment descriptor '%s'\n", r->path);
        });
        parser->setEndDocumentHandler([](void *self) {
            auto *r = static_cast<DeployReader *>(self);
            // A document that ends before </web-app> is rejected as malformed.
            if (r->state != DeployReader::Done)
                THROW_PLAIN(ConfigException, "The Parser is not in the correct stop state");
            Error::debug("End parsing the deployment descriptor '%s'\n", r->path);
        });
        parser->setStartElementHandler([](const char *element, const char **, const char *text, void *self) {
            static_cast<DeployReader *>(self)->start(element, text);
        });
        parser->setEndElementHandler([](const char *element, void *self) { static_cast<DeployReader *>(self)->end(element); });
        // A parser syntax error is thrown as SyntaxError so that its own message is reported
        // alone, without the path and line added below.
        parser->setErrorHandler([](const char *message, void *) { throw SyntaxError{message}; });
        parser->parse();
    } catch (const SyntaxError &e) {
        THROW(ConfigException, "%s", e.text.c_str());
    } catch (...) {
        Caught e = Caught::current();
        // Every other failure, including a ConfigException from the reader, is thrown again with
        // the path and line. The line is 0 when createFromFile failed and there is no parser.
        THROW(ConfigException, "%s in '%s' at line %d", e.message, path, parser ? parser->getCurrentLine() : 0);
    }
}

void addWelcomeFile(const char *name) {
    VREL_ASSERT(name);
    Defaults &d = require();
    // For example, "Pages/Index.HTML" is stored as "index.html".
    char *copy = Str::dup(&d.arena, File::basename(name));
    d.welcomeFiles.append(Str::toLower(copy));
}

const List<const char> &getWelcomeFiles() { return defaults ? defaults->welcomeFiles : noWelcomeFiles(); }

void addMimeType(const char *extension, const char *type) {
    VREL_ASSERT(extension);
    VREL_ASSERT(type);
    Defaults &d = require();
    char *key = Str::toLower(Str::dup(&d.arena, extension));
    char *value = Str::toLower(Str::dup(&d.arena, type));
    d.mimeTypes.put(key, value);
}

const char *getMimeType(const char *path) {
    if (!defaults || !path)
        return nullptr;
    const char *extension = File::extension(File::basename(path));
    // The extension is looked up without lower-casing, while the keys are stored lower-cased.
    return extension ? defaults->mimeTypes.get(extension) : nullptr;
}

} // namespace vrel::Config
