// The host groups administration on "/admin/groups/*" and "/api/2/admin/groups/*". It works on the
// cached groups: every change is in memory at once and its database write is queued and the write-behind
// woken at once, so that a change the client saw answered survives a crash a moment later. Names are
// unique without regard to letter case; a delete that the database refused keeps the group.
#include "interface/admin/HostGroupServlet.hpp"

#include <string>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/name/Name.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "services/Services.hpp"
#include "template/Service.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"

using namespace vrel;

namespace corvan {

namespace {

constexpr int MaxNameLength = 256;

/** The valid "name", or null when the request has been answered 400. */
const char *groupName(ServiceContext &t) {
    const char *name = t.req->getParameter("name");
    if (!name || !*name || Service::characters(name) > MaxNameLength) {
        Service::sendError(t, 400, "Invalid Host Group name\n");
        return nullptr;
    }
    return name;
}

/** "id" as a 64-bit number, -1 when absent or empty. */
long long groupId(ServiceContext &t) {
    const char *id = t.req->getParameter("id");
    return id && *id ? Str::parseLLong(id) : -1;
}

/** Wakes the write-behind, so that the write just queued runs now rather than with a later batch. */
void writeNow() {
    if (Operation_Queue)
        Operation_Queue->invoke();
}

const char *json(ServiceContext &t, const char *s) { return Service::json(t.req->getArena(), s); }

// ---- Services

void list(ServiceContext &t) {
    StringBuffer out(8192);
    out.append("{\"hosts\":[");
    const char *separator = "";
    HostObject::mapRead([&](HostObject &H) {
        out.append("%s{\"id\":%lld,\"name\":\"%s\"}", separator, H.id, json(t, Name::string(H.nameid)));
        separator = ",";
    });
    out.append("],\"groups\":[");
    separator = "";
    HostGroupObject::mapRead([&](HostGroupObject &G) {
        out.append("%s{\"id\":%lld,\"name\":\"%s\",\"hosts\":[", separator, G.id, json(t, Name::string(G.nameid)));
        const char *comma = "";
        for (const auto &[hostId, member] : G.members) {
            if (member->flags & GroupedHostObject::Removed)
                continue;
            out.append("%s{\"id\":%lld,\"origin\":%d}", comma, hostId, member->origin);
            comma = ",";
        }
        out.append("]}");
        separator = ",";
    });
    out.append("]}");
    // Written after the walks, which hold the caches.
    OutputStream *stream = t.res->getOutputStream();
    stream->startCompress(Service::GzipLevel);
    stream->write(out.toString(), out.length());
}

void create(ServiceContext &t) {
    const char *name = groupName(t);
    if (!name)
        return;
    if (HostGroupObject::hasName(name))
        THROW_PLAIN(ServletException, "Host group exists already. Please choose another name");
    auto G = std::make_unique<HostGroupObject>();
    G->id = Sequence::next();
    G->nameid = Name::id(name);
    long long id = G->id;
    HostGroupObject::save(std::move(G));
    writeNow();
    t.res->getOutputStream()->print("%lld", id);
}

void update(ServiceContext &t) {
    const char *name = groupName(t);
    if (!name)
        return;
    long long id = groupId(t);
    HostGroupObject::Write G = HostGroupObject::getForWrite(id);
    if (!G)
        THROW(ServletException, "Host Group id %lld not found", id);
    // Its own name in other letters is no other group's.
    long long holder = HostGroupObject::idOf(name);
    if (holder != 0 && holder != id)
        THROW_PLAIN(ServletException, "Host group exists already. Please choose another name");
    G->nameid = Name::id(name);
    HostGroupObject::update(std::move(G));
    writeNow();
}

void remove(ServiceContext &t) {
    long long id = -1;
    try {
        id = groupId(t);
        HostGroupObject::remove(id);
    } catch (...) {
        Caught c = Caught::current();
        Service::sendError(t, 500, "Failed to delete hostgroup id [%lld]-- %s: %s\n", id, c.name, c.message);
    }
}

/** Adds (or removes) the hosts of "hostid" to the group "id", made by the administration. */
void changeMembers(ServiceContext &t, bool add) {
    long long id = -1;
    try {
        id = groupId(t);
        std::vector<const char *> values = t.req->getParameterValues("hostid");
        if (values.empty() || id < 0) {
            Service::sendError(t, 400, "missing required parameters\n");
            return;
        }
        std::vector<long long> hosts;
        for (const char *v : values)
            hosts.push_back(Str::parseLLong(v));
        HostGroupObject::Write G = HostGroupObject::getForWrite(id);
        if (!G) {
            if (add) {
                Service::sendError(t, 400, "Cannot add hosts to hostgroup (id=%lld) -- group not found", id);
                return;
            }
            THROW(ServletException, "Cannot remove hosts from hostgroup (id=%lld) -- group not found", id);
        }
        // Checked before any change, so that a refused request changes nothing. A member whose host
        // went meanwhile may still be removed.
        for (long long host : hosts)
            if (!HostObject::has(host) && (add || !G->members.count(host))) {
                G.reset();
                Service::sendError(t, 400, "Unknown host id %lld\n", host);
                return;
            }
        for (long long host : hosts)
            if (add)
                G->addHost(host, GroupedHostObject::Administration);
            else
                G->removeHost(host, GroupedHostObject::Administration);
        G->scheduleSync();
        G.reset();
        writeNow();
    } catch (...) {
        Caught c = Caught::current();
        Service::sendError(t, 500, "Failed to modify hostgroup id [%lld] -- %s: %s\n", id, c.name, c.message);
    }
}

void addHosts(ServiceContext &t) { changeMembers(t, true); }
void removeHosts(ServiceContext &t) { changeMembers(t, false); }

// ---- Handlers

void doGet(HttpRequest *req, HttpResponse *res) { Service::doListOrPage(req, res, list, "/admin/groups/index.csp"); }

void doPost(HttpRequest *req, HttpResponse *res) {
    Service::doAdminPost(req, res,
                         {{"/create", create}, {"/update", update}, {"/delete", remove}, {"/add", addHosts}, {"/remove", removeHosts}},
                         Service::doService);
}

} // namespace

void CreateAdminHostGroupServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
