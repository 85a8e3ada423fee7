#pragma once
// Percent-coding as the HTTP message layer needs it beyond URL's: request paths are decoded without
// turning "+" into a space and refuse control bytes; query texts and URLs built from decoded values
// are escaped again so that they read back as the same values.
#include <cstddef>

namespace std::pmr {
class memory_resource;
}

namespace vrel::HttpText {

/** Decodes %XX in place ("+" stays "+"); false for a malformed escape or a decoded control byte. */
bool decodePath(char *path) noexcept;
/** A copy in A with every byte that cannot stand in a URL written as %XX; with query true also
 *  "&", "=" and "+", which mean something there. Always a new text in A, never s itself. */
const char *escape(std::pmr::memory_resource *A, const char *s, bool query);

} // namespace vrel::HttpText
