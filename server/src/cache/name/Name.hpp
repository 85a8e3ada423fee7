#pragma once
// Host, service, service-group and host-group names and control-file paths are held once, in table
// `name`, and referred to by id everywhere else. This module keeps every name in memory, hands out the
// id of a text (creating the name when it is new), gives the text of an id, and writes new names
// behind through the operation queue, or at once before a row that refers to them is written.
//
// Its mutex is the innermost lock: it is taken while hosts and host groups are borrowed, and nothing
// is borrowed or waited for while it is held, but for the on-demand insert of syncDatabase.
namespace marlo {
class Connection;
class ConnectionPool;
} // namespace marlo
namespace vrel {
class OperationQueue;
}

namespace corvan {

class Name {
public:
    /** Reads every stored name and makes sure of "vigil", the agent service's name. The pool serves the
     *  writes behind, which go through queue (null: names are written only by syncDatabase and at
     *  unload). A text stored twice keeps both ids resolvable; its lookup gives the later row's id. */
    static void onload(marlo::Connection &db, marlo::ConnectionPool &pool, vrel::OperationQueue *queue);

    /** The id of the text, exactly as passed; a new name takes an id from the sequence and is queued
     *  for writing once. */
    static long long id(const char *name);

    /** The text of the id, or null; valid while the server runs. */
    static const char *string(long long id);

    /** Inserts the name now, on the caller's connection and in its transaction, unless it is stored.
     *  Every writer of a row that refers to a name id calls it first. True when this call stored it:
     *  a caller whose transaction then rolls back hands it to rolledBack. */
    static bool syncDatabase(long long id, marlo::Connection &db);
    /** Marks the name as not stored: the transaction that inserted it was rolled back. */
    static void rolledBack(long long id);

    /** Inserts every name not yet stored, on the caller's connection (the cache manager's, in its
     *  unload transaction, so SQLite sees one writer), and frees all names. */
    static void onunload(marlo::Connection &db);
};

} // namespace corvan
