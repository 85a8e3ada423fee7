#pragma once
// corvan-admin installed into a test home's bin/ (as `make run` installs the programs), run as a user
// runs it: the password piped into it, or typed on a pseudo-terminal. The home is CorvanHome's, so the
// built server can start on it afterwards and take a Basic login with the new password. Needs
// CORVAN_ADMIN besides what CorvanHome needs.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/CorvanHome.hpp"

namespace corvan::test {

/** Text without the carriage returns that a terminal puts before each line feed. */
inline std::string withoutReturns(const std::string &text) { return replaced(text, "\r", ""); }

/** True when password verifies against the stored hash, checked by corvan-pwhash as the realm checks it. */
inline bool verifies(const TempDir &dir, const std::string &hash, const std::string &password) {
    return run(dir, {"sh", "-c", "printf '%s\\n%s' \"$1\" \"$2\" | \"$3\" --verify", "sh", hash, password, CORVAN_PWHASH}) == 0;
}

class AdminHome : public CorvanHome {
public:
    explicit AdminHome(const std::string &url = "") : CorvanHome(url) {
        mkdir(home.file("bin").c_str(), 0755);
        std::string out;
        int rc = run(home, {"install", "-m", "755", CORVAN_ADMIN, admin()}, &out);
        EXPECT_EQ(rc, 0) << out;
    }

    /** The installed tool. */
    std::string admin() const { return home.file("bin/corvan-admin"); }
    /** The installed tool's command line with the arguments. */
    std::vector<std::string> adminCommand(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {admin()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    /** The installed tool with standard input from /dev/null: its exit status, its output in *output. */
    int runAdmin(const std::vector<std::string> &args, std::string *output = nullptr) const {
        return run(home, adminCommand(args), output);
    }
    /** The installed tool with input written into its standard input through a pipe. */
    int piped(const std::string &input, const std::vector<std::string> &args, std::string *output = nullptr) const {
        std::vector<std::string> argv = {"sh", "-c", "input=$1; shift; printf %s \"$input\" | \"$@\"", "sh", input};
        for (const std::string &word : adminCommand(args))
            argv.push_back(word);
        return run(home, argv, output);
    }

    /** The stored password hash of a user of the home's SQLite database. */
    std::string sqliteHash(const std::string &user) const {
        std::string out;
        int rc = run(home, {"sqlite3", home.file("db/corvan.db"), "SELECT password FROM users WHERE uname='" + user + "';"}, &out);
        EXPECT_EQ(rc, 0) << out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
};

/** A program on a pseudo-terminal of its own: what it shows, and keys typed at it. */
class Terminal {
public:
    explicit Terminal(const std::vector<std::string> &argv) {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execv(args[0], args.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0) << "forkpty: " << strerror(errno);
    }
    ~Terminal() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    /** Waits until the screen shows text after where the last wait ended; false when it did not come. */
    bool waitFor(const std::string &text) {
        std::string shown = replaced(text, "\n", "\r\n");
        bool found = vrel::test::readUntil(master_, screen_, [&](const std::string &s) { return s.find(shown, seen_) != std::string::npos; });
        if (found)
            seen_ = screen_.find(shown, seen_) + shown.size();
        return found;
    }
    /** Keys as the terminal receives them from a keyboard. */
    void type(const std::string &keys) {
        for (size_t at = 0; at < keys.size();) {
            ssize_t n = write(master_, keys.data() + at, keys.size() - at);
            ASSERT_GT(n, 0) << strerror(errno);
            at += (size_t)n;
        }
    }
    /** Reads the screen to the program's end: its exit status. */
    int finish() {
        screen_ += vrel::test::readToEnd(master_);
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    /** Everything shown so far, without carriage returns. */
    std::string screen() const { return withoutReturns(screen_); }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
    size_t seen_ = 0;
};

// The dialogue's texts.
inline const char *const FirstPrompt = "Please enter the new password (maximum 128 characters): ";
inline const char *const SecondPrompt = "Enter the password again for confirmation: ";
inline const char *const Updated = "Password successfully updated!\n";

} // namespace corvan::test
