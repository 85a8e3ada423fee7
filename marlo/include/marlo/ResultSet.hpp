#pragma once
// The rows of a query, read one at a time. Made by Connection::executeQuery and
// PreparedStatement::executeQuery and owned by the connection; callers never free one.
#include <cstddef>

namespace marlo {

namespace detail {
class ConnectionBase;
}

class ResultSet {
public:
    ResultSet(const ResultSet &) = delete;
    ResultSet &operator=(const ResultSet &) = delete;
    virtual ~ResultSet();

    /** Moves to the next row; false after the last one. Values read from a row stay valid until the next call. */
    bool next();

    /** Columns are numbered from 1. */
    bool isnull(int columnIndex);
    /** The value as text, null for SQL NULL. */
    const char *getString(int columnIndex);
    /** SQL NULL reads as 0; a value that is not a number or does not fit raises SQLException. */
    int getInt(int columnIndex);
    long long getLLong(int columnIndex);
    double getDouble(int columnIndex);
    /** The bytes of the value and their count; null and 0 for SQL NULL. */
    const void *getBlob(int columnIndex, int *size);

    /** The same by column name, compared without regard to case; an unknown name raises SQLException. */
    const char *getStringByName(const char *columnName);
    int getIntByName(const char *columnName);
    const void *getBlobByName(const char *columnName, int *size);

protected:
    explicit ResultSet(detail::ConnectionBase &connection) noexcept : connection_(connection) {}

    /** A new result replaces this one's rows: the next call to next() reads its first row. */
    void restart() noexcept { onRow_ = false; }

    // The driver's part; column indexes are 0-based and checked before these are called.
    virtual int columnCount() = 0;
    virtual const char *columnName(int index) = 0;
    virtual bool fetch() = 0;
    virtual bool valueIsNull(int index) = 0;
    virtual const char *valueText(int index) = 0;
    virtual const void *valueBlob(int index, size_t *size) = 0;
    /** The defaults parse the text; drivers with native numbers override them. */
    virtual long long valueLLong(int index);
    virtual double valueDouble(int index);

    detail::ConnectionBase &connection_;

private:
    int checkColumn(int columnIndex);
    int findColumn(const char *name);

    bool onRow_ = false;
};

} // namespace marlo
