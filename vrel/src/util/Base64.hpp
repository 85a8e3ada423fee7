#pragma once
// Base64 in the standard alphabet with "=" padding: HTTP Basic credentials, SMTP AUTH and SASL
// responses, and descriptor-to-descriptor copies through the crypto library's Base64 filter.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vrel::Base64 {

/** The encoding of length bytes, 4 characters for every started group of 3, no line breaks. */
std::string encode(const void *data, size_t length);
/** The number of bytes decode() gives for this text. */
size_t decode_len(const char *text);
/** Decodes up to the first character outside the alphabet ("=", NUL, a line break or anything else
 *  ends the input); bits of a last incomplete byte are dropped. The result may hold any byte. */
std::string decode(const char *text);

/** Encode everything readable at once from in to out, in lines of 64 characters each ending in "\n".
 *  Returns the bytes written to out, or -1 when the output failed. */
int64_t encodeStream(int in, int out);
/** The reverse of encodeStream: lines of Base64 from in, bytes to out. Returns the bytes written,
 *  or -1 when the output failed. */
int64_t decodeStream(int in, int out);

} // namespace vrel::Base64
