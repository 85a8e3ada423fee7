// Documents turned into UTF-8: what each declared encoding gives, what is kept as it stands, and what
// becomes U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "xml/XMLEncoding.hpp"

using namespace vrel;

namespace {

std::string document(const char *encoding, const std::string &body) {
    std::string declaration = encoding ? std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>" : "";
    return declaration + "<a>" + body + "</a>";
}

/** The document as the collector reads it: decoded, or the bytes themselves when they are UTF-8. */
std::string decoded(const std::string &doc) {
    std::string out;
    return XMLEncoding::toUTF8(doc.data(), doc.size(), out) ? out : doc;
}

TEST(XMLEncoding, DeclaredEncodings) {
    const std::string FFFD = "\xEF\xBF\xBD";
    struct Case {
        const char *what;
        const char *encoding;
        std::string body;
        std::string utf8;
    } cases[] = {
        {"Latin-1", "ISO-8859-1", "M\xFCnchen \xA9", "M\xC3\xBCnchen \xC2\xA9"},
        {"Latin-1 by another name", "latin1", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
        {"UTF-8 under a Latin-1 declaration is taken as it is", "ISO-8859-1", "M\xC3\xBCnchen", "M\xC3\xBCnchen"},
        {"windows-1252 through the system's converters", "windows-1252", "\x80 \x93q\x94", "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
        {"a byte windows-1252 does not have", "windows-1252", "a\x81z", "a" + FFFD + "z"},
        {"ISO-8859-15", "ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
        {"UTF-8 with stray bytes", "UTF-8", "ok\xFF\xFEok", "ok" + FFFD + FFFD + "ok"},
        {"no declaration: UTF-8", nullptr, "x\xC3", "x" + FFFD},
        {"overlong form", nullptr, "\xC0\xAF", FFFD + FFFD},
        {"surrogate", nullptr, "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"past U+10FFFF", nullptr, "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"an encoding nobody knows: UTF-8", "x-no-such-encoding", "a\xE9", "a" + FFFD},
        {"an encoding that does not keep ASCII: UTF-8", "UTF-16", "a\xE9", "a" + FFFD},
        {"four-byte UTF-8 stays", nullptr, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case &c : cases) {
        std::string doc = document(c.encoding, c.body);
        std::string out = decoded(doc);
        EXPECT_EQ(out, doc.substr(0, doc.find("<a>")) + "<a>" + c.utf8 + "</a>") << c.what;
        EXPECT_TRUE(XMLEncoding::isUTF8(out.data(), out.size())) << c.what;
    }
}

TEST(XMLEncoding, ValidUTF8IsLeftAlone) {
    std::string out = "untouched";
    std::string doc = document("ISO-8859-1", "plain ASCII and \xC3\xA9");
    EXPECT_FALSE(XMLEncoding::toUTF8(doc.data(), doc.size(), out));
    EXPECT_EQ(out, "untouched");
}

// A sender picks how much decoding widens its document (a byte that is not UTF-8 becomes three): with a
// limit, a document whose decoded text would pass it is found before the text holds more than the limit,
// whatever the way it would be decoded, and one within it decodes as without a limit, in no more room
// than the limit (the system's converters decode 8 KiB at a time: each piece is weighed before it is
// kept, never after).
TEST(XMLEncoding, DecodingStopsAtItsLimit) {
    struct Case {
        const char *what;
        const char *encoding;
        std::string body;
        size_t widened; // bytes the decoded document has more than the document
    } cases[] = {
        {"bytes that are not UTF-8", "UTF-8", std::string(3000, '\xFF'), 6000},
        {"Latin-1 past ASCII", "ISO-8859-1", std::string(3000, '\xE9'), 3000},
        {"windows-1252 through the system's converters", "windows-1252", std::string(3000, '\x80'), 6000},
        {"UTF-8 already", "UTF-8", "\xC3\xA9" + std::string(3000, 'a'), 0},
    };
    for (const Case &c : cases) {
        const std::string doc = document(c.encoding, c.body);
        const size_t whole = doc.size() + c.widened;
        std::string out;
        const XMLEncoding::Decoding within = c.widened ? XMLEncoding::Decoding::Decoded : XMLEncoding::Decoding::AsIs;
        EXPECT_EQ(XMLEncoding::toUTF8(doc.data(), doc.size(), out, whole), within) << c.what;
        EXPECT_EQ(out, c.widened ? decoded(doc) : "") << c.what;
        EXPECT_EQ(out.size(), c.widened ? whole : 0) << c.what;
        EXPECT_LE(out.capacity(), whole) << c.what;
        out = "before";
        EXPECT_EQ(XMLEncoding::toUTF8(doc.data(), doc.size(), out, whole - 1),
                  c.widened ? XMLEncoding::Decoding::TooLarge : XMLEncoding::Decoding::AsIs)
            << c.what;
        EXPECT_EQ(out, c.widened ? "" : "before") << c.what;
    }
}

TEST(XMLEncoding, Declaration) {
    struct Case {
        std::string doc;
        const char *encoding;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "ISO-8859-1"},
        {"\n  <?xml version='1.0' encoding='utf-8' standalone='yes'?><a/>", "utf-8"},
        {"<?xml version=\"1.0\"?><a encoding=\"latin1\"/>", ""},
        {"<a/><?xml version=\"1.0\" encoding=\"latin1\"?>", ""},
        {"<?xml version=\"1.0\" encoding=\"latin1", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(XMLEncoding::declared(c.doc.data(), c.doc.size()), c.encoding) << c.doc;
}

} // namespace
