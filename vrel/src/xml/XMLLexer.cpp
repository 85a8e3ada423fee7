// The scanner of buffer input. It gives the tokens of the generated scanner (XMLScanner.l) rule for rule,
// the longest match first, but reads the caller's text where it lies: an agent report is scanned once,
// with no copy into a scanner buffer and no table per byte.
#include <cctype>
#include <cstring>
#include <string_view>

#include "xml/XMLGrammar.hpp"
#include "xml/XMLLexer.hpp"

namespace vrel {

namespace {

/** The states of the generated scanner. */
enum Mode { Tag, Content, Cdata, Directive, Comment, Dtd };

/** A byte of a name: [^\x00-\x20\x7f/<>=]. */
struct NameBytes {
    bool is[256] = {};
    constexpr NameBytes() {
        for (int c = 0x21; c < 256; c++)
            is[c] = c != 0x7f && c != '/' && c != '<' && c != '>' && c != '=';
    }
};
constexpr NameBytes Names;

bool isName(char c) noexcept { return Names.is[(unsigned char)c]; }
bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/** The text from at to end without the white space at its ends. */
std::string_view trimmed(const char *at, const char *end) noexcept {
    while (at < end && isXMLSpace((unsigned char)*at))
        at++;
    while (end > at && isXMLSpace((unsigned char)end[-1]))
        end--;
    return std::string_view(at, (size_t)(end - at));
}

/** The end of the run from at of bytes that are none of the stops, or end. */
const char *runTo(const char *at, const char *end, const char *stops) noexcept {
    while (at < end && !strchr(stops, *at))
        at++;
    return at;
}

/** Whether "<![CDATA[" (the word in any case) starts at at. The text is NUL-terminated, so no byte past it is read. */
bool cdataOpens(const char *at) noexcept {
    static constexpr char Open[] = "<![cdata[";
    for (size_t i = 0; i < sizeof Open - 1; i++)
        if ((i >= 3 && i < 8 ? tolower((unsigned char)at[i]) : at[i]) != Open[i])
            return false;
    return true;
}

/** The sections skipped whole, in the order of their modes. */
struct Skipped {
    const char *close, *open, *stops, *message;
};
constexpr Skipped Sections[] = {
    {"?>", "<?", "?<", "Error: Nested directive not allowed at line: %d\n"},
    {"-->", "<!--", "-<", "Error: Nested xml comment not allowed at line: %d\n"},
    {">", "<!", "<>", "Error: Nested DTD not allowed at line: %d\n"},
};

/** Whether the code point is a character that XML allows. */
bool isXMLChar(unsigned long c) noexcept {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

/** The character reference "&#...;" or "&#x...;" at in (in[0] == '&', in[1] == '#'), written at out as
 *  UTF-8; its length in the input, or 0 when it is none (or names no character XML allows). */
size_t characterReference(const char *in, const char *end, char *&out) noexcept {
    const char *p = in + 2;
    bool hex = p < end && *p == 'x';
    if (hex)
        p++;
    const char *digits = p;
    unsigned long c = 0;
    for (; p < end && c <= 0x10FFFF; p++) {
        int d = *p >= '0' && *p <= '9'          ? *p - '0'
                : hex && *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                : hex && *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                                                : -1;
        if (d < 0)
            break;
        c = c * (hex ? 16 : 10) + (unsigned long)d;
    }
    if (p == digits || p >= end || *p != ';' || !isXMLChar(c))
        return 0;
    if (c < 0x80) {
        *out++ = (char)c;
    } else if (c < 0x800) {
        *out++ = (char)(0xC0 | (c >> 6));
        *out++ = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = (char)(0xE0 | (c >> 12));
        *out++ = (char)(0x80 | ((c >> 6) & 0x3F));
        *out++ = (char)(0x80 | (c & 0x3F));
    } else {
        *out++ = (char)(0xF0 | (c >> 18));
        *out++ = (char)(0x80 | ((c >> 12) & 0x3F));
        *out++ = (char)(0x80 | ((c >> 6) & 0x3F));
        *out++ = (char)(0x80 | (c & 0x3F));
    }
    return (size_t)(p + 1 - in);
}

} // namespace

size_t decodeXMLEntities(char *text, size_t length) noexcept {
    static const struct {
        const char *entity;
        size_t length;
        char c;
    } Entities[] = {{"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}};
    char *at = (char *)memchr(text, '&', length);
    if (!at)
        return length;
    const char *end = text + length;
    // One pass, so what a reference stands for is never read as a reference again ("&amp;lt;" is "&lt;").
    char *out = at;
    for (const char *in = at; in < end;) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        size_t taken = 0;
        if (in + 1 < end && in[1] == '#') {
            taken = characterReference(in, end, out);
        } else {
            for (const auto &e : Entities)
                if ((size_t)(end - in) >= e.length && memcmp(in, e.entity, e.length) == 0) {
                    *out++ = e.c;
                    taken = e.length;
                    break;
                }
        }
        if (taken) {
            in += taken;
        } else {
            *out++ = *in++;
        }
    }
    return (size_t)(out - text);
}

bool XMLLexer::keepText(std::string_view text) noexcept {
    if (!boundary_.guard([&] { text_.assign(text); }))
        return false;
    // Most texts are short and hold no reference: a look without a call.
    for (char c : text)
        if (c == '&') {
            text_.resize(decodeXMLEntities(text_.data(), text_.size()));
            break;
        }
    return true;
}

XMLLexer::XMLLexer(const char *buffer) : begin_(buffer), at_(buffer), end_(buffer + strlen(buffer)) {
    scanned_ = (size_t)(end_ - begin_);
    refills_ = 1;
    if (strncmp(buffer, ByteOrderMark, sizeof ByteOrderMark - 1) == 0)
        at_ += sizeof ByteOrderMark - 1;
}

bool XMLLexer::take(const char *at, size_t length) noexcept {
    at_ = at + length;
    if (tooLong_ || length > maxToken_) {
        tooLong_ = true;
        return false;
    }
    return true;
}

int XMLLexer::startLeaf(const char **name, const char **text) noexcept {
    // Every token of the element is at most 2 bytes but its names and the text, whose lengths are checked.
    if (mode_ != Tag || tooLong_ || maxToken_ < 2)
        return 0;
    // The buffer ends in a NUL, which is no name byte nor a blank: the runs below stop at it.
    const char *p = at_;
    const char *q = p;
    while (isName(*q))
        q++;
    if (q == p || *q != '>' || (size_t)(q - p) > maxToken_)
        return 0;
    // The content: blanks, then a text up to the next "<", or no text.
    const char *content = q + 1;
    const char *s = content;
    while (isBlank(*s))
        s++;
    const char *close = *s == '<' ? s : (const char *)memchr(s, '<', (size_t)(end_ - s));
    if (!close || close[1] != '/' || (size_t)(close - content) > maxToken_)
        return 0;
    const char *e = close + 2;
    const char *f = e;
    while (isName(*f))
        f++;
    if (f == e || *f != '>' || (size_t)(f - e) > maxToken_)
        return 0;
    bool hasText = s != close;
    std::string &first = names_[slot_ ^= 1];
    bool kept = boundary_.guard([&] { first.assign(p, (size_t)(q - p)); }) && (!hasText || keepText(trimmed(content, close)));
    if (!kept)
        return XML_error;
    *name = first.c_str();
    *text = hasText ? text_.c_str() : nullptr;
    // After a text the scan stands at the end tag; without one, the end tag's "</" was read to know it.
    at_ = hasText ? close : e;
    leafEnd_ = e;
    leafEndLength_ = (size_t)(f - e);
    return 1;
}

const char *XMLLexer::endLeaf() noexcept {
    const std::string &first = names_[slot_];
    std::string &second = names_[slot_ ^= 1];
    // The end tag mostly repeats the start tag's name: its slot, whose callback is over, serves again.
    bool repeated = first.size() == leafEndLength_ && memcmp(first.data(), leafEnd_, leafEndLength_) == 0;
    if (!repeated && !boundary_.guard([&] { second.assign(leafEnd_, leafEndLength_); }))
        return nullptr;
    at_ = leafEnd_ + leafEndLength_ + 1;
    mode_ = Content;
    return repeated ? first.c_str() : second.c_str();
}

int XMLLexer::scan(XML_STYPE *value) noexcept {
#define TAKE(length)                       \
    do {                                   \
        if (!take(p, (size_t)(length)))    \
            return XML_error;              \
    } while (0)
    for (;;) {
        const char *p = at_;
        if (p == end_)
            return boundary_.failed() || tooLong_ ? XML_error : 0;
        switch (mode_) {
        case Tag:
            switch (*p) {
            case ' ': case '\t': case '\r': case '\n': {
                const char *q = p;
                while (q < end_ && isBlank(*q))
                    q++;
                TAKE(q - p);
                continue;
            }
            case '<':
                if (p[1] == '?') {
                    TAKE(2);
                    mode_ = Directive;
                    continue;
                }
                if (p[1] == '!') {
                    bool comment = p[2] == '-' && p[3] == '-';
                    TAKE(comment ? 4 : 2);
                    mode_ = comment ? Comment : Dtd;
                    continue;
                }
                if (p[1] == '/') {
                    TAKE(2);
                    return END_TAG;
                }
                TAKE(1);
                return '<';
            case '/':
                if (p[1] == '>') {
                    TAKE(2);
                    return EMPTY_END;
                }
                TAKE(1);
                return '/';
            case '>':
                TAKE(1);
                mode_ = Content;
                return '>';
            case '=': {
                // A quoted value holds no control character and no quote of its own kind.
                const char *q = p + 1;
                while (q < end_ && (*q == ' ' || *q == '\t' || *q == '\r'))
                    q++;
                if (q < end_ && (*q == '"' || *q == '\'')) {
                    char quote = *q;
                    const char *r = q + 1;
                    while (r < end_ && *r != quote && (unsigned char)*r >= 0x20)
                        r++;
                    if (r < end_ && *r == quote) {
                        TAKE(r + 1 - p);
                        // The value without its quotes, and without whitespace or quotes at its ends.
                        const char *s = p + 1;
                        size_t n = (size_t)(r - p);
                        while (n > 0 && (isXMLSpace((unsigned char)*s) || *s == '"' || *s == '\'')) {
                            s++;
                            n--;
                        }
                        while (n > 0 && (isXMLSpace((unsigned char)s[n - 1]) || s[n - 1] == '"' || s[n - 1] == '\''))
                            n--;
                        return (value->text = copy(s, n)) ? VALUE : XML_error;
                    }
                }
                TAKE(1);
                return '=';
            }
            default: {
                if (!isName(*p)) {
                    TAKE(1);
                    return (unsigned char)*p;
                }
                const char *q = p;
                while (q < end_ && isName(*q))
                    q++;
                // A name that blanks and "=" follow is an attribute's.
                const char *r = q;
                while (r < end_ && (*r == ' ' || *r == '\t'))
                    r++;
                bool attribute = r < end_ && *r == '=';
                TAKE((attribute ? r : q) - p);
                if (attribute)
                    return (value->text = copy(p, (size_t)(q - p))) ? ATTRIBUTE : XML_error;
                // An element's name is lent, in the other of two slots: the name of a start tag is still
                // needed while the token after it is read, which may be a name too.
                std::string &name = names_[slot_ ^= 1];
                if (!boundary_.guard([&] { name.assign(p, (size_t)(q - p)); }))
                    return XML_error;
                value->ctext = name.c_str();
                return NAME;
            }
            }
        case Content: {
            // A tag right after a tag (most of a report) goes straight to its first token.
            if (*p == '<' && p[1] != '!' && p[1] != '?' && maxToken_ >= 2 && !tooLong_) {
                bool end = p[1] == '/';
                at_ = p + 1 + end;
                mode_ = Tag;
                return end ? (int)END_TAG : (int)'<';
            }
            const char *q = p;
            while (q < end_ && isBlank(*q))
                q++;
            if (q == end_ || *q == '<') {
                if (q > p) {
                    TAKE(q - p);
                    continue;
                }
                if (cdataOpens(p)) {
                    TAKE(9);
                    text_.clear();
                    mode_ = Cdata;
                    continue;
                }
                // The "<" is scanned again in tag mode.
                TAKE(1);
                at_ = p;
                mode_ = Tag;
                continue;
            }
            const char *end = (const char *)memchr(q, '<', (size_t)(end_ - q));
            if (!end)
                end = end_;
            TAKE(end - p);
            // Leading blanks were matched with the text; trailing ones go now.
            mode_ = Tag;
            if (!keepText(trimmed(p, end)))
                return XML_error;
            value->ctext = text_.c_str();
            return TEXT;
        }
        case Cdata:
            if (*p == ']') {
                if (p[1] == ']' && p[2] == '>') {
                    TAKE(3);
                    mode_ = Content;
                    if (!text_.empty()) {
                        value->ctext = text_.c_str();
                        return TEXT;
                    }
                    continue;
                }
                TAKE(1);
                if (!collect("]", 1))
                    return XML_error;
                continue;
            } else {
                const char *end = (const char *)memchr(p, ']', (size_t)(end_ - p));
                if (!end)
                    end = end_;
                TAKE(end - p);
                if (!collect(p, (size_t)(end - p)))
                    return XML_error;
                continue;
            }
        case Directive:
        case Comment:
        case Dtd: {
            // A skipped section ends at its closing text; its opening text inside it is an error.
            const Skipped &k = Sections[mode_ - Directive];
            size_t close = strlen(k.close), open = strlen(k.open);
            if (*p == *k.close) {
                bool closes = strncmp(p, k.close, close) == 0;
                TAKE(closes ? close : 1);
                if (closes)
                    mode_ = Tag;
            } else if (*p == '<') {
                bool opens = strncmp(p, k.open, open) == 0;
                TAKE(opens ? open : 1);
                if (opens) {
                    nestingError(k.message);
                    return 1;
                }
            } else
                TAKE(runTo(p, end_, k.stops) - p);
            continue;
        }
        }
    }
#undef TAKE
}

} // namespace vrel
