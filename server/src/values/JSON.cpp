#include "values/JSON.hpp"

#include <strings.h>

#include "exceptions/Exception.hpp"
#include "io/OutputStream.hpp"
#include "util/Bit.hpp"

namespace corvan::JSON {

void printArray(vrel::OutputStream &out, const char *name, const vrel::Bit &set) {
    VREL_ASSERT(name);
    out.print("\"%s\":[", name);
    const char *separator = "";
    set.map([&](int64_t n) {
        out.print("%s\"%lld\"", separator, static_cast<long long>(n));
        separator = ",";
    });
    out.print("]");
}

bool parseBoolParameterValue(const char *value) noexcept {
    if (!value)
        return false;
    for (const char *word : {"true", "on", "1"})
        if (strcasecmp(value, word) == 0)
            return true;
    return false;
}

} // namespace corvan::JSON
