/*
 * Turns a range text into min and max protocol numbers by scanning for "1.N" tokens: one before a
 * colon sets the low end, one after it the high end.
 */
#include "ssl/TLSVersion.hpp"

#include <cctype>

#include "exceptions/Exception.hpp"

namespace vrel::TLSVersion {

void parse(const char *version, int *min, int *max) {
    VREL_ASSERT(version);
    VREL_ASSERT(min && max);
    int low = 0, high = 0;
    bool colon = false, any = false;
    for (const char *p = version; *p;) {
        // Only "1." followed by a digit is a token; any other character is skipped, so "1.2 : 1.3"
        // parses too.
        if (p[0] == '1' && p[1] == '.' && isdigit((unsigned char)p[2])) {
            int v;
            switch (p[2]) {
            case '0':
            case '1':
                THROW(AssertException, "Unsupported tls version '%.3s'", p);
            case '2':
                v = TLS1_2;
                break;
            case '3':
                v = TLS1_3;
                break;
            default:
                THROW(AssertException, "Unknown tls version '%.3s'. See tls format string", p);
            }
            (colon ? high : low) = v;
            any = true;
            p += 3;
            continue;
        }
        if (*p == ':')
            colon = true;
        p++;
    }
    if (!any)
        THROW_PLAIN(AssertException, "Invalid tls format string");
    // "1.2" gives min = max = 0x0303, while "1.2:" leaves max 0, the library's highest.
    if (!colon)
        high = low;
    // Zero means open, so only two set ends are compared.
    if (low && high && high < low)
        THROW_PLAIN(AssertException, "TLS min > TLS max");
    *min = low;
    *max = high;
}

} // namespace vrel::TLSVersion
