#pragma once
// One schema patch file of a release (upgrade/schema/<n>.xml below the new home): the changes from
// schema version n - 1 to n, in blocks of statements for each database. The upgrade tool reads one
// file a step and runs the block of its own database on its one connection, inside the step's
// transaction; foreign keys and indexes to drop are read from the database's catalog.
//
//   <patch>
//    <statements type="sqlite|postgresql|mysql">
//     <statement>SQL</statement> <comment>shown</comment>
//     <dropforeignkeys/> <dropindexesfortable>table</dropindexesfortable>
//    </statements>
//   </patch>
#include <string>

namespace marlo {
class Connection;
}

namespace corvan {

class SchemaPatch {
public:
    /** protocol: the database URL's ("sqlite", "postgresql" or "mysql"); database: its name on a server. */
    SchemaPatch(marlo::Connection &connection, std::string protocol, std::string database);

    /** Reads the file and runs its block for this database. Raises on a file that cannot be read, is
     *  not a patch, or holds a statement that fails. */
    void apply(const char *file);

    /** The statement run last, the failing one after a raise; "" when none ran. */
    const std::string &lastStatement() const noexcept { return statement_; }
    /** True after a raise of the statement itself, false when the file failed after it had run. */
    bool statementFailed() const noexcept { return executing_; }

private:
    static void startDocument(void *data);
    static void endDocument(void *data);
    static void startElement(const char *name, const char **attributes, const char *text, void *data);
    static void endElement(const char *name, void *data);
    static void error(const char *message, void *data);

    void run(const char *sql);
    void dropForeignKeys();
    void dropIndexes(const char *table);
    /** name as a quoted identifier of this database. */
    std::string quoted(const std::string &name) const;

    // The parser's states: before the root, done with the root, inside the root, inside a block.
    enum State { Start = 0, Done = 1, InPatch = 2, InStatements = 3 };

    marlo::Connection &connection_;
    std::string protocol_;
    std::string database_;
    State state_ = Start;
    bool applies_ = false;
    std::string statement_;
    bool executing_ = false;
};

} // namespace corvan
