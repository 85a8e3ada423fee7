#pragma once
// The two-mode scanner under XMLParser (tag mode and content mode), over a memory buffer or a Reader.
// The scanner itself is generated from XMLScanner.l; this class owns it and its input. Nothing raised
// inside it crosses the generated code: failures are kept here and raised again by the parser.
#include <string>

#include "exceptions/Boundary.hpp"
#include "xml/XMLParser.hpp"

union XML_STYPE;

namespace vrel {

class XMLLexer {
public:
    explicit XMLLexer(const char *buffer);
    explicit XMLLexer(XMLParser::Reader read);
    ~XMLLexer();
    XMLLexer(const XMLLexer &) = delete;
    XMLLexer &operator=(const XMLLexer &) = delete;

    /** The next token; NAME, ATTRIBUTE and VALUE carry a new heap string, TEXT a pointer into the text buffer. */
    int next(XML_STYPE *value) noexcept;
    int line() const noexcept;
    /** Up to max bytes of the input from the start of the last token, or "eof" past the end of the input. */
    std::string context(size_t max) const;

    /** Failures of the scanner, its input and the parser's callbacks, raised once the generated code has returned. */
    Boundary boundary_;

    // For the generated scanner.
    size_t fill(char *buffer, size_t size) noexcept;
    char *copy(const char *text, size_t length) noexcept;
    /** Logs a nesting error; format takes the line. */
    void nestingError(const char *format) noexcept __attribute__((format(printf, 2, 0)));
    std::string text_; // element text; a TEXT token points into it until the next token

private:
    void start(int firstLine);

    void *scanner_ = nullptr;
    const char *buffer_ = nullptr;
    size_t bufferLeft_ = 0;
    XMLParser::Reader read_;
    bool exhausted_ = false;
};

} // namespace vrel
