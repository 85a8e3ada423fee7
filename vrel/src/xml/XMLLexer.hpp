#pragma once
// The two-mode scanner under XMLParser (tag mode and content mode), over a memory buffer or a Reader.
// Stream input goes through the scanner generated from XMLScanner.l, which this class owns; a memory
// buffer is read in place by scan() (XMLLexer.cpp), which gives the same tokens without copying the
// input into a scanner buffer. Nothing raised inside either crosses the generated code: failures are
// kept here and raised again by the parser.
#include <string>
#include <string_view>

#include "exceptions/Boundary.hpp"
#include "xml/XMLParser.hpp"

union XML_STYPE;

namespace vrel {

/** A UTF-8 byte-order mark, which a document may begin with (editors and some agents write one): the
 *  scanners skip it there, and only there. */
inline constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";

/** White space as the "C" locale has it, whatever locale is set: both scanners trim texts and values by it. */
constexpr bool isXMLSpace(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

/** Replaces the predefined entities ("&quot;", "&apos;", "&lt;", "&gt;", "&amp;") and the character
 *  references ("&#228;", "&#xE4;") in the text by what they stand for, in place, in one pass; what is
 *  no reference, or names no character XML allows, stays as written. The new length: the text only
 *  shrinks. Attribute values and element texts (but character data) go through it. */
size_t decodeXMLEntities(char *text, size_t length) noexcept;

class XMLLexer {
public:
    explicit XMLLexer(const char *buffer);
    explicit XMLLexer(XMLParser::Reader read);
    ~XMLLexer();
    XMLLexer(const XMLLexer &) = delete;
    XMLLexer &operator=(const XMLLexer &) = delete;

    /** The next token; NAME, ATTRIBUTE and VALUE carry a new heap string, TEXT a pointer into the text buffer.
     *  From a buffer, NAME points into one of two name slots, valid until the second NAME after it. */
    int next(XML_STYPE *value) noexcept;
    int line() const noexcept;
    /**
     * Buffer input, in tag mode right after a "<" token: when an element without attributes or children
     * follows ("name>", a text or blanks, "</name>", nothing else between them), reads it as the tokens
     * from its name to its end tag would read it. 1 with the name and the text (null for none) once the
     * scan stands where those tokens leave it before the start callback; endLeaf() then reads the end tag.
     * 0, with nothing read, when anything else follows; XML_error when the texts could not be kept.
     */
    int startLeaf(const char **name, const char **text) noexcept;
    /** The end tag's name of the element that startLeaf() read, the scan past it; null when it could not be kept.
     *  Valid until the next name is read (it may be the start tag's slot again). */
    const char *endLeaf() noexcept;
    /** Whether the input is a memory buffer. */
    bool fromBuffer() const noexcept { return !read_; }
    /** Up to max bytes of the input from the start of the last token, or "eof" past the end of the input. */
    std::string context(size_t max) const;

    /** Failures of the scanner, its input and the parser's callbacks, raised once the generated code has returned. */
    Boundary boundary_;

    // For the generated scanner.
    /** Input for the scanner's buffer; pending is the unfinished token the scanner moved before it. */
    size_t fill(char *buffer, size_t size, size_t pending) noexcept;
    /** Adds to the element text; false once it would pass the bound. */
    bool collect(const char *text, size_t length) noexcept;
    /** The element text of a TEXT token that is no character data: kept trimmed and decoded in text_. */
    bool keepText(std::string_view text) noexcept;
    char *copy(const char *text, size_t length) noexcept;
    /** Logs a nesting error; format takes the line. */
    void nestingError(const char *format) noexcept __attribute__((format(printf, 2, 0)));
    std::string text_; // element text; a TEXT token points into it until the next token
    size_t maxToken_ = XMLParser::DefaultMaxToken;
    bool tooLong_ = false; // a token passed maxToken_: the scan ends with an error
    size_t refills_ = 0;
    size_t scanned_ = 0; // bytes read, plus the unfinished tokens the scanner went over again at refills

private:
    void start(int firstLine);
    /** The next token of buffer input. */
    int scan(XML_STYPE *value) noexcept;
    /** Moves past a match of length bytes at at; false (and the scan ends) when it is longer than the bound. */
    bool take(const char *at, size_t length) noexcept;

    void *scanner_ = nullptr;
    // Buffer input: the text, the scan's place in it and the end; mode_ is the scanner state.
    const char *begin_ = nullptr;
    const char *at_ = nullptr;
    const char *end_ = nullptr;
    int mode_ = 0;
    std::string names_[2];
    int slot_ = 0;
    // The end tag's name of the element that startLeaf() read.
    const char *leafEnd_ = nullptr;
    size_t leafEndLength_ = 0;
    XMLParser::Reader read_;
    bool exhausted_ = false;
    bool ended_ = false; // the reader has given its last byte
};

} // namespace vrel
