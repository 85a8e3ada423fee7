#pragma once
// Inflating what the server or a buffer compressed, as a client would, for tests that compare bytes; and
// compressing a request body.
#include <cstddef>
#include <string>
#include <zlib.h>

namespace vrel::test {

/** The bytes a gzip stream holds; "<invalid gzip>" when it is not one complete gzip stream. */
inline std::string gunzip(const std::string &compressed) {
    z_stream z = {};
    if (inflateInit2(&z, 31) != Z_OK)
        return "<invalid gzip>";
    std::string out;
    char buffer[65536];
    z.next_in = (Bytef *)compressed.data();
    z.avail_in = (uInt)compressed.size();
    int rc;
    do {
        z.next_out = (Bytef *)buffer;
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (rc == Z_OK);
    bool complete = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return complete ? out : "<invalid gzip>";
}

/** The bytes as one gzip stream, as a client compresses a request body. */
inline std::string gzip(const std::string &plain) {
    z_stream z = {};
    if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    std::string out(deflateBound(&z, (uLong)plain.size()), '\0');
    z.next_in = (Bytef *)plain.data();
    z.avail_in = (uInt)plain.size();
    z.next_out = (Bytef *)out.data();
    z.avail_out = (uInt)out.size();
    int rc = deflate(&z, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

/** The same of bytes in memory (a buffer's or a mapped file's). */
inline std::string gunzip(const void *data, size_t length) { return gunzip(std::string((const char *)data, length)); }

} // namespace vrel::test
