#pragma once
// The admin tool's password dialogue and the update of table users. The new password is typed twice on
// the terminal without echo (stars stand for the characters), or given as one line on standard input
// when that is not a terminal; it never comes from the command line. corvan-admin hashes it and stores
// the hash with update.

namespace marlo {
class ConnectionPool;
}

namespace corvan::Password {

/** The longest password the dialogue takes. */
inline constexpr int MaxLength = 128;

/**
 * Reads the new password into password (NUL-terminated). On a terminal the dialogue asks again after an
 * empty entry, one that the server's users administration would refuse (shorter than 8 characters) or
 * a confirmation that differs; it gives up only at the end of input. Otherwise one line of standard
 * input is the password. False, with the reason on standard error, when no acceptable password was read.
 */
bool dialogue(char (&password)[MaxLength + 1]);

/**
 * Sets the stored password of the user to hash, when the user exists. True once stored; otherwise the
 * reason is on standard error and nothing was written.
 */
bool update(marlo::ConnectionPool &pool, const char *user, const char *hash);

} // namespace corvan::Password
