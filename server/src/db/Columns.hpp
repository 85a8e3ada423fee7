#pragma once
// Columns that the schema gained while its version stayed the same: a database made before one came
// lacks it, and the server adds it when it starts, with the schema's own definition.
namespace marlo {
class ConnectionPool;
}

namespace corvan::Columns {

/** Adds each such column the database lacks. A failure raises: the server's statements name the column. */
void addMissing(marlo::ConnectionPool &pool);

} // namespace corvan::Columns
