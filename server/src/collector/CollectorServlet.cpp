// The collector's POST handler: parse the report into its host, then finish by the host's state (save,
// update, give back or free), apply the report's host groups and queue its event. The element handlers
// are in CollectorParser.cpp.
#include "collector/CollectorServlet.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <unistd.h>

#include "base/ContainerGlobals.hpp"
#include "base/Error.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/name/Name.hpp"
#include "collector/CollectorContext.hpp"
#include "collector/NameLookup.hpp"
#include "db/Sequence.hpp"
#include "events/Event.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "http/CountedLog.hpp"
#include "http/Http.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/Part.hpp"
#include "kernel/Wrapper.hpp"
#include "xml/XMLEncoding.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "roles/AccessManager.hpp"
#include "services/Services.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"

using namespace vrel;

namespace corvan {

namespace {

/** The identities whose host is being registered: two first reports of one new agent cannot both cache
 *  it, while first reports of different agents never wait for each other. */
class Registrations {
public:
    /** Waits while another report registers the identity, then claims it. */
    void claim(const std::string &vigilid) {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [&] { return busy_.count(vigilid) == 0; });
        busy_.insert(vigilid);
    }
    void release(const std::string &vigilid) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_.erase(vigilid);
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::unordered_set<std::string> busy_;
};
Registrations Registering;

/** The claim of an identity for the registration of its host, released on every path. */
class Claim {
public:
    explicit Claim(const std::string &vigilid) : vigilid_(vigilid) {}
    ~Claim() { release(); }
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    void take() {
        Registering.claim(vigilid_);
        held_ = true;
    }
    void release() {
        if (held_)
            Registering.release(vigilid_);
        held_ = false;
    }

private:
    std::string vigilid_;
    bool held_ = false;
};

/** Report-made host groups are looked up and created under it, so "Production" and "production"
 *  from two agents at once become one group. */
std::mutex HostGroupMutex;
std::atomic<int> Dumps{0};
/** Seconds an agent is asked to wait when the write-behind is full. */
constexpr int RetryAfter = 30;

// ---- Debug dumps of failed reports: the agent password left out, readable by the owner only, capped.

bool blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/** Where the tag "<name" or "</name" (blanks allowed after the "<" or "</", as the parser takes them)
 *  that starts at text[at] ends, or npos when none starts there. */
size_t tagName(const std::string &text, size_t at, bool end) {
    static constexpr char Name[] = "password";
    if (text[at] != '<')
        return std::string::npos;
    size_t i = at + 1;
    if (end) {
        if (i >= text.size() || text[i] != '/')
            return std::string::npos;
        i++;
    }
    while (i < text.size() && blank(text[i]))
        i++;
    if (text.size() - i < sizeof Name - 1 || strncasecmp(text.c_str() + i, Name, sizeof Name - 1) != 0)
        return std::string::npos;
    i += sizeof Name - 1;
    // The name must end here: "<passwords>" is another element.
    if (i < text.size() && !blank(text[i]) && text[i] != '>' && text[i] != '/')
        return std::string::npos;
    return i;
}

/** The body with every password element, whatever its spelling, replaced by one with stars, and any
 *  other copy of the parsed password masked too. A password element that is not closed takes the rest
 *  of the body with it. */
std::string masked(const char *body, int64_t size, const std::optional<std::string> &password) {
    std::string text(body, static_cast<size_t>(size));
    static constexpr char Stars[] = "<password>******</password>";
    for (size_t at = 0; (at = text.find('<', at)) != std::string::npos;) {
        if (tagName(text, at, false) == std::string::npos) {
            at++;
            continue;
        }
        size_t end = std::string::npos;
        for (size_t close = text.find("</", at); close != std::string::npos; close = text.find("</", close + 2))
            if (size_t name = tagName(text, close, true); name != std::string::npos) {
                end = text.find('>', name);
                end = end == std::string::npos ? text.size() : end + 1;
                break;
            }
        if (end == std::string::npos)
            end = text.size();
        text.replace(at, end - at, Stars);
        at += sizeof Stars - 1;
    }
    if (password && !password->empty())
        for (size_t at = 0; (at = text.find(*password, at)) != std::string::npos; at += 6)
            text.replace(at, password->size(), "******");
    return text;
}

/** The dump's stamp, or an empty string when no dump was written. */
std::string dump(const CollectorContext &C, const Part *part) {
    if (!part || !ContainerGlobals::Home || Dumps.fetch_add(1) >= Collector::Limits::Dumps)
        return "";
    char stamp[64];
    Time::stamp(stamp);
    std::string path = std::string(ContainerGlobals::Home) + "/logs/error." + stamp + ".xml";
    int64_t size = 0;
    const char *content = part->getContent(size);
    std::string text = masked(content ? content : "", content ? size : 0, C.password);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return "";
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written ? stamp : "";
}

// ---- Finishing

void applyCredentials(CollectorContext &C, HostObject &H) {
    if (!C.credentials)
        return;
    // A case-only change replaces the stored value too: passwords and user names are compared byte for byte.
    if (!C.username.has_value())
        H.uname.clear();
    else if (H.uname != *C.username)
        H.uname = *C.username;
    if (C.password.has_value() && H.password != *C.password)
        H.password = *C.password;
}

void recordAddress(CollectorContext &C, HostObject &H) {
    if (!H.ipaddrin.empty())
        return;
    const char *address = C.request->getRemoteAddr();
    H.getVigilService().logString(StatisticsType_IPAddressChange, nullptr, C.timeframes[0], address);
    H.ipaddrin = address;
}

/** The host groups that a role row names: reports may not add hosts to them, since roles decide who
 *  sees and acts on hosts. Rules only decide alerts: their groups stay open, which is how rules reach
 *  new hosts. Read in one query, with no lock held. */
void closedGroups(marlo::Connection &con, std::unordered_set<long long> &closed) {
    marlo::ResultSet &r = con.executeQuery("SELECT DISTINCT hostgroupid FROM rolerowhostgroup;");
    while (r.next())
        closed.insert(r.getLLong(1));
}

void applyHostGroups(CollectorContext &C) {
    {
        std::lock_guard<std::mutex> guard(HostGroupMutex);
        for (const std::string &name : C.hostgroups) {
            if (HostGroupObject::idOf(name.c_str()) != 0)
                continue;
            auto G = std::make_unique<HostGroupObject>();
            G->id = Sequence::next();
            G->nameid = Name::id(name.c_str());
            HostGroupObject::save(std::move(G));
        }
    }
    // Groups that a role names are off limits unless the host is in them already.
    std::unordered_set<long long> closed;
    if (marlo::Connection con = Connection_Pool ? Connection_Pool->getConnection() : marlo::Connection()) {
        closedGroups(con, closed);
    } else {
        return; // without the database the rules cannot be checked: memberships wait for the next incarnation
    }
    HostGroupObject::mapWrite([&](HostGroupObject &G) {
        const char *groupName = Name::string(G.nameid);
        bool named = false;
        for (const std::string &name : C.hostgroups)
            if (groupName && Str::isEqual(groupName, name.c_str()))
                named = true;
        bool isClosed = closed.count(G.id) > 0;
        if (named && isClosed && !G.members.count(C.hostid))
            Error::debug("Collector: host %lld does not join host group '%s' -- a role names the group\n", C.hostid,
                         groupName);
        bool changed = named ? (!isClosed && G.addHost(C.hostid, GroupedHostObject::Report))
                             : G.removeHost(C.hostid, GroupedHostObject::Report);
        if (changed)
            G.scheduleSync();
    });
}

/** Whether a host with the report's identity was registered since the report began, by this same agent
 *  (its first reports arriving together): same incarnation or same address. Another agent with the
 *  identity is left to the duplicate check of the registration. */
bool registeredMeanwhile(CollectorContext &C) {
    HostObject::Write H = HostObject::getByVigilId(C.vigilid.c_str());
    if (!H)
        return false;
    std::string address = C.host->ipaddrin.empty() ? C.request->getRemoteAddr() : C.host->ipaddrin;
    return H->incarnation == C.incarnation || Str::isEqual(H->ipaddrin.c_str(), address.c_str());
}

/** False when the report is to be applied again, to the host that its agent's other report registered
 *  meanwhile. */
bool finish(CollectorContext &C) {
    switch (C.hoststate) {
    case CollectorContext::None:
        return true;
    case CollectorContext::New: {
        // The name of a host that has none, looked up before any lock is held.
        if (C.host->nameid == 0 && C.needsName) {
            std::string name = (C.host->flags & HostObject::Cached) ? std::string(C.request->getRemoteAddr())
                                                                     : NameLookup::hostName(C.request->getRemoteAddr(),
                                                                                              Collector::Limits::LookupTimeout);
            C.host->nameid = Name::id(name.c_str());
            C.event.host_nameid = C.host->nameid;
        }
        // Only a host that is not cached yet is registered; a cached one stays borrowed, and a holder of a
        // borrow never waits for a claim, since the claim's holder may borrow.
        Claim claim(C.vigilid);
        if (!(C.host->flags & HostObject::Cached)) {
            claim.take();
            if (registeredMeanwhile(C)) {
                claim.release();
                C.host = nullptr;
                C.made.reset();
                return false;
            }
        }
        try {
            recordAddress(C, *C.host);
            applyCredentials(C, *C.host);
            C.host = nullptr;
            if (C.made)
                HostObject::save(std::move(C.made));
            else
                HostObject::save(std::move(C.borrowed));
        } catch (...) {
            // A host whose save failed is not kept: the report is refused and the borrow ends.
            vrel::Caught c = vrel::Caught::current();
            Error::error("Collector: cannot save host (vigilid=%s) -- %s: %s\n", C.vigilid.c_str(), c.name, c.message);
            C.borrowed.reset();
            C.made.reset();
            if (!C.response->isCommited())
                C.response->sendError(500, "%s: %s", c.name, c.message);
            C.event.event = EventKind_None;
            return true;
        }
        break;
    }
    case CollectorContext::Changed:
        try {
            recordAddress(C, *C.host);
            applyCredentials(C, *C.host);
        } catch (...) {
            // The report's other changes still go to the database; the address and credentials wait for
            // the next report.
            vrel::Caught c = vrel::Caught::current();
            Error::error("Collector: cannot record the address or credentials of host (vigilid=%s) -- %s: %s\n",
                         C.vigilid.c_str(), c.name, c.message);
        }
        C.host = nullptr;
        HostObject::update(std::move(C.borrowed));
        break;
    case CollectorContext::Unchanged:
        C.host = nullptr;
        C.borrowed.reset();
        break;
    default:
        Error::error("Invalid host state: 0x%x\n", C.hoststate);
        if (!C.response->isCommited())
            C.response->sendError(500, "Invalid host state: 0x%x", C.hoststate);
        C.event.event = EventKind_None;
        [[fallthrough]];
    case CollectorContext::Drop:
        C.host = nullptr;
        C.borrowed.reset();
        C.made.reset();
        return true;
    }
    if (C.groupsdue) {
        try {
            applyHostGroups(C);
        } catch (...) {
            vrel::Caught c = vrel::Caught::current();
            Error::error("Collector: cannot apply host groups (hostid=%lld) -- %s: %s\n", C.hostid, c.name, c.message);
        }
    }
    return true;
}

// ---- The bound on the events stored for one service of one host in a minute

/** Events of one host and service let through in a minute, by default. */
constexpr int EventsPerMinute = 60;

class EventBound {
public:
    /** True when the event may be stored; one over the bound is counted, and the count of a host is
     *  logged at most once a minute. */
    bool admit(const Event &E, int limit, int64_t now) {
        std::vector<Dropped> due;
        bool admitted = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (now - swept_ >= 60)
                sweep(now, due);
            Window &w = windows_[Key{E.hostid, E.service_nameid}];
            if (now - w.start >= 60) {
                w.start = now;
                w.admitted = 0;
            }
            if (w.admitted < limit) {
                w.admitted++;
                admitted = true;
            } else {
                Dropped &d = dropped_[E.hostid];
                d.hostid = E.hostid;
                d.nameid = E.host_nameid;
                d.limit = limit;
                d.count++;
                if (now - d.logged >= 60) {
                    due.push_back(d);
                    d.count = 0;
                    d.logged = now;
                }
            }
        }
        for (const Dropped &d : due) {
            const char *name = Name::string(d.nameid);
            Error::error("Collector: %lld event(s) of host '%s' (hostid=%lld) not stored since the last count -- more than %d a "
                         "minute for one service\n",
                         d.count, name ? name : "?", d.hostid, d.limit);
        }
        return admitted;
    }

private:
    struct Key {
        long long hostid, nameid;
        bool operator==(const Key &o) const noexcept { return hostid == o.hostid && nameid == o.nameid; }
    };
    struct Hash {
        size_t operator()(const Key &k) const noexcept { return std::hash<long long>()(k.hostid * 1000003 ^ k.nameid); }
    };
    struct Window {
        int64_t start = 0;
        int admitted = 0;
    };
    struct Dropped {
        long long hostid = 0, nameid = 0, count = 0;
        int limit = 0;
        int64_t logged = 0;
    };

    /** Forgets windows that ended; the counts still untold are due. */
    void sweep(int64_t now, std::vector<Dropped> &due) {
        swept_ = now;
        for (auto it = windows_.begin(); it != windows_.end();)
            it = now - it->second.start >= 60 ? windows_.erase(it) : std::next(it);
        for (auto it = dropped_.begin(); it != dropped_.end();) {
            if (now - it->second.logged < 60) {
                ++it;
                continue;
            }
            if (it->second.count > 0)
                due.push_back(it->second);
            it = dropped_.erase(it);
        }
    }

    std::mutex mutex_;
    std::unordered_map<Key, Window, Hash> windows_;
    std::unordered_map<long long, Dropped> dropped_;
    int64_t swept_ = 0;
};

EventBound Events;

/** The collector's init-param "eventsPerMinute" (web.xml of /collector), or the default. */
int eventsPerMinute(const HttpRequest *request) {
    const Wrapper *servlet = request->getWrapper();
    const char *value = servlet ? servlet->getParameter("eventsPerMinute") : nullptr;
    if (!value || !*value)
        return EventsPerMinute;
    char *end = nullptr;
    long n = strtol(value, &end, 10);
    return *end || n < 1 || n > 1000000 ? EventsPerMinute : static_cast<int>(n);
}

void queueEvent(CollectorContext &C) {
    if (!(C.event.event & ~EventKind_VigilHeartbeat))
        return;
    if (C.event.message.empty()) {
        Error::debug("Event with empty message received from hostid %lld -- dropped\n", C.event.hostid);
        return;
    }
    if (!Events.admit(C.event, eventsPerMinute(C.request), C.timeframes[0]))
        return;
    auto E = Event::make();
    *E = C.event;
    Event::save(std::move(E));
}

// A report refused (past a limit or unreadable, its numbers malformed, its host not the login's) is its
// sender's doing, and whoever holds the agents' login could send one after the other: a line a minute for
// each kind. What the server itself failed to do (the database, memory) is written each time.
CountedLog *refusalLog(const char *kind) noexcept {
    static CountedLog Invalid, Malformed, Denied;
    if (strcmp(kind, "AssertException") == 0)
        return &Invalid;
    if (strcmp(kind, "NumberFormatException") == 0)
        return &Malformed;
    if (strcmp(kind, "ServletException") == 0)
        return &Denied;
    return nullptr;
}

// Refusals before the report is read: no known user, no report, a report that decoding would widen.
CountedLog Unknown, Empty, Widened;

void failed(CollectorContext &C, const Part *part) {
    vrel::Caught c = vrel::Caught::current();
    const char *func = "?", *file = "?";
    int line = 0;
    try {
        throw;
    } catch (const vrel::Exception &e) {
        func = e.func() ? e.func() : "?";
        file = e.file() ? e.file() : "?";
        line = e.line();
    } catch (...) {
    }
    if (C.hoststate == CollectorContext::New)
        C.hoststate = (C.host && (C.host->flags & HostObject::Cached) && (C.host->flags & HostObject::WriteFailed))
                          ? CollectorContext::Unchanged
                          : CollectorContext::Drop;
    else if (C.hoststate == CollectorContext::Changed)
        C.hoststate = CollectorContext::Unchanged;
    C.event.event = EventKind_None;
    // A refused report changes nothing, its host groups neither.
    C.groupsdue = false;
    std::string stamp = ContainerGlobals::Debug > 0 ? dump(C, part) : "";
    CountedLog::log(refusalLog(c.name),
                    "%s: %s (%s %s %d) when processing message posted from Vigil at host '%s' (vigilid=%s)%s%s%s\n",
                    c.name, c.message, func, file, line, C.request->getRemoteAddr(),
                    C.vigilid.empty() ? "?" : C.vigilid.c_str(), stamp.empty() ? "" : " -- data dumped to error.",
                    stamp.c_str(), stamp.empty() ? "" : ".xml");
    C.response->sendError(C.tooLarge ? 413 : 500, "%s: %s", c.name, c.message);
}

/** Past the write-behind's bound a report is refused before it changes anything, so that what was
 *  answered 200 is all kept; the agent sends again later. Logged once a minute. */
bool backlogged(HttpResponse *response) {
    static CountedLog refused;
    size_t backlog = Event::backlog();
    if (backlog < Event::backlogLimit())
        return false;
    int64_t since = 0;
    if (refused.add(since))
        Error::error("Collector: the write-behind holds %zu writes (limit %zu) -- reports are refused with 503 until it "
                     "drains\n",
                     backlog, Event::backlogLimit());
    response->setHeader("Retry-After", "%d", RetryAfter);
    response->sendError(503, "The server cannot take reports now -- please retry later");
    return true;
}

void begin(CollectorContext &C, HttpRequest *request, HttpResponse *response, int64_t now) {
    C.request = request;
    C.response = response;
    C.userid = AccessManager::getUserid(request);
    for (int level = 0; level < StatisticsAggregate::Levels; level++)
        C.timeframes[level] = level == 0 ? now : StatisticsAggregate::getCurrentTimeframe(now, level);
}

void doPost(HttpRequest *request, HttpResponse *response) {
    CollectorContext C;
    int64_t now = Time::now();
    begin(C, request, response, now);
    // A report that is not applied is never answered 200: the agent deletes a report it sent with success.
    if (C.userid == -1) {
        Unknown.error("Request from [%s] has invalid principal\n", request->getRemoteAddr());
        response->sendError(403, "Permission denied -- the request's user is not a known user");
        return;
    }
    // Nothing of a large report is read on the loop: a processor takes it from the start.
    if (request->isOnLoop() && request->getContentLength() > Collector::Limits::LoopBody) {
        request->moveOffLoop();
        return;
    }
    Part *part = request->getPart("XML");
    if (part && request->isOnLoop() && part->getSize() > Collector::Limits::LoopBody) {
        request->moveOffLoop(); // a body of unknown length, or inflated
        return;
    }
    if (!part) {
        Empty.error("Request from [%s] does not contain expected data\n", request->getRemoteAddr());
        response->sendError(400, "The request has no report -- the \"XML\" part (a text/xml body) is missing");
        return;
    }
    if (backlogged(response))
        return;
    // Text enters the engine as UTF-8, whatever the agent sent; a report whose decoding would widen it
    // past its bound is refused before it is decoded.
    int64_t size = 0;
    const char *content = part->getContent(size);
    std::string decoded;
    const XMLEncoding::Decoding decoding =
        content ? XMLEncoding::toUTF8(content, static_cast<size_t>(size), decoded, static_cast<size_t>(size) + Collector::Limits::Widening)
                : XMLEncoding::Decoding::AsIs;
    if (decoding == XMLEncoding::Decoding::TooLarge) {
        Widened.error("Report from [%s] refused -- decoded into UTF-8 it would grow by more than %zu bytes\n",
                      request->getRemoteAddr(), Collector::Limits::Widening);
        response->sendError(413, "Report too large -- decoded into UTF-8 it would grow by more than %zu bytes",
                            Collector::Limits::Widening);
        return;
    }
    const bool transcoded = decoding == XMLEncoding::Decoding::Decoded;
    const char *xml = transcoded ? decoded.c_str() : part->getContentAsString();
    for (int attempt = 0;; attempt++) {
        C.onLoop = request->isOnLoop();
        try {
            CollectorParser::parse(C, xml);
        } catch (const CollectorContext::LeaveLoop &) {
            // Nothing changed yet: a processor applies the report from the start.
            C.borrowed.reset();
            request->moveOffLoop();
            return;
        } catch (...) {
            failed(C, part);
        }
        if (finish(C))
            break;
        if (attempt > 0) {
            // Registered meanwhile once more: nothing of this report was applied.
            response->setHeader("Retry-After", "%d", RetryAfter);
            response->sendError(503, "The server cannot take reports now -- please retry later");
            return;
        }
        // Once more, now to the host registered meanwhile: its record is made and applied afresh.
        C = CollectorContext();
        begin(C, request, response, now);
    }
    if (C.hoststate != CollectorContext::None && C.hoststate != CollectorContext::Drop)
        queueEvent(C);
}

} // namespace

void CreateCollectorServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoPost(doPost);
    // Agents send their report as a text/xml body: a body of another kind is refused on its head, before
    // any of it is read or inflated (a multipart body's parts would cost their records as well).
    wrapper->setBodyKinds(1u << HTTP_XML);
    // A known agent's report waits on nothing as a rule: it runs on the loop that read it, and leaves for
    // a processor when it would wait.
    wrapper->setTriesLoop(true);
}

} // namespace corvan
