#pragma once
// Multi-row INSERTs: many rows of one table in one statement, so that PostgreSQL and MariaDB take a run
// of rows in one round trip instead of one each. The values stay bound parameters. A run is cut into
// statements of a few fixed sizes (full chunks, then the rest in powers of two), so that a connection
// sees a handful of statement texts, each prepared once and kept.
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace marlo {
class Connection;
class PreparedStatement;
} // namespace marlo

namespace corvan {

class MultiRowInsert {
public:
    /** head is the statement up to its values: "INSERT INTO t (a, b) VALUES "; columns the parameters of
     *  one row; maxRows the rows of one statement at most (columns * maxRows stays within every
     *  dialect's limit of parameters, 32766 on SQLite). */
    MultiRowInsert(marlo::Connection &con, const char *head, int columns, size_t maxRows);

    /** The head with rows groups of columns parameters each, "(?, ?), (?, ?)". */
    static std::string sql(const char *head, int columns, size_t rows);

    /** Binds one row: row number row of the run, its first parameter at first. */
    using Bind = std::function<void(marlo::PreparedStatement &p, size_t row, int first)>;
    /** Inserts rows rows, in their order, through as few statements as the sizes allow; raises the first
     *  statement's failure (the rows before it are inserted, so the caller runs it in a transaction). */
    void insert(size_t rows, const Bind &bind);

private:
    marlo::PreparedStatement &statement(size_t rows);

    marlo::Connection &con_;
    std::string head_;
    int columns_;
    size_t maxRows_;
    std::map<size_t, marlo::PreparedStatement *> statements_;
};

} // namespace corvan
