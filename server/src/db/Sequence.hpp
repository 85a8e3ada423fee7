#pragma once
// The one id sequence of the server: every row it creates in its main tables (hosts, host groups,
// services, service groups, statistics, names, events, messages, message formats, users, roles, role
// rows, rules, rule rows, action rows, mail servers, XMPP servers, alert services) takes its id from
// here, never from the database, so an object has its id before its row exists.
//
// Ids are never handed out twice, also across a restart after the newest rows were deleted: the
// settings row keeps a high-water mark ("sequencemark") that is raised in batches before any id
// beyond it goes out, and the sequence starts above both the largest id and the mark. The raise runs
// ahead of need on a thread of the module's own, so a caller inside a write transaction rarely waits.
namespace marlo {
class ConnectionPool;
}

namespace corvan::Sequence {

/** Ids reserved by the first raise of the high-water mark and by later ones while ids are asked for
 *  slowly; under a burst a raise reserves more (doubling, up to about four million). A fleet's first
 *  reports take about three hundred ids a host (its services and statistics) at once: a reserve that
 *  ran out would have every new agent's report wait for the mark's write, behind the database's other
 *  writers. A restart skips what was reserved and not used, a small part of the ids. */
inline constexpr long long Batch = 1 << 16;

/** Sets the sequence from the database, above the largest id of the tables and the mark, and stores
 *  the first batch's mark. Called once by start-up before any thread that asks for ids exists; the
 *  pool serves later raises of the mark. */
void init(marlo::ConnectionPool &pool);

/** The next id, from any thread without a lock (but for the rare raise of the mark). The first id of
 *  an empty database is 1; no id reaches 2^63-1. */
long long next();

/** Ends the thread that raises the mark ahead; start-up calls it before the pool is freed. */
void stop();

} // namespace corvan::Sequence
