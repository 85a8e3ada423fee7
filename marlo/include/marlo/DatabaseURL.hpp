#pragma once
// The parts of a database URL that the drivers need. A small parser of our own until the runtime has
// its URL module; the pool keeps the text the caller gave.
#include <string>

namespace marlo::detail {

struct DatabaseURL {
    std::string protocol; // lower case
    std::string user;
    std::string password;
    std::string host;
    int port = 0; // 0: the client library's default
    /** The path as written: the file for sqlite; without its leading '/', the database name for the servers. */
    std::string path;
    std::string unixSocket;
    int connectTimeout = 10; // seconds

    /** Raises SQLException for a text that does not parse; its messages never show the password. */
    static DatabaseURL parse(const std::string &text);
    /** The text with its user's password and its query (which may hold one) left out: for messages
     *  about a URL that may not parse. */
    static std::string withoutPassword(const std::string &text);
    /** The database name on a server. */
    std::string database() const;
    /** The URL without its password, for messages and logs. */
    std::string toSafeString() const;
};

} // namespace marlo::detail
