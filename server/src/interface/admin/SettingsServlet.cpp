// Each setting lives in the memory of the module that uses it, which also writes its column of the
// settings row. An update checks every value it was given first, writes the changed ones in one
// transaction through the modules, and only after the commit hands the new values to the modules, so a
// refused or failed update changes nothing anywhere; a setting it was not given stays as it is.
#include "interface/admin/SettingsServlet.hpp"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "cache/user/UserObject.hpp"
#include "cron/CheckUpdatesTask.hpp"
#include "cron/HeartbeatTask.hpp"
#include "cron/PurgeEventsTask.hpp"
#include "cron/StatisticsManager.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "template/Service.hpp"
#include "util/Str.hpp"
#include "values/String.hpp"

using namespace vrel;

namespace corvan {

namespace {

// One update at a time: two whose commits and hand-overs crossed would leave the modules' memory
// unlike the row.
std::mutex updating;

/** The release check's text, made safe for a page and then for JSON. */
std::string status() {
    return String::escapeJSON(String::entityify(CheckUpdatesTask::getStatus().c_str()).c_str());
}

void get(ServiceContext &t) {
    t.res->getOutputStream()->print(
        "{\"audit\":{\"defaultpassword\":%d,\"md5password\":%d},\"versioncheck\":{\"vigil\":%d,\"corvan\":%d,"
        "\"status\":\"%s\"},\"dataretention\":{\"purgeevents\":\"%d\",\"purgeanalytics\":\"%d\"},\"hosts\":{"
        "\"defaultskew\":\"%d\"}}",
        UserObject::getAuditDefaultPassword() ? 1 : 0, UserObject::getAuditMD5Password() ? 1 : 0,
        CheckUpdatesTask::getVigil() ? 1 : 0, CheckUpdatesTask::getCorvan() ? 1 : 0, status().c_str(), PurgeEventsTask::get(),
        Statistics_Manager ? Statistics_Manager->getRetention() : 9, HeartbeatTask::getDefaultSkew());
}

// ---- Reading the request: absent is unchanged, anything present must be of the setting's kind.

std::optional<bool> flag(ServiceContext &t, const char *name) {
    const char *value = t.req->getParameter("%s", name);
    if (!value)
        return std::nullopt;
    for (const char *yes : {"true", "on", "1"})
        if (Str::isEqual(value, yes))
            return true;
    for (const char *no : {"false", "off", "0"})
        if (Str::isEqual(value, no))
            return false;
    THROW(ServletException, "Invalid value for %s", name);
}

/** A positive number; 0 or below leaves the setting as it is. */
std::optional<int> number(ServiceContext &t, const char *name) {
    const char *value = t.req->getParameter("%s", name);
    if (!value)
        return std::nullopt;
    int n = 0;
    bool digits = *value != 0;
    for (const char *p = *value == '-' ? value + 1 : value; digits && *p; p++)
        digits = *p >= '0' && *p <= '9';
    try {
        if (digits)
            n = Str::parseInt(value);
    } catch (const NumberFormatException &) {
        digits = false;
    }
    if (!digits)
        THROW(ServletException, "Invalid value for %s", name);
    return n > 0 ? std::optional<int>(n) : std::nullopt;
}

struct Change {
    std::optional<bool> auditMD5, auditDefault, vigil, corvan;
    std::optional<int> purgeEvents, purgeAnalytics, skew;
};

/** Keeps only what differs from the module's value. */
template <class T>
void unlessSame(std::optional<T> &value, T current) {
    if (value && *value == current)
        value.reset();
}

void update(ServiceContext &t) {
    Change c;
    try {
        c.auditMD5 = flag(t, "auditmd5password");
        c.auditDefault = flag(t, "auditdefaultpassword");
        c.vigil = flag(t, "versioncheckvigil");
        c.corvan = flag(t, "versioncheckcorvan");
        c.purgeEvents = number(t, "purgeevents");
        c.purgeAnalytics = number(t, "purgeanalytics");
        c.skew = number(t, "defaultskew");
    } catch (const ServletException &e) {
        Service::sendError(t, 400, "%s\n", e.message());
        return;
    }
    std::lock_guard lock(updating);
    unlessSame(c.auditMD5, UserObject::getAuditMD5Password());
    unlessSame(c.auditDefault, UserObject::getAuditDefaultPassword());
    unlessSame(c.vigil, CheckUpdatesTask::getVigil());
    unlessSame(c.corvan, CheckUpdatesTask::getCorvan());
    unlessSame(c.skew, HeartbeatTask::getDefaultSkew());
    if (c.purgeAnalytics && !Statistics_Manager)
        THROW_PLAIN(AssertException, "Statistics_Manager");
    marlo::Connection &db = *t.db;
    db.beginTransaction();
    try {
        if (c.auditMD5)
            UserObject::storeAuditMD5Password(db, *c.auditMD5);
        if (c.auditDefault)
            UserObject::storeAuditDefaultPassword(db, *c.auditDefault);
        if (c.vigil)
            CheckUpdatesTask::storeVigil(db, *c.vigil);
        if (c.corvan)
            CheckUpdatesTask::storeCorvan(db, *c.corvan);
        if (c.purgeEvents)
            PurgeEventsTask::store(db, *c.purgeEvents);
        if (c.purgeAnalytics)
            StatisticsManager::storeRetention(db, *c.purgeAnalytics);
        if (c.skew)
            HeartbeatTask::storeDefaultSkew(db, *c.skew);
        db.commit();
    } catch (...) {
        try {
            db.rollback();
        } catch (const Exception &) {
            // the connection is gone with the transaction
        }
        throw;
    }
    if (c.auditMD5)
        UserObject::adoptAuditMD5Password(*c.auditMD5);
    if (c.auditDefault)
        UserObject::adoptAuditDefaultPassword(*c.auditDefault);
    if (c.purgeEvents && *c.purgeEvents != PurgeEventsTask::get())
        PurgeEventsTask::adopt(*c.purgeEvents);
    if (c.purgeAnalytics)
        Statistics_Manager->adoptRetention(*c.purgeAnalytics);
    if (c.skew)
        HeartbeatTask::adoptDefaultSkew(*c.skew);
    // Last: turning a check on runs it at once.
    if (c.vigil)
        CheckUpdatesTask::adoptVigil(*c.vigil);
    if (c.corvan)
        CheckUpdatesTask::adoptCorvan(*c.corvan);
    t.res->getOutputStream()->print("{\"status\":2,\"description\":\"%s\"}", status().c_str());
}


void doGet(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.adminOnly = true;
    t.json = true;
    if (Str::endsWith(req->getRequestURI(), "/get")) {
        t.service = get;
        Service::doData(t);
        return;
    }
    t.json = false;
    t.template_ = "/admin/settings/index.csp";
    Service::doPage(t);
}

void doPost(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.adminOnly = true;
    t.json = true;
    t.service = Str::endsWith(req->getRequestURI(), "/update") ? update : Service::noSuchService;
    Service::doData(t);
}

} // namespace

void CreateAdminSettingsServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
