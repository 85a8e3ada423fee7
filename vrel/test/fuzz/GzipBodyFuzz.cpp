// libFuzzer target: gzip (and zlib) request bodies, inflated into the request body store and parsed
// as urlencoded parameters. The first byte chooses the size of the pieces the body is written in, as
// the connector writes what each read gives; the rest is the body. The size limit bounds what any
// body inflates to, so a small body that inflates without end is refused, not stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>

#include "container/Container.hpp"
#include "http/Http.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpStore.hpp"
#include "net/InetAddress.hpp"
#include "util/Arena.hpp"

using namespace vrel;

// Larger inflated bodies move to a temporary file in the work directory.
static constexpr int64_t BufferLimit = 65536;
static constexpr int64_t SizeLimit = 1 << 20;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char work[] = "/tmp/vrel-fuzz-XXXXXX";
    if (!mkdtemp(work))
        abort();
    Container::WorkDir = work;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 1)
        return 0;
    const size_t step = 1 + input[0] % 128u * 16;
    const char *body = (const char *)input + 1;
    const size_t length = size - 1;
    // A connection without a socket: only its arena is used.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    InetAddress connection(0, -1, (const sockaddr *)&address, sizeof address, false);
    HttpStore *store = HttpStore::alloc(&connection, HTTP_URLENCODED, (int64_t)length, BufferLimit, 1, SizeLimit);
    if (!store)
        return 0;
    bool stored = true;
    for (size_t at = 0; stored && at < length; at += step)
        stored = store->write(body + at, (int64_t)std::min(step, length - at));
    // The loop closes a body; the thread that reads it first inflates it.
    if (stored && store->close() && store->inflate()) {
        if (store->getStoredDataSize() > SizeLimit)
            __builtin_trap(); // the size limit was passed
        HttpRequest *request = HttpRequest::alloc(connection.getArena());
        request->setStore(store);
        store->parse(request);
        store->remove();
    } else {
        store->destroy();
    }
    return 0;
}
