#pragma once
// Indexes that the schema gained while its version stayed the same: a database made before one came
// lacks it, and the server adds it when it starts (once; on a large table that takes a while).
namespace marlo {
class ConnectionPool;
}

namespace corvan::Indexes {

/** Adds each such index the database lacks and drops the index it replaces. A failure is logged and
 *  the server runs on without that index: its queries are slower, not wrong. */
void addMissing(marlo::ConnectionPool &pool);

} // namespace corvan::Indexes
