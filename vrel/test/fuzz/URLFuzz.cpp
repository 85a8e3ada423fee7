// libFuzzer target: URL texts, as configuration files and requests give them. A URL that parses is
// read back through every accessor, and its text form parses again to the same user, password and path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/URL.hpp"

using namespace vrel;

namespace {

bool same(const char *a, const char *b) { return a == b || (a && b && strcmp(a, b) == 0); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    std::string text((const char *)input, size);
    std::string path = text;
    (void)URL::normalize(path);
    std::string escaped = URL::escape(text.c_str());
    std::unique_ptr<URL> url = URL::parse(text.c_str());
    if (!url)
        return 0;
    if (url->getPort() < -1 || url->getPort() > 65535)
        __builtin_trap();
    if (const char *const *names = url->getParameterNames())
        for (; *names; names++)
            if (!url->getParameter(*names))
                __builtin_trap(); // a listed parameter that cannot be found
    (void)url->toRedactedString();
    std::unique_ptr<URL> again = URL::parse(url->toString());
    if (!again || !same(again->getUser(), url->getUser()) || !same(again->getPassword(), url->getPassword()) ||
        !same(again->getPath(), url->getPath()))
        __builtin_trap(); // the text form does not give back the URL it came from
    return 0;
}
