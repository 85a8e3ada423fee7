#include "admin/Password.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include "exceptions/Exception.hpp"
#include "interface/admin/UserServlet.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "store/SessionStore.hpp"
#include "util/Str.hpp"

namespace corvan::Password {

namespace {

// ---- The terminal: no echo and one character a read for the whole dialogue. Switching back to echo
// between characters would let the terminal echo what is typed ahead in clear.

struct termios Saved;
volatile sig_atomic_t Changed = 0;
constexpr int RestoringSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// A signal that ends the tool (Ctrl-C) must not leave the shell's terminal without echo.
void restoreAndRaise(int signum) {
    if (Changed)
        tcsetattr(STDIN_FILENO, TCSANOW, &Saved);
    signal(signum, SIG_DFL);
    raise(signum);
}

class NoEcho {
public:
    NoEcho() {
        if (tcgetattr(STDIN_FILENO, &Saved) != 0)
            return;
        struct termios raw = Saved;
        raw.c_lflag &= ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        struct sigaction action = {};
        action.sa_handler = restoreAndRaise;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(RestoringSignals); i++)
            sigaction(RestoringSignals[i], &action, &previous_[i]);
        Changed = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    ~NoEcho() {
        if (!Changed)
            return;
        tcsetattr(STDIN_FILENO, TCSADRAIN, &Saved);
        Changed = 0;
        for (size_t i = 0; i < std::size(RestoringSignals); i++)
            sigaction(RestoringSignals[i], &previous_[i], nullptr);
    }
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;
    /** The terminal's end-of-file character (Ctrl-D), which ends the input here as it does in a line. */
    static unsigned char endOfFile() noexcept { return Saved.c_cc[VEOF]; }

private:
    struct sigaction previous_[std::size(RestoringSignals)] = {};
};

enum Entry { Entered, Refused, EndOfInput };

void say(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
}

// Written after what stdout holds, so that a terminal shows both in order.
void complain(const char *text) {
    fflush(stdout);
    fputs(text, stderr);
}

bool readByte(unsigned char &c) {
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

/** One entry on the terminal: a star per character, backspace and delete erase, line feed ends it. */
Entry typed(char (&entry)[MaxLength + 1]) {
    int length = 0;
    unsigned char c;
    for (;;) {
        if (!readByte(c) || (c == NoEcho::endOfFile() && c != 0)) {
            entry[0] = 0;
            say("\n");
            return EndOfInput;
        }
        if (c == 8 || c == 127) {
            if (length > 0) {
                length--;
                say("\b \b");
            }
            continue;
        }
        if (c == '\n')
            break;
        entry[length++] = (char)c;
        say("*");
        if (length == MaxLength)
            break;
    }
    entry[length] = 0;
    say("\n");
    if (length == 0) {
        complain("Error: An empty password is not allowed\n");
        return Refused;
    }
    return Entered;
}

/** Whether the server would take the password as a new one; when not, says why. */
bool acceptable(const char *password) {
    try {
        CheckNewPassword(password);
        return true;
    } catch (const vrel::Exception &e) {
        // The server's text names the form field, which a dialogue has not.
        constexpr const char *Field = "password: ";
        const char *text = e.message();
        if (strncmp(text, Field, strlen(Field)) == 0)
            text += strlen(Field);
        fflush(stdout);
        fprintf(stderr, "Error: %s\n", text);
        return false;
    }
}

bool typedTwice(char (&password)[MaxLength + 1]) {
    NoEcho noEcho;
    char confirmation[MaxLength + 1] = {};
    bool read = false;
    for (;;) {
        printf("Please enter the new password (maximum %d characters): ", MaxLength);
        fflush(stdout);
        Entry first = typed(password);
        if (first == EndOfInput)
            break;
        if (first == Refused || !acceptable(password))
            continue;
        say("Enter the password again for confirmation: ");
        Entry second = typed(confirmation);
        if (second == EndOfInput)
            break;
        if (second == Refused)
            continue;
        if (strncmp(password, confirmation, MaxLength) == 0) {
            read = true;
            break;
        }
        complain("Error: Passwords do not match\n");
    }
    sodium_memzero(confirmation, sizeof confirmation);
    if (!read)
        complain("Error: End of input -- the password was not changed\n");
    return read;
}

/** The first line of standard input, without its line feed. */
bool piped(char (&password)[MaxLength + 1]) {
    int length = 0;
    unsigned char c;
    bool ended = false;
    while (readByte(c)) {
        if (c == '\n') {
            ended = true;
            break;
        }
        if (c == 0) {
            complain("Error: The password contains a NUL character\n");
            return false;
        }
        if (length == MaxLength) {
            complain("Error: The password is longer than 128 characters\n");
            return false;
        }
        password[length++] = (char)c;
    }
    password[length] = 0;
    if (length == 0) {
        complain(ended ? "Error: An empty password is not allowed\n" : "Error: No password on standard input\n");
        return false;
    }
    return acceptable(password);
}

} // namespace

bool dialogue(char (&password)[MaxLength + 1]) {
    bool read = isatty(STDIN_FILENO) ? typedTwice(password) : piped(password);
    if (!read)
        sodium_memzero(password, sizeof password);
    return read;
}

bool update(marlo::ConnectionPool &pool, const char *user, const char *hash) {
    marlo::Connection connection;
    try {
        connection = pool.getConnection();
    } catch (const std::exception &) {
        // the pool has reported why; the tool says what it could not do
    }
    if (!connection) {
        complain("Cannot update password -- database connection not available");
        return false;
    }
    try {
        // Only the row named exactly so: the database may also find "admin " or "ADMIN" for admin.
        marlo::PreparedStatement &select = connection.prepareStatement("SELECT id, uname FROM users WHERE uname=?;");
        select.setString(1, user);
        marlo::ResultSet &rows = select.executeQuery();
        long long id = -1;
        while (id < 0 && rows.next())
            if (vrel::Str::isByteEqual(rows.getString(2), user))
                id = rows.getLLong(1);
        if (id < 0) {
            char shown[32];
            vrel::Str::copy(shown, user, 31);
            THROW(vrel::AssertException, "the user '%s' does not exist", vrel::Str::trunc(shown, 20));
        }
        connection.transaction([&] {
            marlo::PreparedStatement &change = connection.prepareStatement("UPDATE users SET password=? WHERE id=?;");
            change.setString(1, hash);
            change.setLLong(2, id);
            change.execute();
            // The sessions that the server saved would bring the user back in by the old password.
            vrel::SessionStore::removeUser(connection, user);
        });
        say("Password successfully updated!\n");
        return true;
    } catch (const vrel::Exception &e) {
        fflush(stdout);
        fprintf(stderr, "Error: Cannot update password -- %s\n", e.message());
    } catch (const std::exception &e) {
        fflush(stdout);
        fprintf(stderr, "Error: Cannot update password -- %s\n", e.what());
    }
    return false;
}

} // namespace corvan::Password
