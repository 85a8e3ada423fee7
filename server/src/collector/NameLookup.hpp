#pragma once
// The reverse lookup that names a new host after its agent's address, for the collector. A lookup runs on
// a thread of its own and is waited for a bounded time; only so many run at once, so a flood of new agents
// (or a resolver that hangs) costs a few threads, never one a report. A host whose lookup is not made,
// fails or takes too long keeps its address as its name.
#include <string>

namespace corvan::NameLookup {

/** Lookups running at once; past them a new host is named by its address. */
constexpr int AtOnce = 8;

/** What resolves an address to its host name: "" when it has none. */
using Resolver = std::string (*)(const std::string &address);
/** getnameinfo(3), a name required. */
std::string systemResolver(const std::string &address);
/** The resolver that lookups use: the system's; the tests put a stand-in here, since no resolver on this
 *  machine can be made to answer slowly. Set before any lookup. */
inline Resolver resolver = systemResolver;

/** The address's host name, or the address itself when none is found within timeout milliseconds or
 *  AtOnce lookups are running already. */
std::string hostName(const char *address, int timeout);

/** Lookups running now (their threads included that outlived their wait). */
int running();

} // namespace corvan::NameLookup
