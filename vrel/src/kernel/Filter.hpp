#pragma once
// A named step that every request of a context passes before its servlet: it answers the request
// itself, or continues it with FilterChain::doFilter. Contexts own their filters; "Auth" comes first,
// then those the program adds.
#include <functional>
#include <string>

namespace vrel {

class FilterChain;
class HttpRequest;
class HttpResponse;

class Filter {
public:
    /** A plain function, or one that carries what the filter was made with. */
    using Function = std::function<void(HttpRequest *request, HttpResponse *response, FilterChain *chain)>;

    /** Both must be given. */
    Filter(const char *name, Function doFilter);
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    const char *getName() const noexcept { return name_.c_str(); }
    void doFilter(HttpRequest *request, HttpResponse *response, FilterChain *chain);

private:
    std::string name_;
    Function doFilter_;
};

} // namespace vrel
