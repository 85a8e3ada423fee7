/*
 * Holds the driver-independent part of result sets. Each getter checks the 1-based column index
 * and that a current row exists, then calls the driver's hooks with a 0-based index. NULL reads as
 * nullptr, 0 or 0.0. The default valueLLong and valueDouble parse the text form, and drivers
 * holding binary values override them. next must return true before any getter is used.
 */
#include "marlo/ResultSet.hpp"

#include <climits>
#include <strings.h>

#include "ConnectionBase.hpp"
#include "exceptions/Exception.hpp"

namespace marlo {

ResultSet::~ResultSet() = default;

bool ResultSet::next() {
    // Remembers whether fetch gave a row, so getters after the last row fail instead of reading
    // stale data.
    onRow_ = fetch();
    return onRow_;
}

int ResultSet::checkColumn(int columnIndex) {
    int count = columnCount();
    // The range is checked before the row, so a bad index is reported even without a current row.
    if (columnIndex < 1 || columnIndex > count)
        MARLO_FAIL(connection_, "Column index %d is out of range [1..%d]", columnIndex, count);
    if (!onRow_)
        MARLO_FAIL(connection_, "The result set has no current row");
    return columnIndex - 1;
}

// Compares case-insensitively and returns the first match as a 1-based index. Columns whose driver
// name is null are skipped.
int ResultSet::findColumn(const char *name) {
    VREL_ASSERT(name);
    int count = columnCount();
    for (int i = 0; i < count; i++) {
        const char *candidate = columnName(i);
        if (candidate && strcasecmp(candidate, name) == 0)
            return i + 1;
    }
    MARLO_FAIL(connection_, "Invalid column name '%s'", name);
}

bool ResultSet::isnull(int columnIndex) {
    return valueIsNull(checkColumn(columnIndex));
}

const char *ResultSet::getString(int columnIndex) {
    int i = checkColumn(columnIndex);
    return valueIsNull(i) ? nullptr : valueText(i);
}

long long ResultSet::getLLong(int columnIndex) {
    int i = checkColumn(columnIndex);
    // NULL reads as 0, indistinguishable from a stored 0 without isnull.
    return valueIsNull(i) ? 0 : valueLLong(i);
}

int ResultSet::getInt(int columnIndex) {
    long long value = getLLong(columnIndex);
    // Range-checks the 64-bit value, so 3000000000, for example, fails instead of wrapping.
    if (value < INT_MIN || value > INT_MAX)
        MARLO_FAIL(connection_, "Value %lld of column %d does not fit an int", value, columnIndex);
    return (int)value;
}

double ResultSet::getDouble(int columnIndex) {
    int i = checkColumn(columnIndex);
    return valueIsNull(i) ? 0.0 : valueDouble(i);
}

const void *ResultSet::getBlob(int columnIndex, int *size) {
    VREL_ASSERT(size);
    int i = checkColumn(columnIndex);
    *size = 0;
    if (valueIsNull(i))
        return nullptr;
    size_t n = 0;
    const void *bytes = valueBlob(i, &n);
    // Blobs longer than INT_MAX fail because the size is reported as an int.
    if (n > INT_MAX)
        MARLO_FAIL(connection_, "Value of column %d is too large (%zu bytes)", columnIndex, n);
    *size = (int)n;
    return bytes;
}

const char *ResultSet::getStringByName(const char *columnName) {
    return getString(findColumn(columnName));
}

int ResultSet::getIntByName(const char *columnName) {
    return getInt(findColumn(columnName));
}

const void *ResultSet::getBlobByName(const char *columnName, int *size) {
    return getBlob(findColumn(columnName), size);
}

long long ResultSet::valueLLong(int index) {
    const char *text = valueText(index);
    long long value;
    if (!detail::parseLLong(text, value))
        MARLO_FAIL(connection_, "Value '%.64s' of column %d is not an integer", text ? text : "", index + 1);
    return value;
}

double ResultSet::valueDouble(int index) {
    const char *text = valueText(index);
    double value;
    if (!detail::parseDouble(text, value))
        MARLO_FAIL(connection_, "Value '%.64s' of column %d is not a number", text ? text : "", index + 1);
    return value;
}

} // namespace marlo
