/*
 * Implements MultiRowInsert: insert cuts a run into full chunks of maxRows, then the largest power
 * of two left, and statement prepares each row count's text once on the connection and caches it
 * by that count.
 */
#include "db/MultiRow.hpp"

#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"

namespace corvan {

MultiRowInsert::MultiRowInsert(marlo::Connection &con, const char *head, int columns, size_t maxRows)
    : con_(con), head_(head), columns_(columns), maxRows_(maxRows) {
    VREL_ASSERT(columns > 0 && maxRows > 0);
}

std::string MultiRowInsert::sql(const char *head, int columns, size_t rows) {
    std::string row = "(";
    for (int c = 0; c < columns; c++)
        row += c ? ", ?" : "?";
    row += ")";
    std::string text = head;
    text.reserve(text.size() + rows * (row.size() + 2) + 1);
    for (size_t n = 0; n < rows; n++) {
        if (n)
            text += ", ";
        text += row;
    }
    text += ";";
    return text;
}

// The pointers stay valid only as long as the connection keeps its prepared statements.
marlo::PreparedStatement &MultiRowInsert::statement(size_t rows) {
    auto found = statements_.find(rows);
    if (found != statements_.end())
        return *found->second;
    marlo::PreparedStatement &p = con_.prepareStatement(sql(head_.c_str(), columns_, rows).c_str());
    statements_[rows] = &p;
    return p;
}

void MultiRowInsert::insert(size_t rows, const Bind &bind) {
    size_t done = 0;
    while (done < rows) {
        size_t left = rows - done, n = maxRows_;
        // With maxRows 100 and 237 rows: 100, 100, then 37 left gives 32, then 4, then 1.
        if (left < maxRows_) // the largest power of two that fits
            for (n = 1; n * 2 <= left; n *= 2) {
            }
        marlo::PreparedStatement &p = statement(n);
        for (size_t r = 0; r < n; r++)
            bind(p, done + r, 1 + static_cast<int>(r) * columns_);
        p.execute();
        done += n;
    }
}

} // namespace corvan
