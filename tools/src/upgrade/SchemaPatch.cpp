/*
 * Reads one patch file with a callback parser and runs its SQL on the one connection. The static
 * handlers get this SchemaPatch through the data pointer. They move state_ from Start to InPatch,
 * then to InStatements for each block, and end at Done. Only a block whose type equals protocol_
 * sets applies_, and only then are its elements acted on, in document order. statement_ and
 * executing_ are kept up to date around each execution, so a caller that catches a raise can name
 * the failing SQL.
 */
#include "upgrade/SchemaPatch.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "base/Error.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "util/Str.hpp"
#include "xml/XMLParser.hpp"

using namespace vrel;

namespace corvan {

SchemaPatch::SchemaPatch(marlo::Connection &connection, std::string protocol, std::string database)
    : connection_(connection), protocol_(std::move(protocol)), database_(std::move(database)) {}

void SchemaPatch::apply(const char *file) {
    // Both are reset so that one SchemaPatch can apply several files in turn; after a file with no
    // block for this database, lastStatement is "".
    statement_.clear();
    executing_ = false;
    std::unique_ptr<XMLParser> parser = XMLParser::createFromFile(file, this);
    if (!parser)
        THROW_PLAIN(AssertException, "parser");
    parser->setStartDocumentHandler(startDocument);
    parser->setEndDocumentHandler(endDocument);
    parser->setStartElementHandler(startElement);
    parser->setEndElementHandler(endElement);
    parser->setErrorHandler(error);
    parser->parse();
}

void SchemaPatch::startDocument(void *data) {
    auto *P = static_cast<SchemaPatch *>(data);
    P->state_ = Start;
    P->applies_ = false;
}

void SchemaPatch::endDocument(void *data) {
    // An empty document, or one whose root never closed, leaves state_ short of Done and is
    // refused here.
    if (static_cast<SchemaPatch *>(data)->state_ != Done)
        THROW_PLAIN(AssertException, "The XML Parser is not in the correct stop state");
}

void SchemaPatch::startElement(const char *name, const char **attributes, const char *text, void *data) {
    auto *P = static_cast<SchemaPatch *>(data);
    switch (P->state_) {
    case Start:
        if (!Str::isEqual(name, "patch"))
            THROW(AssertException, "XML parse error -- invalid tag <%s>", name);
        P->state_ = InPatch;
        break;
    case InPatch:
        if (Str::isEqual(name, "statements")) {
            // With protocol "mysql", a block of type "postgresql" leaves applies_ false, so each
            // element inside it is passed over.
            P->applies_ = Str::isEqual(XMLParser::getAttribute("type", attributes), P->protocol_.c_str());
            P->state_ = InStatements;
        } else {
            // Any other element inside the root is only logged, not refused.
            Error::debug("XML parse error -- element <%s> not allowed inside <patch>\n", name);
        }
        break;
    case InStatements:
        if (!P->applies_)
            break;
        if (Str::isEqual(name, "statement")) {
            // An empty statement element runs nothing.
            if (text && *text)
                P->run(text);
        } else if (Str::isEqual(name, "dropforeignkeys")) {
            P->dropForeignKeys();
        } else if (Str::isEqual(name, "dropindexesfortable")) {
            P->dropIndexes(text ? text : "");
        } else if (Str::isEqual(name, "comment")) {
            printf("\t%s\n", text ? text : "");
            fflush(stdout);
        }
        break;
    case Done: Error::debug("XML parse error -- invalid tag <%s>\n", name); break;
    }
}

void SchemaPatch::endElement(const char *name, void *data) {
    auto *P = static_cast<SchemaPatch *>(data);
    switch (P->state_) {
    case InPatch:
        if (!Str::isEqual(name, "patch"))
            Error::debug("XML parse error -- invalid tag <%s>\n", name);
        P->state_ = Done;
        break;
    case InStatements:
        // Only the block's own closing tag leaves it; the closing tags of statement, comment and
        // the drop elements inside keep the state.
        if (Str::isEqual(name, "statements")) {
            P->applies_ = false;
            P->state_ = InPatch;
        }
        break;
    case Start:
    case Done: Error::debug("XML parse error -- invalid tag <%s>\n", name); break;
    }
}

void SchemaPatch::error(const char *message, void *) { THROW(AssertException, "XML parse error -- %s", message); }

void SchemaPatch::run(const char *sql) {
    statement_ = sql;
    Error::debug("%s\n", sql);
    // If execute raises, executing_ stays true; that is how statementFailed tells the statement's
    // own failure from a parse error after it.
    executing_ = true;
    connection_.execute("%s", sql);
    executing_ = false;
}

std::string SchemaPatch::quoted(const std::string &name) const {
    // A quote inside the name is doubled: with mysql, a`b becomes `a``b`; with postgresql, x"y
    // becomes "x""y".
    char quote = protocol_ == "mysql" ? '`' : '"';
    std::string text(1, quote);
    for (char c : name) {
        text += c;
        if (c == quote)
            text += c;
    }
    return text + quote;
}

// The catalog's list is read whole before the first drop: the drops run on the same connection, in the
// step's transaction, so no second connection waits for the locks of the first.
void SchemaPatch::dropForeignKeys() {
    const char *list;
    const char *drop;
    if (protocol_ == "mysql") {
        list = "SELECT DISTINCT TABLE_NAME, CONSTRAINT_NAME FROM information_schema.key_column_usage "
               "WHERE CONSTRAINT_SCHEMA=? AND REFERENCED_TABLE_NAME IS NOT NULL;";
        drop = "ALTER TABLE %s DROP FOREIGN KEY %s;";
    } else if (protocol_ == "postgresql") {
        list = "SELECT table_name, constraint_name FROM information_schema.table_constraints "
               "WHERE constraint_catalog=? AND constraint_schema=current_schema() AND constraint_type='FOREIGN KEY';";
        drop = "ALTER TABLE %s DROP CONSTRAINT %s;";
    } else {
        THROW(AssertException, "<dropforeignkeys/> is not implemented for %s", protocol_.c_str());
    }
    Error::debug("Get list of foreign keys from the %s database catalog\n", database_.c_str());
    statement_ = list;
    // The catalog query counts as a statement too, so a failing list is reported with its SQL and
    // statementFailed true.
    executing_ = true;
    std::vector<std::pair<std::string, std::string>> keys;
    marlo::PreparedStatement &query = connection_.prepareStatement(list);
    query.setString(1, database_.c_str());
    marlo::ResultSet &rows = query.executeQuery();
    while (rows.next()) {
        const char *table = rows.getString(1), *key = rows.getString(2);
        // A null column is kept as "".
        keys.emplace_back(table ? table : "", key ? key : "");
    }
    // The rows are copied into keys before clear, because the drops that follow run on this same
    // connection.
    connection_.clear();
    executing_ = false;
    for (const auto &[table, key] : keys) {
        printf("\tDrop foreign key %s\n", key.c_str());
        std::string sql = Exception::format(drop, quoted(table).c_str(), quoted(key).c_str());
        run(sql.c_str());
    }
}

void SchemaPatch::dropIndexes(const char *table) {
    // Only the mysql catalog is read for indexes; any other protocol raises.
    if (protocol_ != "mysql")
        THROW(AssertException, "<dropindexes/> is not implemented for %s", protocol_.c_str());
    Error::debug("Get list of indexes from the %s database catalog\n", database_.c_str());
    // PRIMARY is left out, so the primary key is never dropped; DISTINCT gives one row for each
    // multi-column index.
    const char *list = "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS "
                       "WHERE INDEX_NAME != 'PRIMARY' AND TABLE_SCHEMA=? AND TABLE_NAME=?;";
    statement_ = list;
    executing_ = true;
    std::vector<std::string> indexes;
    marlo::PreparedStatement &query = connection_.prepareStatement(list);
    query.setString(1, database_.c_str());
    query.setString(2, table);
    marlo::ResultSet &rows = query.executeQuery();
    while (rows.next()) {
        const char *index = rows.getString(1);
        indexes.emplace_back(index ? index : "");
    }
    connection_.clear();
    executing_ = false;
    for (const std::string &index : indexes) {
        printf("\tDrop index %s\n", index.c_str());
        // The table name from the file is quoted the same way as the catalog's index names.
        std::string sql = Exception::format("ALTER TABLE %s DROP INDEX %s;", quoted(table).c_str(), quoted(index).c_str());
        run(sql.c_str());
    }
}

} // namespace corvan
