/*
 * Base of the driver statements. Each setter stores a value by 1-based index into parameters_,
 * typed as null, text, integer, real or binary, and the values stay until overwritten. execute and
 * executeQuery first run the connection's checkUsable, then hand over to the driver's run or
 * runQuery, which read parameters_.
 */
#include "marlo/PreparedStatement.hpp"

#include "ConnectionBase.hpp"
#include "exceptions/Exception.hpp"

namespace marlo {

PreparedStatement::PreparedStatement(detail::ConnectionBase &connection, int parameterCount)
    : connection_(connection), parameters_((size_t)parameterCount) {}

PreparedStatement::~PreparedStatement() = default;

// For a statement with 3 parameters, indexes 1..3 map to slots 0..2, and index 4 fails through the
// connection.
PreparedStatement::Parameter &PreparedStatement::parameter(int parameterIndex) {
    if (parameterIndex < 1 || (size_t)parameterIndex > parameters_.size())
        MARLO_FAIL(connection_, "Parameter index %d is out of range [1..%zu]", parameterIndex, parameters_.size());
    return parameters_[(size_t)parameterIndex - 1];
}

// A null pointer binds SQL NULL. The text is copied up to its NUL, so the caller's buffer need not
// outlive the call.
void PreparedStatement::setString(int parameterIndex, const char *x) {
    Parameter &p = parameter(parameterIndex);
    if (!x) {
        p.kind = Parameter::Null;
        return;
    }
    p.kind = Parameter::Text;
    p.bytes.assign(x);
}

// Stored as a long long, since there is no separate int kind.
void PreparedStatement::setInt(int parameterIndex, int x) {
    setLLong(parameterIndex, x);
}

void PreparedStatement::setLLong(int parameterIndex, long long x) {
    Parameter &p = parameter(parameterIndex);
    p.kind = Parameter::Integer;
    p.integer = x;
}

void PreparedStatement::setDouble(int parameterIndex, double x) {
    Parameter &p = parameter(parameterIndex);
    p.kind = Parameter::Real;
    p.real = x;
}

// A null pointer binds NULL whatever size is. Otherwise exactly size bytes are copied, embedded
// NULs included.
void PreparedStatement::setBlob(int parameterIndex, const void *x, int size) {
    VREL_ASSERT(size >= 0);
    Parameter &p = parameter(parameterIndex);
    if (!x) {
        p.kind = Parameter::Null;
        return;
    }
    p.kind = Parameter::Binary;
    p.bytes.assign((const char *)x, (size_t)size);
}

void PreparedStatement::execute() {
    connection_.checkUsable();
    run();
}

ResultSet &PreparedStatement::executeQuery() {
    connection_.checkUsable();
    return runQuery();
}

} // namespace marlo
