#pragma once
// Event-driven reader of the small XML subset the system speaks: server.xml and web.xml, agent reports,
// XMPP stanzas and the upgrade tool's files. Nested elements with attributes and a text right after a
// start tag; declarations, processing instructions, comments and DTDs are skipped. The document is
// handed to up to five callbacks; a syntax error is reported with its line.
#include <cstddef>
#include <functional>
#include <memory>

namespace vrel {

class InputStream;
class XMLLexer;

class XMLParser {
public:
    /** Attribute table size: name and value pairs, then a null slot, so at most 32 attributes. */
    static constexpr int AttributeSlots = 65;
    /** The longest token (a name, a value, a text, a run of blanks, a piece of a comment) by default. */
    static constexpr size_t DefaultMaxToken = 1 << 20;
    /** The message of the syntax error for a token longer than the bound. */
    static constexpr const char *TokenTooLong = "token too long";

    using StartDocumentHandler = void (*)(void *userdata);
    using EndDocumentHandler = void (*)(void *userdata);
    /** attributes is name, value, name, value, ..., null; text is the trimmed text after the start tag, or null. */
    using StartElementHandler = void (*)(const char *name, const char **attributes, const char *text, void *userdata);
    using EndElementHandler = void (*)(const char *name, void *userdata);
    using ErrorHandler = void (*)(const char *message, void *userdata);

    /**
     * A source of stream input: fills up to size bytes of buffer and returns how many it wrote, 0 at the
     * end of the input; a read failure raises. Lines of stream input count from 1.
     */
    using Reader = std::function<size_t(char *buffer, size_t size)>;

    /** Parses a NUL-terminated text that the caller keeps alive until the parser is gone. Lines count from 0. */
    static std::unique_ptr<XMLParser> createFromBuffer(const char *xml, void *userdata);
    /** Parses what read delivers, as stream input. */
    static std::unique_ptr<XMLParser> createFromReader(Reader read, void *userdata);
    /**
     * Parses what the stream delivers, as stream input, up to its end of file, the end of its chunked
     * body or a read that brings nothing within the stream's time-out. The caller keeps the stream. A
     * read that fails (the stream closes) raises IOException.
     */
    static std::unique_ptr<XMLParser> createFromStream(InputStream &stream, void *userdata);
    /** Parses a file as stream input; IOException when it cannot be opened or read. */
    static std::unique_ptr<XMLParser> createFromFile(const char *path, void *userdata);

    ~XMLParser();
    XMLParser(const XMLParser &) = delete;
    XMLParser &operator=(const XMLParser &) = delete;

    void setStartDocumentHandler(StartDocumentHandler startDocument);
    void setEndDocumentHandler(EndDocumentHandler endDocument);
    void setStartElementHandler(StartElementHandler startElement);
    void setEndElementHandler(EndElementHandler endElement);
    void setErrorHandler(ErrorHandler errorHandler);

    /**
     * Reads the whole input: startDocument, the element callbacks, endDocument. False after a syntax
     * error (the error callback has then had the message). An exception from a callback, the input or
     * the attribute limit ends the parse and passes to the caller without endDocument.
     */
    bool parse();

    int getCurrentLine() const noexcept;

    /** A token longer than this ends the parse with the syntax error TokenTooLong. Set before parse(). */
    void setMaxTokenLength(size_t bytes) noexcept;
    /** Bytes the scanner has gone through: the input, plus what it scanned again after refills. */
    size_t bytesScanned() const noexcept;
    /** Times the scanner's buffer was refilled. */
    size_t refills() const noexcept;

    /** The value of the first attribute named name without regard to case, or null. */
    static const char *getAttribute(const char *name, const char **attributes) noexcept;

    /** The grammar's actions; they live with the generated parser. */
    struct Actions;

private:
    XMLParser(std::unique_ptr<XMLLexer> lexer, void *userdata);
    void clearAttributes() noexcept;

    void *userdata_;
    std::unique_ptr<XMLLexer> lexer_;
    int attributeCount_ = 0;
    char *attributes_[AttributeSlots] = {};
    StartDocumentHandler startDocument_ = nullptr;
    EndDocumentHandler endDocument_ = nullptr;
    StartElementHandler startElement_ = nullptr;
    EndElementHandler endElement_ = nullptr;
    ErrorHandler errorHandler_ = nullptr;
};

} // namespace vrel
