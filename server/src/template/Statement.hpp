#pragma once
// SQL of the interface's report servlets: a statement text put together from fixed fragments chosen in
// code, with every value of a request bound to its '?' in order, and the user's host filter as a
// condition. The text never carries a value from outside.
#include <string>
#include <vector>

namespace marlo {
class Connection;
class PreparedStatement;
} // namespace marlo

namespace corvan {

struct Statement {
    std::string text;
    /** A value and whether it is a number (else text). */
    struct Value {
        bool number;
        long long n;
        std::string s;
    };
    std::vector<Value> values;

    void bind(long long n) { values.push_back({true, n, {}}); }
    void bind(const char *s) { values.push_back({false, 0, s ? s : ""}); }

    /** The SQL prepared on db with the values bound in order. */
    marlo::PreparedStatement &prepare(marlo::Connection &db, const std::string &sql) const;

    /** " AND" and the user's host filter (AccessManager::getHostFilterForSql, permission View) on column
     *  when the user may not see every host; "" otherwise. The access manager writes only the ids it
     *  holds itself; column is the caller's fixed text. */
    static std::string hostFilter(long long userid, const char *column);
};

} // namespace corvan
