/*
 * Fetches a release feed over HTTPS and turns it into up to two system messages: one for a server
 * version that differs from the running one, and one for an agent version that some cached host
 * does not run. checkRelease reads the feed's first line and parses it with the `handle` state
 * machine into a Release, then hands each Product to its announce function. Two atomic switches
 * decide whether each announcement is made. While either switch is on, a scheduler task runs the
 * check; with both off, the task is stopped. `lock` guards the task pointer, the status text and
 * the feed address, and it is never held across a check or a task stop.
 */
#include "cron/CheckUpdatesTask.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <strings.h>

#include "base/Error.hpp"
#include "cache/host/HostObject.hpp"
#include "container/Container.hpp"
#include "cron/TaskSupport.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "json/JSON.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "net/URL.hpp"
#include "net/URLClient.hpp"
#include "notification/SystemMessages.hpp"
#include "services/Services.hpp"
#include "thread/Scheduler.hpp"
#include "util/Str.hpp"

namespace corvan::CheckUpdatesTask {

namespace {

// The System_Messages keys of the two announcements; turning a switch off unsets its key.
constexpr long long VigilKey = -1;
constexpr long long CorvanKey = -2;
constexpr int Severity = 1;
// The status text keeps at most 1023 characters, leaving room for the terminator this size counts.
constexpr size_t StatusSize = 1024;
// The whole feed must be on its first line: readLine fills at most 4095 characters, and anything
// after that line is not read.
constexpr int LineSize = 4096;
// Agent releases before this date are older than any agent the server supports.
constexpr long long OldestAgentRelease = 1676119280;

// These are atomics because the task's worker and the setters on other threads read them without
// taking `lock`.
std::atomic<bool> checkVigil{false};
std::atomic<bool> checkCorvan{false};
std::mutex lock; // the task pointer, the status text and the feed address
vrel::Task *task = nullptr;
std::string status;
std::string feed;
// CORVAN_RELEASE_FEED as it was when the program started: the container clears the environment before
// init runs.
std::string startFeed;

// The buffers have fixed sizes; copy cuts a version to 31 characters and a changelog to 255.
struct Product {
    long long date = 0;
    char version[32] = "";
    char changelog[256] = "";
};

// The parser states are: 0 before the outer object, 2 inside it waiting for a product key or its
// end, 3 inside a product, 4, 5 and 6 waiting for a date, version or changelog value, and 1 after
// the outer object has closed. `product` is the Product that the keys now fill.
struct Release {
    int state = 0;
    Product corvan;
    Product vigil;
    Product *product = nullptr;
};

// For example, a text of 1500 characters is stored as its first 1023. Only failures pass
// report=true, so "Success" is kept but not logged.
void setStatus(const std::string &text, bool report) {
    std::string cut = text.size() >= StatusSize ? text.substr(0, StatusSize - 1) : text;
    {
        std::lock_guard guard(lock);
        status = cut;
    }
    if (report)
        vrel::Error::error("%s\n", cut.c_str());
}

// A null source becomes an empty string, and the last byte is always set to 0, because strncpy
// leaves no terminator when it cuts.
void copy(char *to, size_t size, const char *from) {
    strncpy(to, from ? from : "", size - 1);
    to[size - 1] = 0;
}

// The parser calls this once per element, with the Release as its context. Tracing
// {"corvan":{"version":"2.1"}} gives: ObjectStart 0→2, Key corvan 2→3, ObjectStart stays at 3, Key
// version 3→5, String copied 5→3, ObjectEnd 3→2, ObjectEnd 2→1. Any key it does not know throws,
// so a feed with an extra field fails the whole parse.
void handle(vrel::JSONElement *el) {
    Release &R = *static_cast<Release *>(el->context);
    int type = el->type;
    switch (R.state) {
    case 0:
        if (type != vrel::JSON::ObjectStart)
            THROW(vrel::AssertException, "Invalid JSON start: %d", type);
        R.state = 2;
        break;
    case 2:
        if (type == vrel::JSON::Key) {
            if (strcasecmp(el->value.string, "corvan") == 0)
                R.product = &R.corvan;
            else if (strcasecmp(el->value.string, "vigil") == 0)
                R.product = &R.vigil;
            else
                THROW(vrel::AssertException, "Unsupported JSON element: %s", el->value.string);
            R.state = 3;
        } else if (type == vrel::JSON::ObjectEnd) {
            R.state = 1;
        } else {
            THROW(vrel::AssertException, "Invalid JSON type: %d", type);
        }
        break;
    case 3:
        // This is the product's own opening brace, which comes right after its key in state 3.
        if (type == vrel::JSON::ObjectStart)
            break;
        if (type == vrel::JSON::ObjectEnd) {
            R.state = 2;
        } else if (type == vrel::JSON::Key) {
            if (strcasecmp(el->value.string, "date") == 0)
                R.state = 4;
            else if (strcasecmp(el->value.string, "version") == 0)
                R.state = 5;
            else if (strcasecmp(el->value.string, "changelog") == 0)
                R.state = 6;
            else
                THROW(vrel::AssertException, "Unsupported JSON element in product object: %s", el->value.string);
        } else {
            THROW(vrel::AssertException, "Invalid JSON element type in the product object: %d", type);
        }
        break;
    case 4:
        if (type != vrel::JSON::Integer)
            THROW(vrel::AssertException, "Invalid date type: %d", type);
        R.product->date = el->value.integer;
        R.state = 3;
        break;
    case 5:
        if (type != vrel::JSON::String)
            THROW(vrel::AssertException, "Invalid version type: %d", type);
        copy(R.product->version, sizeof R.product->version, el->value.string);
        R.state = 3;
        break;
    case 6:
        if (type != vrel::JSON::String)
            THROW(vrel::AssertException, "Invalid changelog type: %d", type);
        copy(R.product->changelog, sizeof R.product->changelog, el->value.string);
        R.state = 3;
        break;
    // State 1 lands here too, so any element after the outer object has closed throws.
    default:
        THROW(vrel::AssertException, "Invalid parser state: %d", R.state);
    }
}

/** The feed's texts reach an administration page: escaped, and the changelog only as an https link. */
struct Announcement {
    // The arena is declared before version and changelog, so it is built before their initializers
    // write into it. The escaped texts live only as long as this Announcement.
    std::pmr::monotonic_buffer_resource arena;
    const char *version;
    const char *changelog;
    explicit Announcement(const Product &P)
        : version(vrel::Str::entityify(&arena, P.version)), changelog(vrel::Str::entityify(&arena, P.changelog)) {}
};

bool isHttps(const char *url) { return strncasecmp(url, "https://", 8) == 0 && url[8]; }

void announceCorvan(const Product &P) {
    // The message is cleared when the switch is off, when the feed gives no version, or when the
    // version equals the running one without regard to case. Any other version is announced.
    if (!checkCorvan.load() || !*P.version || strcasecmp(P.version, vrel::Container::Version) == 0) {
        System_Messages->unset(CorvanKey);
        return;
    }
    // This check comes after the switch and version checks, so a bad link throws only when there
    // is something to announce. checkRelease's catch turns that throw into the status.
    if (!isHttps(P.changelog))
        THROW(vrel::AssertException, "the changelog of version %s is not an https address", P.version);
    Announcement A(P);
    System_Messages->set(CorvanKey, Severity, P.date,
                         "New Corvan version %s is available, see <a href=\"%s\" target=\"_blank\" "
                         "rel=\"noopener noreferrer\">changelog</a>\n",
                         A.version, A.changelog);
}

void announceVigil(const Product &P) {
    // The message is dropped for a release dated at or before OldestAgentRelease.
    if (!checkVigil.load() || P.date <= OldestAgentRelease || !*P.version) {
        System_Messages->unset(VigilKey);
        return;
    }
    bool behind = false;
    // behind becomes true as soon as one cached host's version differs from the feed's. With no
    // hosts it stays false and the message is cleared.
    HostObject::mapRead([&](HostObject &H) {
        if (strcasecmp(H.version.c_str(), P.version) != 0)
            behind = true;
    });
    if (!behind) {
        System_Messages->unset(VigilKey);
        return;
    }
    if (!isHttps(P.changelog))
        THROW(vrel::AssertException, "the changelog of version %s is not an https address", P.version);
    Announcement A(P);
    System_Messages->set(VigilKey, Severity, P.date,
                         "New Vigil version %s is available, some hosts are not up to date. See <a href=\"%s\" "
                         "target=\"_blank\" rel=\"noopener noreferrer\">changelog</a>\n",
                         A.version, A.changelog);
}

void run(vrel::Task &) { checkRelease(); }

// Must be called with `lock` held.
void startTask() {
    // The task repeats every 86400 seconds. The caller holds `lock`, which is why the task pointer
    // is set here without taking it.
    task = Scheduler->task("Check for updates");
    task->periodic(0, 86400);
    task->setWorker(run);
    task->start();
    vrel::Error::debug("Check for updates started\n");
}

// column is always one of the two fixed names that this file passes. The UPDATE has no WHERE
// clause, so it writes every row of the corvan table.
void storeCheck(marlo::Connection &db, const char *column, bool on) {
    db.execute("UPDATE corvan SET %s=%d;", column, on ? 1 : 0);
}

// Turning a switch off unsets its message at once. While either switch stays on, the task is made
// if missing and a check runs now on the calling thread. Once both are off, the task is detached
// under `lock` but stopped outside it: the stop waits for a running check, and that check takes
// `lock` in getFeed and setStatus.
void adoptCheck(std::atomic<bool> &flag, long long key, bool on) {
    flag.store(on);
    if (!on && System_Messages)
        System_Messages->unset(key);
    if (checkVigil.load() || checkCorvan.load()) {
        {
            std::lock_guard guard(lock);
            if (!task)
                startTask();
        }
        checkRelease();
    } else {
        vrel::Task *stopping;
        {
            std::lock_guard guard(lock);
            stopping = task;
            task = nullptr;
        }
        if (stopping) {
            TaskSupport::stop(stopping);
            vrel::Error::debug("Check for updates stopped\n");
        }
    }
}

// An unchanged value returns before any database work. The inner block returns the connection
// before adoptCheck, which may run a whole network check.
void setCheck(std::atomic<bool> &flag, const char *column, long long key, bool on) {
    if (flag.load() == on)
        return;
    {
        marlo::Connection db = Connection_Pool ? Connection_Pool->getConnection() : marlo::Connection();
        if (!db)
            THROW_PLAIN(marlo::SQLException, "Cannot update the version check task -- Database connection not available");
        storeCheck(db, column, on);
    }
    adoptCheck(flag, key, on);
}

} // namespace

// A null, non-https or unparseable address throws, and the stored feed stays as it was; a null
// shows as "(null)" in the message.
void setFeed(const char *url) {
    if (!url || !isHttps(url) || !vrel::URL::parse(url))
        THROW(vrel::AssertException, "The release feed must be an https URL: %s", url ? url : "(null)");
    std::lock_guard guard(lock);
    feed = url;
}

std::string getFeed() {
    std::lock_guard guard(lock);
    // An empty stored feed means no address was set, so DefaultFeed is used.
    return feed.empty() ? DefaultFeed : feed;
}

void checkRelease() {
    // The address is copied under the lock, so a concurrent setFeed cannot change it during the
    // fetch.
    std::string address = getFeed();
    std::unique_ptr<vrel::URL> url = vrel::URL::parse(address.c_str());
    if (!url) {
        vrel::Error::error("Connection failed: %s\n", address.c_str());
        return;
    }
    char line[LineSize] = "";
    bool read = false;
    try {
        vrel::URLClient client(*url);
        vrel::InputStream &in = client.getInputStream();
        // A non-200 answer is thrown inside the try, so it is reported like a failed connection.
        if (client.getConnection().status() != 200)
            THROW(vrel::ServletException, "HTTP status %d", client.getConnection().status());
        read = in.readLine(line, sizeof line) != nullptr;
        if (!read)
            setStatus(vrel::Exception::format("Cannot read from %s", url->toRedactedString()), true);
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        setStatus(vrel::Exception::format("Connection to %s failed -- %s: %s", url->toRedactedString(), c.name, c.message),
                  true);
        return;
    }
    if (!read)
        return;
    try {
        Release R;
        vrel::JSONElement el{};
        el.context = &R;
        el.handler = handle;
        vrel::JSON::parse(line, &el);
        // The outer object must have closed. A feed cut at 4095 characters stops in state 2 or 3
        // and fails here.
        if (R.state != 1)
            THROW(vrel::AssertException, "The JSON parser is in unexpected state: %d", R.state);
        // A throw from announceCorvan skips announceVigil, leaving the agent message as the
        // previous check left it.
        announceCorvan(R.corvan);
        announceVigil(R.vigil);
        setStatus("Success", false);
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        setStatus(vrel::Exception::format("Failed to parse response from %s -- %s: %s", url->toRedactedString(), c.name,
                                          c.message),
                  true);
    }
}

void keepFeedSetting() {
    // This runs before the container clears the environment; init reads the value kept here.
    const char *configured = getenv("CORVAN_RELEASE_FEED");
    std::lock_guard guard(lock);
    startFeed = configured ? configured : "";
}

// A non-empty kept value wins over the current environment. A bad address makes setFeed throw
// before the switches are read, so init fails without starting a task.
void init() {
    std::string configured;
    {
        std::lock_guard guard(lock);
        configured = startFeed;
    }
    if (configured.empty())
        if (const char *now = getenv("CORVAN_RELEASE_FEED"))
            configured = now;
    if (!configured.empty())
        setFeed(configured.c_str());
    {
        marlo::Connection db = Connection_Pool ? Connection_Pool->getConnection() : marlo::Connection();
        if (!db)
            THROW_PLAIN(marlo::SQLException, "Cannot initialize the version check -- Database connection not available");
        marlo::ResultSet &r = db.executeQuery("SELECT checkvigilversion, checkcorvanversion FROM corvan;");
        // The settings come from the first row of the corvan table; an empty table fails init.
        if (!r.next())
            THROW_PLAIN(vrel::ServletException, "Cannot initialize the version check task state");
        checkVigil.store(r.getInt(1) != 0);
        checkCorvan.store(r.getInt(2) != 0);
    }
    // init runs no check itself; the first check is the scheduler's.
    if (checkVigil.load() || checkCorvan.load()) {
        std::lock_guard guard(lock);
        startTask();
    }
}

void destroy() {
    // As in adoptCheck, the stop runs outside `lock`, so a check in progress can finish its
    // setStatus.
    vrel::Task *stopping;
    {
        std::lock_guard guard(lock);
        stopping = task;
        task = nullptr;
    }
    TaskSupport::stop(stopping);
}

bool getVigil() { return checkVigil.load(); }
bool getCorvan() { return checkCorvan.load(); }

std::string getStatus() {
    std::lock_guard guard(lock);
    return status;
}

// Each setter pairs a switch with its column and message key; a failed database write throws
// before the switch in memory changes.
void setVigil(bool on) { setCheck(checkVigil, "checkvigilversion", VigilKey, on); }
void setCorvan(bool on) { setCheck(checkCorvan, "checkcorvanversion", CorvanKey, on); }
void storeVigil(marlo::Connection &db, bool on) { storeCheck(db, "checkvigilversion", on); }
void storeCorvan(marlo::Connection &db, bool on) { storeCheck(db, "checkcorvanversion", on); }
void adoptVigil(bool on) { adoptCheck(checkVigil, VigilKey, on); }
void adoptCorvan(bool on) { adoptCheck(checkCorvan, CorvanKey, on); }

} // namespace corvan::CheckUpdatesTask
