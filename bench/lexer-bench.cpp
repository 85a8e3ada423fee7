// Request heads parsed per second by the request lexer, over heads as browsers, agents, API clients
// and command-line tools send them. Each parse builds the request and its response in an arena that
// is emptied between requests, as a kept connection's is. Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "util/Arena.hpp"

using namespace vrel;

namespace {

const std::vector<std::string> &heads() {
    static const std::vector<std::string> all = {
        // A browser loading the dashboard with its session cookie.
        "GET /status/hosts?sort=name&order=asc&page=2 HTTP/1.1\r\n"
        "Host: monitor.example.com:8080\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
        "Accept-Language: en-GB,en;q=0.5\r\n"
        "Accept-Encoding: gzip, deflate, br\r\n"
        "Referer: http://monitor.example.com:8080/status/\r\n"
        "Connection: keep-alive\r\n"
        "Cookie: vsessionid=4f6c2b9e0d8a47c1b3e5f7a9c1d3e5f7; theme=dark\r\n"
        "Upgrade-Insecure-Requests: 1\r\n"
        "\r\n",
        // An agent posting its report.
        "POST /collector HTTP/1.1\r\n"
        "Host: monitor.example.com:8080\r\n"
        "Content-Type: text/xml\r\n"
        "Content-Length: 18342\r\n"
        "Authorization: Basic YWdlbnQ6c2VjcmV0LXBhc3N3b3Jk\r\n"
        "Connection: keep-alive\r\n"
        "Pragma: no-cache\r\n"
        "\r\n",
        // The JSON API from a script.
        "POST /api/2/events/list HTTP/1.1\r\n"
        "Host: 10.0.0.5:8080\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 42\r\n"
        "Cookie: vsessionid=4f6c2b9e0d8a47c1b3e5f7a9c1d3e5f7\r\n"
        "CSRFToken: 4f6c2b9e0d8a47c1b3e5f7a9c1d3e5f7\r\n"
        "Accept: application/json\r\n"
        "X-Requested-With: XMLHttpRequest\r\n"
        "\r\n",
        // curl fetching a static file.
        "GET /assets/css/main.css HTTP/1.1\r\n"
        "Host: monitor.example.com\r\n"
        "User-Agent: curl/7.88.1\r\n"
        "Accept: */*\r\n"
        "\r\n",
        // An old client behind a proxy.
        "GET /index.csp;vsessionid=4F6C2B9E0D8A47C1B3E5F7A9C1D3E5F7 HTTP/1.0\r\n"
        "X-Forwarded-Proto: https\r\n"
        "X-Forwarded-Port: 443\r\n"
        "X-Forwarded-For: 192.0.2.17\r\n"
        "\r\n",
    };
    return all;
}

void LexRequestHeads(benchmark::State &state) {
    const auto &all = heads();
    std::vector<std::string> buffers(all);
    Arena arena;
    size_t i = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const std::string &head = all[i];
        std::string &buffer = buffers[i];
        buffer.assign(head); // the lexer ends strings in place
        HttpLexerState lexer;
        lexer.request = HttpRequest::alloc(&arena);
        lexer.cursor = buffer.data();
        lexer.limit = buffer.data() + buffer.size();
        benchmark::DoNotOptimize(HttpLexer::parse(lexer));
        arena.free();
        bytes += (int64_t)head.size();
        i = (i + 1) % all.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
    state.counters["requests/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(LexRequestHeads);

} // namespace
