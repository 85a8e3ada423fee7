/*
 * Names a new host after its address without letting a slow resolver hold up a report. hostName
 * takes a place in a process-wide Gate capped at AtOnce, then moves that place into a detached
 * thread that calls the settable resolver and posts its answer in a Lookup record shared with the
 * waiting caller. The caller waits at most the timeout and falls back to the address. running
 * reports how many places are taken, including those of threads still resolving after their caller
 * gave up.
 */
#include "collector/NameLookup.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

#include "base/Error.hpp"
#include "thread/Gate.hpp"

namespace corvan::NameLookup {

namespace {

/** Never destroyed: a lookup thread that outlived its wait may still leave it as the process ends. */
vrel::Gate &gate() {
    static vrel::Gate *const Lookups = new vrel::Gate(AtOnce, 0, 0);
    return *Lookups;
}

// Shared by the waiting caller and the lookup thread; whichever lets go last frees it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string name;
};

} // namespace

std::string systemResolver(const std::string &address) {
    sockaddr_storage ss{};
    socklen_t length = 0;
    // The storage is zeroed, so a failed parse leaves length 0. For example, "::1" fails as IPv4
    // and is then taken as IPv6.
    if (inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in &>(ss).sin_addr) == 1) {
        ss.ss_family = AF_INET;
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6 &>(ss).sin6_addr) == 1) {
        ss.ss_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    }
    char host[NI_MAXHOST] = "";
    // An unparsable address is never looked up. NI_NAMEREQD makes getnameinfo fail rather than
    // return the numeric form, so an address without a name gives "".
    if (!length || getnameinfo(reinterpret_cast<sockaddr *>(&ss), length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return "";
    return host;
}

std::string hostName(const char *address, int timeout) {
    std::string addr = address ? address : "";
    // The place is held by the thread until its resolver returns, also after the wait below gave up.
    auto pass = std::make_unique<vrel::Gate::Pass>(gate());
    // A pass that tests false means all AtOnce places are taken, so the address is used as the
    // name.
    if (!*pass)
        return addr;
    // Held through a shared_ptr because the thread may still write here after hostName has
    // returned on a timeout.
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, addr, pass = std::move(pass)] {
            std::string name;
            try {
                name = resolver(addr);
            } catch (const std::exception &e) {
                vrel::Error::error("Collector: the name lookup of %s failed -- %s\n", addr.c_str(), e.what());
            }
            std::lock_guard<std::mutex> guard(lookup->mutex);
            lookup->name = std::move(name);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error &e) {
        // The lambda, and with it the pass, is destroyed when no thread starts, so the place is
        // given back.
        vrel::Error::error("Collector: no thread for the name lookup of %s -- %s\n", addr.c_str(), e.what());
        return addr;
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // The predicate covers spurious wakeups and a notify that came before this wait began.
    lookup->done.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return lookup->finished; });
    // A finished lookup with an empty name (no name, or a resolver that threw) also falls back to
    // the address.
    return lookup->finished && !lookup->name.empty() ? lookup->name : addr;
}

int running() { return gate().inside(); }

} // namespace corvan::NameLookup
