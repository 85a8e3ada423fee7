#include "interface/admin/RoleChange.hpp"

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ResultSet.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "util/Str.hpp"

namespace corvan::RoleChange {

namespace {

/** Users (that still exist) in an active administrator role. */
long long administrators(marlo::Connection &db) {
    marlo::ResultSet &r = db.executeQuery(
        "SELECT COUNT(*) FROM users, userroles, roles WHERE users.id=userroles.userid AND roles.id=userroles.roleid "
        "AND roles.admin=1 AND roles.active=1;");
    return r.next() ? r.getLLong(1) : 0;
}

} // namespace

void run(marlo::Connection &db, const std::function<void(marlo::Connection &db)> &work) {
    db.beginTransaction();
    try {
        work(db);
        // Checked inside the transaction, so that two requests cannot each take away half.
        if (administrators(db) < 1)
            THROW_PLAIN(vrel::ServletException, "No active administrator would be left");
        db.commit();
    } catch (...) {
        try {
            db.rollback();
        } catch (const vrel::Exception &) {
            // The first failure is the one to answer.
        }
        throw;
    }
    if (Observable)
        Observable->notifyObservers("role change", &db);
}

long long idParameter(vrel::HttpRequest *req, const char *name) {
    const char *value = req->getParameter("%s", name);
    return value && *value ? vrel::Str::parseLLong(value) : -1;
}

} // namespace corvan::RoleChange
