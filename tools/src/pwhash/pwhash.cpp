// corvan-pwhash: turns a password read on standard input into the stored form that the realm
// verifies (a libsodium password-hash string), for scripts/create-db.sh. The password never appears
// on a command line, and only the hash is printed.
//
//   corvan-pwhash            password on stdin -> hash on stdout
//   corvan-pwhash --verify   stored hash on the first line of stdin, password after it ->
//                            exit 0 when the password verifies, 1 when not
//
// One trailing newline of the password is dropped, so `printf '%s\n' "$pw" |` works as well as
// `printf '%s' "$pw" |`. Exit status 2 means bad input or a library failure.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <sodium.h>

#include "ssl/Crypto.hpp"

namespace {

// Far above any password a form lets in; it only stops a runaway input.
constexpr size_t InputMax = 4096;

/** Everything on standard input, or false when it is longer than InputMax. */
bool readInput(std::string &input) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        input.append(buffer, n);
        if (input.size() > InputMax)
            return false;
    }
    return !ferror(stdin);
}

/** Wipes the password's bytes before the memory goes back to the allocator. */
struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty())
            sodium_memzero(text.data(), text.size());
    }
};

int fail(const char *message) {
    fprintf(stderr, "corvan-pwhash: %s\n", message);
    return 2;
}

int run(bool verify) {
    Wiped input;
    if (!readInput(input.text))
        return fail("cannot read the password from standard input (at most 4096 bytes)");
    std::string stored;
    size_t start = 0;
    if (verify) {
        size_t end = input.text.find('\n');
        if (end == std::string::npos)
            return fail("expected the stored hash on the first line, then the password");
        stored = input.text.substr(0, end);
        start = end + 1;
    }
    Wiped password{input.text.substr(start)};
    if (!password.text.empty() && password.text.back() == '\n')
        password.text.pop_back();
    if (password.text.empty())
        return fail("the password is empty");
    if (password.text.find('\0') != std::string::npos)
        return fail("the password contains a NUL byte");
    if (verify)
        return vrel::Crypto::sodiumAuth(password.text.c_str(), stored.c_str()) ? 0 : 1;
    std::string hash = vrel::Crypto::sodiumPassword(password.text.c_str());
    if (hash.empty())
        return fail("password hashing failed");
    printf("%s\n", hash.c_str());
    return fflush(stdout) == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    bool verify = argc == 2 && strcmp(argv[1], "--verify") == 0;
    if (argc > 2 || (argc == 2 && !verify)) {
        fprintf(stderr, "Usage: corvan-pwhash [--verify] < input\n");
        return 2;
    }
    try {
        return run(verify);
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
