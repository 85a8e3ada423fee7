#pragma once
// A statement with '?' parameters whose values are bound natively by the database client, never
// spliced into the SQL. Made by Connection::prepareStatement and owned by the connection.
#include <string>
#include <vector>

namespace marlo {

class ResultSet;

namespace detail {
class ConnectionBase;
}

class PreparedStatement {
public:
    PreparedStatement(const PreparedStatement &) = delete;
    PreparedStatement &operator=(const PreparedStatement &) = delete;
    virtual ~PreparedStatement();

    // Parameters are numbered from 1; a value stays bound for later executions until it is set again.
    // A parameter never set is SQL NULL. The values are copied.
    /** A null text stores SQL NULL. */
    void setString(int parameterIndex, const char *x);
    void setInt(int parameterIndex, int x);
    void setLLong(int parameterIndex, long long x);
    void setDouble(int parameterIndex, double x);
    /** The bytes are stored exactly; a null pointer stores SQL NULL, a non-null one with size 0 an empty value. */
    void setBlob(int parameterIndex, const void *x, int size);

    void execute();
    /** The statement's result set: the same object for each execution, holding the latest rows. */
    ResultSet &executeQuery();

protected:
    struct Parameter {
        enum Kind { Null, Text, Integer, Real, Binary } kind = Null;
        std::string bytes; // Text and Binary
        long long integer = 0;
        double real = 0;
    };

    PreparedStatement(detail::ConnectionBase &connection, int parameterCount);

    virtual void run() = 0;
    virtual ResultSet &runQuery() = 0;

    detail::ConnectionBase &connection_;
    std::vector<Parameter> parameters_;

private:
    Parameter &parameter(int parameterIndex);
};

} // namespace marlo
