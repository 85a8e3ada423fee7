// corvan-admin: sets a user's password in the installation's database, for example when the
// administrator's password was lost. Its home is the parent of the directory that holds the program;
// it reads that home's server.xml through the container's bootstrap, opens the realm's database and
// refuses to run while the installation's server runs (the server keeps users in its cache).
//
//   corvan-admin [options] password <user>
#include <clocale>
#include <cstdio>
#include <getopt.h>
#include <memory>
#include <string>
#include <sodium.h>
#include <unistd.h>

#include "admin/Password.hpp"
#include "base/Error.hpp"
#include "container/Build.hpp"
#include "container/Container.hpp"
#include "corvan/CommandLine.hpp"
#include "corvan/Corvan.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "services/Services.hpp"
#include "ssl/Crypto.hpp"
#include "store/Realm.hpp"
#include "util/Str.hpp"

using namespace vrel;

namespace corvan::Admin {

namespace {

constexpr const char *Program = "corvan-admin";

const char *const HelpText[] = {
    "Options are as follows:",
    "  -v        Print version number",
    "  -h        Print this text",
    "Arguments are as follows:",
    "  password <user> Set password for user (Corvan must be stopped)",
};

void help() {
    printf("Usage: %s [options] {arguments}\n", Program);
    for (const char *line : HelpText)
        printf("%s\n", line);
}

/** Reads the options in the order given and the command: the user whose password is to be set. */
const char *handleArguments(Container &container, int argc, char **argv) {
    static const struct option longOptions[] = {
        {"conf", required_argument, nullptr, 'c'},    {"home", required_argument, nullptr, 'r'},
        {"pidfile", required_argument, nullptr, 'p'}, {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 1;
    for (int opt; (opt = getopt_long(argc, argv, "c:r:p:vh", longOptions, nullptr)) != -1;) {
        switch (opt) {
        case 'c': CommandLine::setControlFile(container, optarg); break;
        case 'r': CommandLine::setHome(container, optarg); break;
        case 'p': CommandLine::setPidFile(container, optarg); break;
        case 'v':
            printf("%s %s\n", Program, Corvan::Version);
            CommandLine::finish(0);
        case 'h':
            help();
            CommandLine::finish(0);
        default: CommandLine::badOption(Program, "crp", optopt, argv[optind - 1]);
        }
    }
    if (optind >= argc || !Str::isEqual(argv[optind], "password")) {
        help();
        CommandLine::finish(1);
    }
    if (optind + 1 >= argc) {
        Error::error("Error: Missing <user> argument\n");
        CommandLine::finish(1);
    }
    // Only root or the owner of the installation's program may change a password.
    if (geteuid() != 0 && (int)geteuid() != File::getUid(argv[0])) {
        Error::error("Error: Only the owner of the '%s' program is allowed to run this command\n", Program);
        CommandLine::finish(1);
    }
    return argv[optind + 1];
}

/** Wipes the password and its hash before their memory is given back. */
struct Secrets {
    char password[Password::MaxLength + 1] = {};
    std::string hash;
    ~Secrets() {
        sodium_memzero(password, sizeof password);
        if (!hash.empty())
            sodium_memzero(hash.data(), hash.size());
    }
};

int setPassword(const char *user) {
    Secrets secrets;
    if (!Password::dialogue(secrets.password))
        return 1;
    secrets.hash = Crypto::sodiumPassword(secrets.password);
    if (secrets.hash.empty()) {
        fprintf(stderr, "Error: Cannot update password -- %s\n", "the password could not be hashed");
        return 1;
    }
    return Password::update(*Connection_Pool, user, secrets.hash.c_str()) ? 0 : 1;
}

[[noreturn]] void run(int argc, char **argv, std::unique_ptr<Container> &container) {
    VREL_ASSERT(*argv);
    container = std::make_unique<Container>();
    CommandLine::setContainerHome(*container, argv[0]);
    const char *user = handleArguments(*container, argc, argv);
    container->setIsDaemon(false);
    Container::Build = container->bootstrap();
    Container::Realm = Container::Build->realm();
    Connection_Pool = Container::Realm->getDatabase();
    if (!Connection_Pool)
        THROW_PLAIN(AssertException, "Realm database not specified in server.xml");
    int status;
    if (int pid = container->isRunning()) {
        printf("Corvan is running with pid (%d)\nPlease stop Corvan first before updating user password\n", pid);
        status = 1;
    } else {
        status = setPassword(user);
    }
    // The database's connections are closed in order; the rest of the tree was never started, and
    // taking it down would announce a stop of the server to the user.
    Connection_Pool = nullptr;
    Container::Realm = nullptr;
    Realm::free();
    CommandLine::finish(status);
}

} // namespace

int main(int argc, char **argv) {
    setlocale(LC_ALL, "C");
    Container::Standalone = true;
    Container::Debug = 0;
    Container::Name = "corvan";
    Container::Version = Corvan::Version;
    // Owned out here: a refusal ends the process in the handler below without unwinding the container.
    std::unique_ptr<Container> container;
    try {
        run(argc, argv, container);
    } catch (const std::exception &e) {
        vrel::Exception::abort(e);
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        Container::AbortHandler("%s: %s\n", c.name, c.message);
    }
    return 1;
}

} // namespace corvan::Admin

int main(int argc, char **argv) { return corvan::Admin::main(argc, argv); }
