#pragma once
// A database URL in its parts. The one reader of database URLs: the pool and its drivers take their
// connection parameters from it, and the server's <Realm> element checks and resolves its URL with it.
//   sqlite://<file>                                     "sqlite:///var/db/x.db" is absolute
//   mysql|postgresql://user:password@host:port/database
// Query options: user, password, unix-socket (a socket file for mysql, a socket folder for
// postgresql) and connect-timeout (seconds, 1 to 3600). User, password, path and option values are
// percent-decoded, and '+' is a blank in them, as in the runtime's URLs.
#include <string>
#include <string_view>

namespace marlo {

struct DatabaseURL {
    std::string protocol; // lower case
    std::string user;
    /** A secret: never for messages or logs. */
    std::string password;
    /** Without the brackets of an IPv6 address. */
    std::string host;
    int port = 0; // 0: the client library's default
    /** The path as written: the file for sqlite; without its leading '/', the database name for the servers. */
    std::string path;
    /** The options as written, without the '?' and any fragment; they may hold the password. */
    std::string query;
    std::string unixSocket;
    int connectTimeout = 10; // seconds

    /** Raises SQLException for a text that does not parse; its messages never show the password. */
    static DatabaseURL parse(const std::string &text);
    /** The text with its user's password and its query (which may hold one) left out: for messages
     *  about a URL that may not parse, so it errs on the side of leaving out too much. */
    static std::string withoutPassword(const std::string &text);
    /** The text with every byte that parse() would not read back as itself ('%', '+', '?', '#', blanks
     *  and control bytes) written "%XX": for putting a file name into a sqlite URL. */
    static std::string escape(std::string_view text);
    /** The database name on a server. */
    std::string database() const;
    /** The URL without its password and options, for messages and logs. */
    std::string toSafeString() const;
};

} // namespace marlo
