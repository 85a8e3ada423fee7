#pragma once
// The protocol range syntax of the TLS settings: "1.2", "1.2:1.3", "1.2:" or ":1.3". Client settings and
// the HTTP connector's server.xml attribute use it.

namespace vrel::TLSVersion {

constexpr int TLS1_2 = 0x0303;
constexpr int TLS1_3 = 0x0304;

/** Sets min and max (0: the library's lowest or highest); raises AssertException on a text it refuses. */
void parse(const char *version, int *min, int *max);

} // namespace vrel::TLSVersion
