#pragma once
// Percent-coding and path clean-up as the HTTP message layer needs them: request paths are decoded
// without turning "+" into a space and refuse control bytes; query texts and URLs built from
// decoded values are escaped again so that they read back as the same values.
#include <cstddef>

namespace std::pmr {
class memory_resource;
}

namespace vrel::HttpText {

/** Decodes %XX in place ("+" stays "+"); false for a malformed escape or a decoded control byte. */
bool decodePath(char *path) noexcept;
/** Decodes %XX and "+" (a space) in place; a "%" without two hex digits after it ends the text. */
char *unescape(char *text) noexcept;
/** In place: runs of "/" become one, "." segments go, ".." removes the segment before it (never
 *  above the root); an empty result becomes "/". */
char *normalize(char *path) noexcept;
/** True when the first ":" after the first character is followed by "//". */
bool isAbsolute(const char *url) noexcept;
/** A copy in A with every byte that cannot stand in a URL written as %XX; with query true also
 *  "&", "=" and "+", which mean something there. s itself when nothing needs escaping. */
const char *escape(std::pmr::memory_resource *A, const char *s, bool query);

} // namespace vrel::HttpText
