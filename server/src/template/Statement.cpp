/*
 * Binds a Statement's collected values onto a prepared statement, and builds the host-access
 * condition that report queries append to their text.
 */
#include "template/Statement.hpp"

#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "roles/AccessManager.hpp"
#include "util/StringBuffer.hpp"

namespace corvan {

marlo::PreparedStatement &Statement::prepare(marlo::Connection &db, const std::string &sql) const {
    marlo::PreparedStatement &p = db.prepareStatement(sql.c_str());
    // Parameters are numbered from 1 in the order bind was called, each bound as a number or as
    // text by its flag.
    for (size_t i = 0; i < values.size(); i++)
        if (values[i].number)
            p.setLLong(static_cast<int>(i) + 1, values[i].n);
        else
            p.setString(static_cast<int>(i) + 1, values[i].s.c_str());
    return p;
}

std::string Statement::hostFilter(long long userid, const char *column) {
    vrel::StringBuffer filter(256);
    Access_Manager->getHostFilterForSql(userid, AccessManager::View, column, filter);
    // An empty filter gives an empty string, so callers can append the result whether or not the
    // user is restricted.
    return filter.length() ? std::string(" AND") + filter.toString() : std::string();
}

} // namespace corvan
