#pragma once
// Columns that the schema gained while its version stayed the same: a database made before one came
// lacks it, and the server adds it when it starts, with the schema's own definition, and gives the rows
// already there the value they need (the ids of an action's options, in the order they were read before).
namespace marlo {
class ConnectionPool;
}

namespace corvan::Columns {

/** Adds each such column the database lacks and fills the rows that still hold its default, also those
 *  that a start cut short left. Called after Sequence::init, whose ids the rows take. A column that
 *  another server starting on the same database added meanwhile is taken as it is. A failure raises:
 *  the server's statements name the column. */
void addMissing(marlo::ConnectionPool &pool);

} // namespace corvan::Columns
