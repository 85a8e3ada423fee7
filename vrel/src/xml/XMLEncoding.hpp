#pragma once
// The text of an XML document as UTF-8, the one encoding the engine, its logs and its databases take.
// Agents declare ISO-8859-1 and often send their system's UTF-8 under that declaration, so a document
// that is valid UTF-8 is taken as it stands whatever it declares; any other is decoded from the
// encoding its declaration names (UTF-8 when it names none), and what cannot be decoded becomes U+FFFD.
// The collector runs every agent report through it before the parser sees the report.
#include <cstddef>
#include <string>

namespace vrel::XMLEncoding {

/** The encoding named by the document's XML declaration (as written), or "" without one. */
std::string declared(const char *document, size_t size);

/** True when the bytes are well-formed UTF-8 (no overlong form, surrogate or code point past U+10FFFF). */
bool isUTF8(const char *text, size_t size) noexcept;

/** False when the document is valid UTF-8 already (out is untouched); otherwise true with the document
 *  decoded into out. A declared encoding that the system does not know, or that does not keep ASCII as
 *  it is, is read as UTF-8. */
bool toUTF8(const char *document, size_t size, std::string &out);

/** What toUTF8 with a limit made of a document. */
enum class Decoding { AsIs, Decoded, TooLarge };

/** toUTF8, but a document whose decoded text would pass limit bytes is TooLarge, found before out holds
 *  more than that (out is then empty): each byte that is not UTF-8 may become three, and a sender picks
 *  how many there are. */
Decoding toUTF8(const char *document, size_t size, std::string &out, size_t limit);

} // namespace vrel::XMLEncoding
