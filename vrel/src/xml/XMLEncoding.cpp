#include "xml/XMLEncoding.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <strings.h>

namespace vrel::XMLEncoding {

namespace {

constexpr char Replacement[] = "\xEF\xBF\xBD";

/** Length of the well-formed UTF-8 sequence at s, 0 when there is none. */
size_t sequence(const unsigned char *s, size_t left) noexcept {
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            low = 0xA0; // overlong
        else if (c == 0xED)
            high = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F; // past U+10FFFF
    } else
        return 0;
    if (left < n || s[1] < low || s[1] > high)
        return 0;
    for (size_t i = 2; i < n; i++)
        if ((s[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

/** Bytes of fromUTF8's text: U+FFFD (three bytes) for each byte that begins no sequence. */
size_t fromUTF8Size(const unsigned char *s, size_t size) noexcept {
    size_t decoded = 0;
    for (size_t at = 0; at < size;) {
        size_t n = sequence(s + at, size - at);
        decoded += n ? n : sizeof Replacement - 1;
        at += n ? n : 1;
    }
    return decoded;
}

void fromUTF8(const unsigned char *s, size_t size, std::string &out) {
    out.reserve(fromUTF8Size(s, size));
    for (size_t at = 0; at < size;) {
        size_t n = sequence(s + at, size - at);
        if (n == 0) {
            out += Replacement;
            at++;
        } else {
            out.append(reinterpret_cast<const char *>(s + at), n);
            at += n;
        }
    }
}

/** Bytes of fromLatin1's text: two for each byte past ASCII. */
size_t fromLatin1Size(const unsigned char *s, size_t size) noexcept {
    size_t decoded = size;
    for (size_t at = 0; at < size; at++)
        decoded += s[at] >= 0x80;
    return decoded;
}

void fromLatin1(const unsigned char *s, size_t size, std::string &out) {
    out.reserve(fromLatin1Size(s, size));
    for (size_t at = 0; at < size; at++) {
        unsigned char c = s[at];
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

bool isLatin1(const std::string &name) noexcept {
    for (const char *alias : {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "ISO_8859-1:1987", "LATIN1", "L1", "IBM819", "CP819"})
        if (strcasecmp(name.c_str(), alias) == 0)
            return true;
    return false;
}

/** Appends length bytes to out unless out would pass limit. out grows as a string does, by doubling, but
 *  never takes room for more than limit (a string's own growth would double past it). */
bool append(std::string &out, const char *data, size_t length, size_t limit) {
    if (length > limit - out.size())
        return false;
    if (out.size() + length > out.capacity()) {
        const size_t room = std::min(limit, std::max(out.size() + length, out.capacity() * 2));
        std::string grown;
        grown.reserve(room);
        grown.append(out);
        out.swap(grown);
    }
    out.append(data, length);
    return true;
}

struct Converter {
    iconv_t cd;
    explicit Converter(const std::string &from) : cd(iconv_open("UTF-8", from.c_str())) {}
    ~Converter() {
        if (ok())
            iconv_close(cd);
    }
    bool ok() const noexcept { return cd != reinterpret_cast<iconv_t>(-1); }
    /** Converts all of the input, U+FFFD for each byte that does not decode; false when iconv fails
     *  otherwise, or when out would pass limit bytes (over is then set): each piece of at most 8 KiB is
     *  weighed before it is added, so out never holds, nor takes room for, more than limit. */
    bool convert(const char *in, size_t size, std::string &out, size_t limit, bool &over) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char *from = const_cast<char *>(in);
        size_t left = size;
        char buffer[8192];
        over = false;
        while (left > 0) {
            char *to = buffer;
            size_t room = sizeof buffer;
            size_t rc = iconv(cd, &from, &left, &to, &room);
            if (!append(out, buffer, static_cast<size_t>(to - buffer), limit)) {
                over = true;
                return false;
            }
            if (rc != static_cast<size_t>(-1))
                continue;
            if (errno == E2BIG)
                continue;
            if (errno != EILSEQ && errno != EINVAL)
                return false;
            if (!append(out, Replacement, sizeof Replacement - 1, limit)) {
                over = true;
                return false;
            }
            from++;
            left--;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        char *to = buffer;
        size_t room = sizeof buffer;
        iconv(cd, nullptr, nullptr, &to, &room);
        over = !append(out, buffer, static_cast<size_t>(to - buffer), limit);
        return !over;
    }
};

} // namespace

std::string declared(const char *document, size_t size) {
    // The declaration comes first, at most after blanks; its pseudo-attributes are plain ASCII.
    size_t at = 0;
    while (at < size && (document[at] == ' ' || document[at] == '\t' || document[at] == '\r' || document[at] == '\n'))
        at++;
    if (size - at < 5 || memcmp(document + at, "<?xml", 5) != 0)
        return "";
    size_t end = at;
    while (end + 1 < size && !(document[end] == '?' && document[end + 1] == '>') && end - at < 256)
        end++;
    std::string declaration(document + at, end - at);
    size_t key = declaration.find("encoding");
    if (key == std::string::npos)
        return "";
    size_t quote = declaration.find_first_of("\"'", key);
    if (quote == std::string::npos)
        return "";
    size_t close = declaration.find(declaration[quote], quote + 1);
    if (close == std::string::npos)
        return "";
    return declaration.substr(quote + 1, close - quote - 1);
}

bool isUTF8(const char *text, size_t size) noexcept {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t at = 0; at < size;) {
        // Eight ASCII bytes at a time: reports are mostly ASCII, and this pass runs over every one.
        if (size - at >= 8) {
            uint64_t word;
            memcpy(&word, s + at, 8);
            if (!(word & 0x8080808080808080ULL)) {
                at += 8;
                continue;
            }
        }
        if (s[at] < 0x80) {
            at++;
            continue;
        }
        size_t n = sequence(s + at, size - at);
        if (n == 0)
            return false;
        at += n;
    }
    return true;
}

bool toUTF8(const char *document, size_t size, std::string &out) {
    return toUTF8(document, size, out, SIZE_MAX) != Decoding::AsIs;
}

Decoding toUTF8(const char *document, size_t size, std::string &out, size_t limit) {
    if (isUTF8(document, size))
        return Decoding::AsIs;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(document);
    std::string encoding = declared(document, size);
    out.clear();
    if (isLatin1(encoding)) {
        if (fromLatin1Size(s, size) > limit)
            return Decoding::TooLarge;
        fromLatin1(s, size, out);
        return Decoding::Decoded;
    }
    if (!encoding.empty() && strcasecmp(encoding.c_str(), "UTF-8") != 0 && strcasecmp(encoding.c_str(), "UTF8") != 0) {
        Converter converter(encoding);
        if (converter.ok()) {
            // Only an encoding that keeps ASCII as it is can have been declared in ASCII.
            static constexpr char Probe[] = "<?xml version=\"1.0\"?><a b='c'>d</a>";
            std::string probe;
            bool over = false;
            if (converter.convert(Probe, sizeof Probe - 1, probe, SIZE_MAX, over) && probe == Probe) {
                if (converter.convert(document, size, out, limit, over))
                    return Decoding::Decoded;
                if (over) {
                    std::string().swap(out);
                    return Decoding::TooLarge;
                }
            }
            out.clear();
        }
    }
    if (fromUTF8Size(s, size) > limit)
        return Decoding::TooLarge;
    fromUTF8(s, size, out);
    return Decoding::Decoded;
}

} // namespace vrel::XMLEncoding
