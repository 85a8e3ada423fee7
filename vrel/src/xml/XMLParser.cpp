/*
 * Builds parsers over a memory buffer, a Reader, an InputStream or a file, keeps their callbacks
 * and runs the parse. Each factory ends in the private constructor with an XMLLexer, and parse()
 * picks the buffer grammar or the stream grammar by that lexer's input. Both grammars work on the
 * parser itself, filling its attribute table. Failures the lexer kept are raised only after the
 * generated code has returned and the table is freed, so endDocument runs only when nothing was
 * raised.
 */
#include "xml/XMLParser.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "util/Mem.hpp"
#include "xml/XMLGrammar.hpp"
#include "xml/XMLLexer.hpp"

namespace vrel {

namespace {

/** The open file behind a file parser's Reader; closed with the last copy of the Reader. */
class InputFile {
public:
    // O_CLOEXEC keeps the descriptor out of programs started by exec; a failed open raises here,
    // so the destructor only ever closes an opened descriptor.
    explicit InputFile(const char *path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0)
            THROW(IOException, "Cannot open the file '%s' for reading -- %s", path, strerror(errno));
    }
    ~InputFile() { ::close(fd_); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // A read interrupted by a signal (EINTR) is tried again; 0 is end of file, which is also the
    // Reader's end of input.
    size_t read(char *buffer, size_t size) {
        for (;;) {
            ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0)
                return (size_t)n;
            if (errno != EINTR)
                THROW(IOException, "%s", strerror(errno));
        }
    }

private:
    int fd_;
};

} // namespace

XMLParser::XMLParser(std::unique_ptr<XMLLexer> lexer, void *userdata) : userdata_(userdata), lexer_(std::move(lexer)) {}

XMLParser::~XMLParser() { clearAttributes(); }

std::unique_ptr<XMLParser> XMLParser::createFromBuffer(const char *xml, void *userdata) {
    VREL_ASSERT(xml);
    return std::unique_ptr<XMLParser>(new XMLParser(std::make_unique<XMLLexer>(xml), userdata));
}

std::unique_ptr<XMLParser> XMLParser::createFromReader(Reader read, void *userdata) {
    VREL_ASSERT(read);
    return std::unique_ptr<XMLParser>(new XMLParser(std::make_unique<XMLLexer>(std::move(read)), userdata));
}

std::unique_ptr<XMLParser> XMLParser::createFromStream(InputStream &stream, void *userdata) {
    // The Reader holds the stream by reference, so the stream must outlive the parser; chunked is
    // taken once, here, so a stream that later stops being chunked reads as the end of its body.
    return createFromReader(
        [&stream, chunked = stream.isChunked()](char *buffer, size_t size) -> size_t {
            // The end of a chunked body is the end of the document, whatever follows on the connection.
            if (chunked && !stream.isChunked())
                return 0;
            // readBytes takes an int, so a request above INT_MAX asks for INT_MAX bytes instead.
            int n = stream.readBytes(buffer, (int)std::min<size_t>(size, INT_MAX));
            if (n > 0)
                return (size_t)n;
            // errno can be 0 after a failed read; EIO then stands in so the message never reports
            // success.
            if (n < 0)
                THROW(IOException, "XMLParser: read error -- %s", strerror(errno ? errno : EIO));
            // The end of the stream, or nothing within its time-out: the end of the input. A client
            // that reads each reply until its server falls silent depends on the latter.
            return 0;
        },
        userdata);
}

std::unique_ptr<XMLParser> XMLParser::createFromFile(const char *path, void *userdata) {
    VREL_ASSERT(path);
    // std::function copies its callable, so the file is shared: it closes with the last copy of
    // the Reader.
    auto file = std::make_shared<InputFile>(path);
    return createFromReader([file](char *buffer, size_t size) { return file->read(buffer, size); }, userdata);
}

void XMLParser::setStartDocumentHandler(StartDocumentHandler startDocument) {
    VREL_ASSERT(startDocument);
    startDocument_ = startDocument;
}

void XMLParser::setEndDocumentHandler(EndDocumentHandler endDocument) {
    VREL_ASSERT(endDocument);
    endDocument_ = endDocument;
}

void XMLParser::setStartElementHandler(StartElementHandler startElement) {
    VREL_ASSERT(startElement);
    startElement_ = startElement;
}

void XMLParser::setEndElementHandler(EndElementHandler endElement) {
    VREL_ASSERT(endElement);
    endElement_ = endElement;
}

void XMLParser::setErrorHandler(ErrorHandler errorHandler) {
    VREL_ASSERT(errorHandler);
    errorHandler_ = errorHandler;
}

bool XMLParser::parse() {
    if (startDocument_)
        startDocument_(userdata_);
    int result = lexer_->fromBuffer() ? xml_parse_buffer(*this) : xml_parse(*this);
    // Freed before rethrow, so an exception leaves no attribute strings behind.
    clearAttributes();
    lexer_->boundary_.rethrow();
    if (endDocument_)
        endDocument_(userdata_);
    return result == 0;
}

int XMLParser::getCurrentLine() const noexcept { return lexer_->line(); }

void XMLParser::setMaxTokenLength(size_t bytes) noexcept { lexer_->maxToken_ = bytes; }

size_t XMLParser::bytesScanned() const noexcept { return lexer_->scanned_; }

size_t XMLParser::refills() const noexcept { return lexer_->refills_; }

// Pairs are read until a null name or value. Example: {"id", "7", nullptr} with "ID" gives "7".
const char *XMLParser::getAttribute(const char *name, const char **attributes) noexcept {
    if (name && attributes)
        for (int i = 0; attributes[i] && attributes[i + 1]; i += 2)
            if (strcasecmp(attributes[i], name) == 0)
                return attributes[i + 1];
    return nullptr;
}

void XMLParser::clearAttributes() noexcept {
    for (int i = 0; i < attributeCount_; i++)
        FREE(attributes_[i]);
    attributeCount_ = 0;
    // Slot 0 set to null makes the table read as an empty list before any attribute is added.
    attributes_[0] = nullptr;
}

} // namespace vrel
