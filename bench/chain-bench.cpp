// Response output throughput: bodies of 1 KiB and 1 MiB written through an output stream (buffer chain,
// chunk framing, gathered writes to a loopback socket drained by a reader), plain and gzip at level 6,
// beside the external `gzip -6` compressing the same bytes to /dev/null. Prints MB/s; asserts nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "io/Descriptor.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"
#include "net/Net.hpp"
#include "net/ServerSocket.hpp"
#include "net/Socket.hpp"

extern char **environ;

namespace {

// Text that compresses like a page of numbers and words.
const std::string &body(int64_t size) {
    static std::string small, large;
    std::string &text = size <= 1024 ? small : large;
    if (text.empty()) {
        for (unsigned i = 0; text.size() < (size_t)size; i++)
            text += std::to_string(i * 2654435761u % 100000) + (i % 7 ? " status ok;" : "\n");
        text.resize((size_t)size);
    }
    return text;
}

// A loopback connection whose client side is read and thrown away by a thread.
class Sink {
public:
    Sink() {
        client_ = std::make_unique<vrel::Socket>("127.0.0.1", vrel::Net::getLocalPort(listener_.getSocket()), false);
        vrel::Descriptor::canRead(listener_.getSocket(), 5000);
        server_ = listener_.accept();
        reader_ = std::thread([this] {
            char buffer[65536];
            while (vrel::Descriptor::read(client_->getSocket(), buffer, sizeof buffer, 100) >= 0 && !stop_)
                ;
        });
    }
    ~Sink() {
        stop_ = true;
        reader_.join();
    }
    int descriptor() const { return server_->getSocket(); }

private:
    vrel::ServerSocket listener_{0, "127.0.0.1", 4};
    std::unique_ptr<vrel::Socket> client_;
    std::unique_ptr<vrel::InetAddress> server_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

void setThroughput(benchmark::State &state, size_t bytes) {
    state.counters["MB/s"] = benchmark::Counter((double)bytes * (double)state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// One response per iteration: the body in 4 KiB writes, an 8 KiB buffer, chunked, as the HTTP response sends it.
void chainWritev(benchmark::State &state, bool gzip) {
    const std::string &text = body(state.range(0));
    Sink sink;
    for (auto _ : state) {
        vrel::OutputStream out(sink.descriptor());
        out.setBufferSize(8192);
        out.setChunked(true);
        if (gzip)
            out.startCompress(6);
        for (size_t at = 0; at < text.size(); at += 4096)
            out.write(text.data() + at, std::min<size_t>(4096, text.size() - at));
        out.end();
        out.endChunked();
        while (out.flush() > 0)
            ;
        benchmark::DoNotOptimize(out.getBytesWritten());
    }
    setThroughput(state, text.size());
}

// The external program, timed from start to exit, compressing the same bytes from a file.
void externalGzip(benchmark::State &state) {
    const std::string &text = body(state.range(0));
    char path[] = "/tmp/chain-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    close(fd);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char *argv[] = {(char *)"gzip", (char *)"-6", (char *)"-c", path, nullptr};
        pid_t pid;
        int rc = posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("gzip failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    unlink(path);
    setThroughput(state, text.size());
}

} // namespace

BENCHMARK_CAPTURE(chainWritev, plain, false)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(chainWritev, gzip6, true)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(externalGzip)->Arg(1024)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);
