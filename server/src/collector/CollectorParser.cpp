// The element handlers of an agent report: one parser state per element that has children, a table
// of what each child sets. An element that a state does not know is skipped with everything inside it,
// and so are the children of an element that carries a value, so nothing of an unknown subtree (and no
// end tag inside it) is taken for a known element or the end of the report.
//
// The handlers check and record; nothing of the host (nor a name) changes while the report is read.
// Once it parsed whole, the recorded changes are applied to the host in report order.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "base/Error.hpp"
#include "cache/name/Name.hpp"
#include "collector/CollectorContext.hpp"
#include "collector/CollectorServlet.hpp"
#include "db/Sequence.hpp"
#include "descriptions/Codes.hpp"
#include "descriptions/Config.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "roles/AccessManager.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"
#include "xml/XMLParser.hpp"

using namespace vrel;

namespace corvan {

namespace {

using Limits = Collector::Limits;

// Each state names the element the parser is inside. Its number indexes Parent, StatTable and
// ContainerTable, and StateCount sizes those tables. The numbers matter: the default branch of
// startElement treats every state from System up to StateCount as a sub-state of a service.
enum State : int {
    Start = 0, Stop = 1, Root = 2, Platform = 3, Server = 4, Httpd = 5, Service = 6, Services = 7, ServiceGroup = 8,
    ServiceGroups = 9, HostGroups = 10, EventState = 11, System = 12, Load = 13, SystemCpu = 14, SystemMemory = 15,
    Swap = 16, ServiceCpu = 17, ServiceMemory = 18, Certificate = 19, Port = 20, Unix = 21, Icmp = 22, Block = 23,
    Inode = 24, Credentials = 25, Program = 26, Every = 27, Link = 28, Download = 29, DownloadBytes = 30,
    DownloadPackets = 31, DownloadErrors = 32, Upload = 33, UploadBytes = 34, UploadPackets = 35, UploadErrors = 36,
    Read = 37, ReadBytes = 38, ReadOperations = 39, Write = 40, WriteBytes = 41, WriteOperations = 42,
    ServiceTime = 43, Timestamps = 44, StateCount
};

/** The state that the end of each state's element returns to. */
constexpr int Parent[StateCount] = {
    Start, Stop, Stop, Root, Root, Server, Services, Root, ServiceGroups, Root, Root, Root, Service, System, System,
    System, System, Service, Service, Port, Service, Service, Service, Service, Service, Server, Service, Service,
    Service, Link, Download, Download, Download, Link, Upload, Upload, Upload, Service, Read, Read, Service, Write,
    Write, Service, Service};

// ---- Element names

// Every element name that a state knows. Each element's name is looked up once, without regard to case,
// and the states compare numbers instead of names in turn.
#define COLLECTOR_ELEMENTS(X) \
    X(access, "access") X(action, "action") X(address, "address") X(avg01, "avg01") X(block, "block") \
    X(bytes, "bytes") X(certificate, "certificate") X(change, "change") X(checksum, "checksum") \
    X(children, "children") X(collected_sec, "collected_sec") X(collected_usec, "collected_usec") \
    X(controlfile, "controlfile") X(count, "count") X(counter, "counter") X(cpu, "cpu") \
    X(credentials, "credentials") X(cron, "cron") X(download, "download") X(duplex, "duplex") X(errors, "errors") \
    X(event, "event") X(every, "every") X(fsflags, "fsflags") X(fstype, "fstype") X(gid, "gid") \
    X(hostgroups, "hostgroups") X(hostname, "hostname") X(httpd, "httpd") X(icmp, "icmp") X(id, "id") \
    X(inode, "inode") X(kilobyte, "kilobyte") X(kilobytetotal, "kilobytetotal") X(link, "link") X(load, "load") \
    X(localhostname, "localhostname") X(machine, "machine") X(memory, "memory") X(message, "message") \
    X(mode, "mode") X(modify, "modify") X(monitor, "monitor") X(monitormode, "monitormode") X(name, "name") \
    X(now, "now") X(number, "number") X(onreboot, "onreboot") X(operations, "operations") X(output, "output") \
    X(packets, "packets") X(password, "password") X(path, "path") X(pendingaction, "pendingaction") \
    X(percent, "percent") X(percenttotal, "percenttotal") X(pid, "pid") X(platform, "platform") X(poll, "poll") \
    X(port, "port") X(portnumber, "portnumber") X(ppid, "ppid") X(program, "program") X(protocol, "protocol") \
    X(read, "read") X(release, "release") X(request, "request") X(responsetime, "responsetime") X(run, "run") \
    X(server, "server") X(service, "service") X(servicegroup, "servicegroup") X(servicegroups, "servicegroups") \
    X(services, "services") X(servicetime, "servicetime") X(size, "size") X(speed, "speed") X(ssl, "ssl") \
    X(startdelay, "startdelay") X(state, "state") X(status, "status") X(status_hint, "status_hint") X(swap, "swap") \
    X(system, "system") X(threads, "threads") X(timestamps, "timestamps") X(total, "total") X(type, "type") \
    X(uid, "uid") X(unix_, "unix") X(upload, "upload") X(uptime, "uptime") X(usage, "usage") X(user, "user") \
    X(username, "username") X(valid, "valid") X(version, "version") X(vigil, "vigil") X(wait, "wait") \
    X(write, "write")

// Tag 0 is unknown, and each X of the list becomes one enumerator in list order. A tag's number is
// therefore also its index in TagNames, and a slot of TagTable that holds 0 reads as unknown.
enum class Tag : int {
    unknown,
#define TAG(id, text) id,
    COLLECTOR_ELEMENTS(TAG)
#undef TAG
    end_
};

// Indexed by Tag. Entry 0 is the empty name of Tag::unknown, so TagNames[t] is the lower-case name
// of tag t, and TagTable builds its keys from these.
constexpr std::string_view TagNames[] = {
    "",
#define TAG(id, text) text,
    COLLECTOR_ELEMENTS(TAG)
#undef TAG
};

/** A name of up to 16 bytes as two words, zero beyond its end; its hash picks a slot of the table. */
struct TagKey {
    // low holds bytes 0 to 7 of the name and high holds bytes 8 to 15, the first byte in the
    // lowest bits. The key stores no length; a shorter name leaves its tail bytes zero.
    uint64_t low = 0, high = 0;
    // ORs the byte in at its place, so the key must start out zero. For example, 'v' at 0 sets the
    // lowest byte of low, and 'e' at 9 sets the second byte of high.
    constexpr void put(size_t at, unsigned char c) noexcept {
        (at < 8 ? low : high) |= static_cast<uint64_t>(c) << (8 * (at % 8));
    }
    /** One of 1,024 slots; the seed varies the hash. */
    constexpr size_t slot(uint64_t seed) const noexcept {
        // Both words are multiplied and XORed, and the shift by 54 keeps the top 10 bits, a slot
        // from 0 to 1023, which matches TagTable::Size. The seed changes only the first
        // multiplier, in steps of two, so each seed gives another spread of the same keys.
        return static_cast<size_t>((low * (0x9E3779B97F4A7C15ull + 2 * seed) ^ high * 0xC2B2AE3D27D4EB4Full) >> 54);
    }
    // Compares both words, so find accepts a slot's tag only when the whole name matches, not just
    // the slot.
    constexpr bool operator==(const TagKey &) const = default;
};
// Every known name is shorter than this (see the static_assert below), so tagOf refuses a longer
// name before it reads it, and a key never needs more than two words.
constexpr size_t TagKeyLength = 16;

/** The names by their keys, in a table where no two share a slot (the seed of the hash is searched when the
 *  program is built), so a name is found or refused with one comparison. A slot holds the tag, 0 when empty. */
struct TagTable {
    // Must equal the 1,024 values that TagKey::slot can give.
    static constexpr size_t Size = 1024;
    uint64_t seed = 0;
    // The tag in each slot, 0 for an empty slot. A byte is enough because the tags number fewer
    // than 256.
    uint8_t slot[Size] = {};
    // key[0] is left zero for Tag::unknown.
    TagKey key[static_cast<int>(Tag::end_)] = {};
    // Runs while compiling, because Tags is constexpr. A seed must turn up within the compiler's
    // evaluation limits, or the build fails instead of the lookup going wrong at run time.
    constexpr TagTable() {
        // Builds each tag's key from its name, with the same byte layout that tagOf produces from
        // a parsed name.
        for (int t = 1; t < static_cast<int>(Tag::end_); t++)
            for (size_t at = 0; at < TagNames[t].size(); at++)
                key[t].put(at, static_cast<unsigned char>(TagNames[t][at]));
        // Tries the seeds 0, 1, 2 and so on until every tag has a slot of its own.
        for (;; seed++) {
            bool apart = true;
            // Each attempt starts from an empty table, so the slots of a failed seed leave nothing
            // behind.
            for (uint8_t &s : slot)
                s = 0;
            // Places the tags in order and stops at the first collision.
            for (int t = 1; t < static_cast<int>(Tag::end_) && apart; t++) {
                uint8_t &s = slot[key[t].slot(seed)];
                // apart turns false when the slot already holds a tag. The write below still
                // happens, but the attempt is dropped and the table is cleared for the next seed.
                apart = s == 0;
                s = static_cast<uint8_t>(t);
            }
            // Keeps the first seed for which no two tags collided, together with its filled table.
            if (apart)
                return;
        }
    }
    constexpr Tag find(const TagKey &k) const noexcept {
        // One lookup picks the only slot where the name could be. An empty slot gives 0, and
        // anything matched for tag 0 still returns Tag::unknown.
        uint8_t t = slot[k.slot(seed)];
        // A name that falls into another tag's slot fails this comparison, so an unknown name is
        // refused with this one test.
        return key[t] == k ? static_cast<Tag>(t) : Tag::unknown;
    }
};
// Each slot is a uint8_t, so every tag number, end_ included, must fit in a byte.
static_assert(static_cast<int>(Tag::end_) < 256, "a tag fits a slot");
// Guarantees every name fits a key and is below the length at which tagOf refuses.
static_assert(std::all_of(std::begin(TagNames), std::end(TagNames), [](std::string_view name) { return name.size() < TagKeyLength; }));
// The one table, filled at compile time; tagOf reads only this.
constexpr TagTable Tags;

/** The word with its letters A to Z in lower case, eight bytes at once ("C" locale, as Str::isEqual). */
constexpr uint64_t lowered(uint64_t word) noexcept {
    // Ones has 0x01 in each byte and High has 0x80 in each byte. Each byte is worked on separately
    // within the 64-bit word.
    constexpr uint64_t Ones = 0x0101010101010101ull, High = 0x8080808080808080ull;
    // Clears each byte's top bit, so each byte is at most 0x7F and the additions below cannot
    // carry into the next byte: 0x7F + 0x3F = 0xBE.
    uint64_t seven = word & ~High;
    // A byte's top bit becomes set in aboveZ when the byte is past 'Z', and in fromA when it is
    // 'A' or more. For 'A' (0x41): aboveZ is 0x66 and fromA is 0x80.
    uint64_t aboveZ = seven + Ones * (0x7F - 'Z'), fromA = seven + Ones * (0x80 - 'A');
    // The XOR keeps the top bit only for bytes from 'A' to 'Z'. The AND with ~word drops bytes
    // that had their top bit set, such as 0xC1, whose low seven bits are 'A'.
    uint64_t upper = (fromA ^ aboveZ) & ~word & High;
    // Shifting by 2 moves each byte's 0x80 onto 0x20 in the same byte, the case bit, so 0x41 'A'
    // becomes 0x61 'a'.
    return word | upper >> 2;
}
// The test word holds 'a', 'z', '~', '?', '@', 'A', 'Z' and '['. Only 0x41 and 0x5A change, to
// 0x61 and 0x7A. The neighbours 0x40 and 0x5B, and 0xDA, 0xC1 and 0x00, stay as they were.
static_assert(lowered(0x5B5A41403F7E7A61ull) == 0x5B7A61403F7E7A61ull && lowered(0xDAC100ull) == 0xDAC100ull,
              "A to Z lowered, their neighbours and bytes past ASCII kept");

/** n bytes (at most 8) from at as a word, the first the lowest, read without going past them. */
uint64_t bytesOf(const char *at, size_t n) noexcept {
    // memcpy reads width bytes from any address without an alignment demand, and the result is
    // widened with zeros above them.
    auto load = [at](size_t offset, auto width) {
        memcpy(&width, at + offset, sizeof width);
        return static_cast<uint64_t>(width);
    };
    // Two loads that overlap in the middle hold the same bytes there.
    if (n >= 4)
        return load(0, uint32_t{}) | load(n - 4, uint32_t{}) << (8 * (n - 4));
    // For n of 2 or 3, the same with two-byte loads. For n = 3 they cover bytes 0–1 and 1–2.
    if (n >= 2)
        return load(0, uint16_t{}) | load(n - 2, uint16_t{}) << (8 * (n - 2));
    // One byte, or zero for an empty name. The cast to unsigned char keeps a byte of 0x80 or more
    // from being sign-extended.
    return n ? static_cast<unsigned char>(*at) : 0;
}

/** The element's name as a tag, compared without regard to case. A name's bytes are read as words, so
 *  that its length decides no branch per byte. */
Tag tagOf(const char *name) noexcept {
    // bytesOf's memcpy puts the first byte lowest only on a little-endian machine, and that is the
    // layout TagKey::put gives the table's keys.
    static_assert(std::endian::native == std::endian::little, "a key's first byte is its low word's lowest");
    size_t length = strlen(name);
    // A name of 16 bytes or more cannot be a known tag; refusing it here keeps every key within
    // two words.
    if (length >= TagKeyLength)
        return Tag::unknown;
    TagKey key;
    if (length <= 8) {
        // Up to eight bytes go into low; high stays zero, as in the table's key of a short name.
        key.low = bytesOf(name, length);
    } else {
        // A name of 9 to 15 bytes is split. For example, "collected_usec" (14 bytes) puts
        // "collecte" in low and the 6 bytes "d_usec" in high.
        key.low = bytesOf(name, 8);
        key.high = bytesOf(name + 8, length - 8);
    }
    // The table's names are all lower case, so lowering the key lets "Vigil" or "VIGIL" find
    // Tag::vigil. Digits and '_' pass unchanged.
    key.low = lowered(key.low);
    key.high = lowered(key.high);
    return Tags.find(key);
}

[[noreturn]] void tooLarge(CollectorContext &C, const char *what, long long limit) {
    // Set before the throw, so that whoever catches the exception can tell a bound from any other
    // refusal and answer 413.
    C.tooLarge = true;
    THROW(AssertException, "Report too large -- more than %lld %s", limit, what);
}

/** The length of the element's text (0 for none); more than max bytes is refused. */
size_t textLength(CollectorContext &C, const char *t, size_t max) {
    // A null text has length 0. The length is checked before anything copies the text.
    size_t length = t ? strlen(t) : 0;
    if (length > max)
        tooLarge(C, "bytes in an element's text", static_cast<long long>(max));
    return length;
}

/** The element's text, at most max bytes, where the parser holds it. */
std::string_view textView(CollectorContext &C, const char *t, size_t max = Limits::Text) {
    size_t length = textLength(C, t, max);
    // The view points into the parser's buffer and is valid only during the callback, which is why
    // the callers copy it (text, exact, keep).
    return t ? std::string_view(t, length) : std::string_view();
}

/** Turns each control character of the text but the tab (C0, DEL and C1, which XML lets a report carry
 *  as a character reference) into a blank, in place, and gives the new length. A reported name or text
 *  thus holds no line break that would start a line of its own in a mail, a log or a page. */
size_t plain(char *s, size_t n) noexcept {
    // Compacts in place. out never passes in, so a byte is read before it can be overwritten.
    size_t out = 0;
    for (size_t in = 0; in < n; in++) {
        unsigned char c = static_cast<unsigned char>(s[in]);
        // C0 controls other than the tab, and DEL, become one blank each.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            s[out++] = ' ';
        } else if (c == 0xC2 && in + 1 < n && static_cast<unsigned char>(s[in + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[in + 1]) <= 0x9F) {
            s[out++] = ' ';
            // Skips the second byte of the pair just replaced.
            in++;
        } else {
            s[out++] = s[in];
        }
    }
    // The new length, never more than n. The callers cut their string to it.
    return out;
}

std::string plain(std::string s) {
    // Drops the tail left behind by the compaction.
    s.resize(plain(s.data(), s.size()));
    return s;
}

/** The element's text, a copy with its control characters as blanks. */
std::string text(CollectorContext &C, const char *t, size_t max = Limits::Text) { return plain(std::string(textView(C, t, max))); }

/** The same, byte for byte: an identity or a credential, which the agent compares as it sent it. */
std::string exact(CollectorContext &C, const char *t, size_t max = Limits::Name) { return std::string(textView(C, t, max)); }

/** An int within [low, high]; a value outside is refused, never passed on to a table lookup. */
int integer(const char *t, long long low, long long high, const char *name) {
    // The value is parsed as a long long and compared before it is narrowed, so a number past the
    // bounds is refused instead of wrapping.
    long long v = Str::parseLLong(t);
    // The throw ends the parse. Since nothing was applied yet, the host stays as it was.
    if (v < low || v > high)
        THROW(AssertException, "Value of <%s> out of range: %lld", name, v);
    return static_cast<int>(v);
}
// The full int range: only a value that does not fit an int is refused.
int integer(const char *t, const char *name) { return integer(t, INT32_MIN, INT32_MAX, name); }

void markChanged(CollectorContext &C) {
    // A new host stays New, so that it is still saved as a new one; any other state becomes
    // Changed.
    if (C.hoststate != CollectorContext::New)
        C.hoststate = CollectorContext::Changed;
}

std::string lower(std::string s) {
    // Lowers the copy in place and returns it, leaving the caller's string as it was.
    Str::toLower(s.data());
    return s;
}

// ---- The record of changes

enum Code : int {
    // What each recorded change means when apply replays it. Service-level codes come between a
    // ServiceStart and its ServiceEnd.
    PlatformCpu, PlatformMemory, PlatformSwap, PlatformWord, Poll, StartDelay, LocalHostName, AgentUptime, ControlFile,
    Ssl, PortIn, Address, ServicesStart, ServiceStart, ServiceField, Stat, ServiceUptime, Bytes, Operations, EveryType,
    EveryCounter, EveryNumber, EveryCron, ServiceTimeValue, ServiceEnd, GroupStart, GroupMember, EventEnd
};
// Fields of ServiceField.
enum Field : int { TypeField, StatusHintField, MonitorField, OnRebootField, PendingActionField, StatusField, MonitorModeField };

// Offsets rather than pointers are kept, because texts may reallocate as it grows. For example,
// with texts "eth0\0" (5 bytes), keeping "sda" returns 5 and texts becomes "eth0\0sda\0".
int keep(CollectorContext &C, std::string_view t) {
    int at = static_cast<int>(C.texts.size());
    C.texts.append(t);
    // Blanks the control characters of only the appended part and drops the bytes that compaction
    // freed.
    C.texts.resize(at + plain(C.texts.data() + at, t.size()));
    // The NUL ends the text, so textOf can hand it out as a C string.
    C.texts.push_back('\0');
    return at;
}

CollectorContext::Change &record(CollectorContext &C, int code, int type = 0) {
    // The new change has kind 0, no text or descriptor (-1), and zero values. The reference is
    // good until the next record, which may move the vector.
    return C.changes.emplace_back(CollectorContext::Change{code, type, 0, -1, -1, 0, 0});
}
void record(CollectorContext &C, int code, int type, long long number) { record(C, code, type).number = number; }
void recordText(CollectorContext &C, int code, int type, std::string_view t) { record(C, code, type).text = keep(C, t); }

// The pointer is valid only while texts does not grow. In apply nothing is kept any more, so it
// lasts through the whole replay.
const char *textOf(const CollectorContext &C, int at) { return at < 0 ? nullptr : C.texts.c_str() + at; }

// ---- The root

void startRoot(CollectorContext &C, const char **attributes) {
    const char *id = XMLParser::getAttribute("id", attributes);
    // A missing id is read as an agent too old to send one.
    if (!id)
        THROW(AssertException,
              "The id attribute is missing in vigil element -- Corvan %s requires Vigil %d.%d or later, please upgrade Vigil",
              ProductVersion, AgentVersionMajor, AgentVersionMinor);
    // An empty id is refused on its own, with a different message.
    if (!*id)
        THROW_PLAIN(AssertException, "The vigil id attribute is empty -- please remove Vigil's id file and restart Vigil");
    // The identity is kept byte for byte, bounded by Limits::Name, for the failure line and a new
    // host.
    C.vigilid = exact(C, id);
    const char *version = XMLParser::getAttribute("version", attributes);
    // A missing version is refused like an unsupported one.
    if (!version || !Config::isSupportedVersion(version))
        THROW(AssertException,
              "Unsupported Vigil version (%s) -- Corvan %s requires Vigil %d.%d or later, please upgrade Vigil",
              version ? version : "?", ProductVersion, AgentVersionMajor, AgentVersionMinor);
    C.version = text(C, version, Limits::Name);
    // The report's time, from the first of the context's timeframes.
    int64_t now = C.timeframes[0];
    // On a connector's loop the host is borrowed only if that can be done without waiting.
    // Otherwise the borrow may wait. The borrow stays in C.borrowed until the report is applied.
    if ((C.borrowed = C.onLoop ? HostObject::tryGetByVigilId(id) : HostObject::getByVigilId(id))) {
        C.host = C.borrowed.get();
        C.hoststate = CollectorContext::Unchanged;
        // Collector access to this very host is required. With no access manager the report is
        // refused.
        if (!Access_Manager || !Access_Manager->checkHostPermission(C.host->id, C.userid, AccessManager::CollectorAccess))
            THROW_PLAIN(ServletException, "Permission denied");
        // A host whose last write failed is handled as new, so that the replay saves it whole
        // again.
        if (C.host->flags & HostObject::WriteFailed)
            C.hoststate = CollectorContext::New;
    } else if (C.onLoop) {
        // Nothing has changed yet, so leaving the loop here costs only the parse so far.
        throw CollectorContext::LeaveLoop(); // a new agent, or its host held elsewhere
    } else {
        // Making a host needs collector access to any host, not just one.
        if (!Access_Manager || !Access_Manager->checkHostPermission(AccessManager::AnyHost, C.userid, AccessManager::CollectorAccess)) {
            // Reset so that nothing downstream takes the refused report for a new host.
            C.hoststate = CollectorContext::None;
            THROW_PLAIN(ServletException,
                        "Permission denied: collector role with any-host permission is required to be able to create a new host");
        }
        // Not cached: a refused report frees it.
        C.hoststate = CollectorContext::New;
        // The context owns the new host until it is saved. The id is taken from the sequence at
        // once.
        C.made = std::make_unique<HostObject>(Sequence::next());
        C.host = C.made.get();
        C.host->status = HostStatus_Active;
        C.host->portout = -1;
        C.host->vigilid = C.vigilid;
        C.host->statusheartbeat = 1;
        // A new host's status counts as changed at the report's time.
        C.host->statusmodified = now;
    }
    const char *incarnation = XMLParser::getAttribute("incarnation", attributes);
    C.incarnation = Str::parseLLong(incarnation);
    // A host to save again, or a new incarnation (its host groups read the database): not on the loop.
    if (C.onLoop && (C.hoststate != CollectorContext::Unchanged || C.incarnation != C.host->incarnation))
        throw CollectorContext::LeaveLoop();
    C.state = Root;
}

// ---- Host elements

void platform(CollectorContext &C, Tag tag, const char *name, const char *t) {
    // The four platform words in the order of the words array in apply: name 0, release 1, version
    // 2, machine 3. Any other tag gives -1.
    int word = tag == Tag::name ? 0 : tag == Tag::release ? 1 : tag == Tag::version ? 2 : tag == Tag::machine ? 3 : -1;
    if (tag == Tag::cpu)
        record(C, PlatformCpu, 0, integer(t, 0, INT32_MAX, name));
    else if (tag == Tag::memory)
        record(C, PlatformMemory, 0, Str::parseLLong(t));
    else if (tag == Tag::swap)
        record(C, PlatformSwap, 0, Str::parseLLong(t));
    else if (word >= 0)
        recordText(C, PlatformWord, word, textView(C, t));
}

void server(CollectorContext &C, Tag tag, const char *name, const char *t) {
    if (tag == Tag::poll)
        record(C, Poll, 0, integer(t, name));
    else if (tag == Tag::startdelay)
        record(C, StartDelay, 0, integer(t, name));
    else if (tag == Tag::localhostname) {
        std::string value = text(C, t, Limits::Name);
        // An empty local host name is not recorded, so the host keeps the name it has.
        if (!value.empty())
            recordText(C, LocalHostName, 0, value);
    } else if (tag == Tag::uptime)
        record(C, AgentUptime, 0, Str::parseLLong(t));
    else if (tag == Tag::controlfile) {
        std::string value = text(C, t, Limits::Text);
        // Likewise, an empty control file name changes nothing.
        if (!value.empty())
            recordText(C, ControlFile, 0, value);
    }
}

void httpd(CollectorContext &C, Tag tag, const char *name, const char *t) {
    if (tag == Tag::ssl)
        record(C, Ssl, 0, integer(t, 0, 1, name));
    else if (tag == Tag::port)
        record(C, PortIn, 0, integer(t, 0, 65535, name));
    else if (tag == Tag::address) {
        std::string value = text(C, t, Limits::Name);
        // An empty address is not recorded, so applyAddress never sees an empty value.
        if (!value.empty())
            recordText(C, Address, 0, value);
    }
}

// ---- Services

void startService(CollectorContext &C, const char **attributes) {
    // Counts the services of this report. checkServiceBound later weighs them against those the
    // host already holds.
    if (++C.services > Limits::Services)
        tooLarge(C, "services", Limits::Services);
    const char *name = XMLParser::getAttribute("name", attributes);
    // The name attribute is required of every service element.
    VREL_ASSERT(name);
    // Names are lower-cased, so "Sshd" and "sshd" are one service.
    recordText(C, ServiceStart, 0, lower(text(C, name, Limits::Name)));
    // Nothing of the service before carries over.
    C.descriptor.clear();
    // Limits::Descriptors applies per service.
    C.descriptors = 0;
    C.state = Service;
}

/** The descriptor of a port or socket test, when one is being built. */
const char *descriptor(CollectorContext &C) { return C.descriptor.empty() ? nullptr : C.descriptor.c_str(); }

/** Adds the element's text, between before and after, to the descriptor being built. */
void appendDescriptor(CollectorContext &C, const char *before, const char *t, const char *after = "") {
    // Each piece is bounded by Limits::Name, and the whole descriptor by four times that.
    size_t length = textLength(C, t, Limits::Name);
    // For a port, the pieces hostname "localhost", portnumber "80", request "/", protocol "HTTP"
    // and type "TCP" build "localhost:80/ [HTTP/TCP]".
    C.descriptor.append(before).append(t ? t : "", length).append(after);
    if (C.descriptor.size() > Limits::Name * 4)
        tooLarge(C, "bytes in a descriptor", Limits::Name * 4);
}

void countDescriptor(CollectorContext &C) {
    // Counts each port, socket and checksum of the service against Limits::Descriptors.
    if (++C.descriptors > Limits::Descriptors)
        tooLarge(C, "descriptors in a service", Limits::Descriptors);
}

// A statistic of a leaf: the type and how its text is read.
enum Kind { Agg, Dbl, Flt, Int, LLong, Str_, Log };
// One leaf: inside state, the element sets statistic type, read as kind.
struct StatOf {
    int state;
    Tag element;
    int type;
    Kind kind;
};

// Agg values are aggregated over the timeframes by applyStat. Every other kind is one value at the
// report's time. These leaves carry no descriptor.
constexpr StatOf Stats[] = {
    {Load, Tag::avg01, StatisticsType_LoadAverage, Agg},
    {SystemCpu, Tag::user, StatisticsType_CpuUser, Agg},
    {SystemCpu, Tag::system, StatisticsType_CpuSystem, Agg},
    {SystemCpu, Tag::wait, StatisticsType_CpuWait, Agg},
    {SystemMemory, Tag::percent, StatisticsType_MemoryPercent, Agg},
    {SystemMemory, Tag::kilobyte, StatisticsType_MemoryKilobyte, LLong},
    {Swap, Tag::percent, StatisticsType_SwapPercent, Agg},
    {Swap, Tag::kilobyte, StatisticsType_SwapKilobyte, LLong},
    {ServiceCpu, Tag::percent, StatisticsType_ProcessCpuPercent, Flt},
    {ServiceCpu, Tag::percenttotal, StatisticsType_ProcessCpuPercentTotal, Agg},
    {ServiceMemory, Tag::percent, StatisticsType_ProcessMemoryPercent, Flt},
    {ServiceMemory, Tag::percenttotal, StatisticsType_ProcessMemoryPercentTotal, Flt},
    {ServiceMemory, Tag::kilobyte, StatisticsType_ProcessMemoryKilobyte, LLong},
    {ServiceMemory, Tag::kilobytetotal, StatisticsType_ProcessMemoryKilobyteTotal, Agg},
    {Icmp, Tag::responsetime, StatisticsType_PingResponseTime, Agg},
    {Block, Tag::percent, StatisticsType_SpacePercent, Agg},
    {Block, Tag::usage, StatisticsType_SpaceUsage, Dbl},
    {Block, Tag::total, StatisticsType_SpaceTotal, Dbl},
    {Inode, Tag::percent, StatisticsType_InodePercent, Agg},
    {Inode, Tag::usage, StatisticsType_InodeUsage, LLong},
    {Inode, Tag::total, StatisticsType_InodeTotal, LLong},
    {Program, Tag::status, StatisticsType_ProgramStatus, Int},
    {Program, Tag::output, StatisticsType_ProgramOutput, Str_},
    {Link, Tag::state, StatisticsType_LinkState, Int},
    {Link, Tag::speed, StatisticsType_LinkSpeed, LLong},
    {Link, Tag::duplex, StatisticsType_LinkDuplex, Int},
    {DownloadBytes, Tag::now, StatisticsType_DownloadBytes, Agg},
    {DownloadBytes, Tag::total, StatisticsType_DownloadBytesTotal, LLong},
    {DownloadPackets, Tag::now, StatisticsType_DownloadPackets, Agg},
    {DownloadPackets, Tag::total, StatisticsType_DownloadPacketsTotal, LLong},
    {DownloadErrors, Tag::now, StatisticsType_DownloadErrors, LLong},
    {DownloadErrors, Tag::total, StatisticsType_DownloadErrorsTotal, LLong},
    {UploadBytes, Tag::now, StatisticsType_UploadBytes, Agg},
    {UploadBytes, Tag::total, StatisticsType_UploadBytesTotal, LLong},
    {UploadPackets, Tag::now, StatisticsType_UploadPackets, Agg},
    {UploadPackets, Tag::total, StatisticsType_UploadPacketsTotal, LLong},
    {UploadErrors, Tag::now, StatisticsType_UploadErrors, LLong},
    {UploadErrors, Tag::total, StatisticsType_UploadErrorsTotal, LLong},
    {Timestamps, Tag::access, StatisticsType_AccessTimestamp, LLong},
    {Timestamps, Tag::change, StatisticsType_ChangeTimestamp, LLong},
    {Timestamps, Tag::modify, StatisticsType_ModificationTimestamp, LLong},
};

/** The state and tag of each leaf of Stats, as its index plus one (0: none): a leaf is found with one
 *  lookup instead of a walk of the list. */
struct StatTable {
    // at[state][tag] holds the index in Stats plus one, and 0 where the pair is no leaf. If a pair
    // were listed twice, the later entry would win.
    uint8_t at[StateCount][static_cast<int>(Tag::end_)] = {};
    constexpr StatTable() {
        for (size_t i = 0; i < std::size(Stats); i++)
            at[Stats[i].state][static_cast<int>(Stats[i].element)] = static_cast<uint8_t>(i + 1);
    }
};
// i + 1 must fit a uint8_t.
static_assert(std::size(Stats) < 255, "an index fits a byte");
constexpr StatTable StatsByState;

/** The value of the text as the kind reads it, into the change. */
void readValue(CollectorContext &C, CollectorContext::Change &change, Kind kind, const char *t) {
    // The kind is recorded so that applyStat knows which field of the change holds the value.
    change.kind = kind;
    switch (kind) {
    case Agg:
    // Agg and Dbl are read as double.
    case Dbl: change.real = Str::parseDouble(t); break;
    // Flt is parsed as a float and held in the double field until applyStat narrows it again.
    case Flt: change.real = Str::parseFloat(t); break;
    // An int is range-checked, so a value that overflows ends the parse.
    case Int: change.number = integer(t, "value"); break;
    case LLong: change.number = Str::parseLLong(t); break;
    case Str_:
    // Text kinds are copied into texts with their control characters blanked, bounded by
    // Limits::Text.
    case Log: change.text = keep(C, textView(C, t)); break;
    }
}

void setStat(CollectorContext &C, int type, Kind kind, const char *desc, const char *t) {
    CollectorContext::Change &change = record(C, Stat, type);
    // The descriptor is copied now, because C.descriptor is cleared when the Port or Unix element
    // ends, long before the replay.
    if (desc)
        change.descriptor = keep(C, desc);
    readValue(C, change, kind, t);
}

/** A child of a service-level state that carries a value; false when the state does not know it. */
bool serviceLeaf(CollectorContext &C, Tag tag, const char *name, const char *t) {
    switch (C.state) {
    case Port:
        // The pieces build the port's descriptor in report order. A responsetime is keyed by what
        // was built before it, so pieces that come after it do not reach it.
        if (tag == Tag::hostname) appendDescriptor(C, "", t);
        else if (tag == Tag::portnumber) appendDescriptor(C, ":", t);
        else if (tag == Tag::request) appendDescriptor(C, "", t);
        else if (tag == Tag::protocol) appendDescriptor(C, " [", t, "/");
        else if (tag == Tag::type) appendDescriptor(C, "", t, "]");
        else if (tag == Tag::responsetime) setStat(C, StatisticsType_PortResponseTime, Agg, descriptor(C), t);
        else return false;
        return true;
    case Certificate:
        // Certificate sits inside Port, so it is keyed by the port's descriptor, which stays set
        // until the Port element ends.
        if (tag != Tag::valid)
            return false;
        setStat(C, StatisticsType_CertificateValidDays, Int, descriptor(C), t);
        return true;
    case Unix:
        // A socket's descriptor is "path [protocol]".
        if (tag == Tag::path) appendDescriptor(C, "", t);
        else if (tag == Tag::protocol) appendDescriptor(C, " [", t, "]");
        else if (tag == Tag::responsetime) setStat(C, StatisticsType_UnixResponseTime, Agg, descriptor(C), t);
        else return false;
        return true;
    case Every:
        // The type must be 0 to 3. Counter, number and cron are all recorded, but apply keeps them
        // only for the type they belong to.
        if (tag == Tag::type) record(C, EveryType, 0, integer(t, 0, 3, name));
        else if (tag == Tag::counter) record(C, EveryCounter, 0, integer(t, name));
        else if (tag == Tag::number) record(C, EveryNumber, 0, integer(t, name));
        else if (tag == Tag::cron) recordText(C, EveryCron, 0, text(C, t, Limits::Name));
        else return false;
        return true;
    case ReadBytes:
    case WriteBytes:
    case ReadOperations:
    case WriteOperations: {
        // Which statistic depends on the service's type, known when the report is applied: type 0 is the
        // count of a read, 1 its total, 2 and 3 those of a write.
        bool read = C.state == ReadBytes || C.state == ReadOperations;
        bool count = tag == Tag::count;
        if (!count && tag != Tag::total)
            return false;
        CollectorContext::Change &change =
            record(C, C.state == ReadBytes || C.state == WriteBytes ? Bytes : Operations, (read ? 0 : 2) + (count ? 0 : 1));
        if (count) {
            // An operations count is also kept as an integer, because apply hands it to endService
            // as the number of operations for the mean service time.
            if (change.code == Operations)
                change.number = Str::parseLLong(t);
            readValue(C, change, Agg, t);
        } else
            readValue(C, change, LLong, t);
        return true;
    }
    case ServiceTime: {
        // The index matches the held array in apply: read, write, wait, run.
        int which = tag == Tag::read ? 0 : tag == Tag::write ? 1 : tag == Tag::wait ? 2 : tag == Tag::run ? 3 : -1;
        if (which < 0)
            return false;
        record(C, ServiceTimeValue, which).real = Str::parseFloat(t);
        return true;
    }
    default:
        break;
    }
    // States without a case above fall back to the Stats table. A pair that is not found returns
    // false.
    if (int at = StatsByState.at[C.state][static_cast<int>(tag)]) {
        const StatOf &s = Stats[at - 1];
        setStat(C, s.type, s.kind, nullptr, t);
        return true;
    }
    return false;
}

/** A child of <service>: a value (true) or a new state; false when unknown. */
bool serviceChild(CollectorContext &C, Tag tag, const char *name, const char *t, const char **attributes) {
    // One switch for the state's many children: a jump, where a chain of tests took a dozen.
    auto open = [&C](int state) {
        // Each port or socket counts against the service's descriptors and starts a fresh
        // descriptor.
        if (state == Port || state == Unix) {
            countDescriptor(C);
            C.descriptor.clear();
        }
        C.state = state;
        // Returning false tells startElement that a state was opened, not a value read. It then
        // sees C.state differ from Service and does not skip.
        return false;
    };
    switch (tag) {
    case Tag::system: return open(System);
    case Tag::cpu: return open(ServiceCpu);
    case Tag::memory: return open(ServiceMemory);
    case Tag::port: return open(Port);
    case Tag::unix_: return open(Unix);
    case Tag::icmp: return open(Icmp);
    case Tag::block: return open(Block);
    case Tag::inode: return open(Inode);
    case Tag::program: return open(Program);
    case Tag::every: return open(Every);
    case Tag::link: return open(Link);
    case Tag::read: return open(Read);
    case Tag::write: return open(Write);
    case Tag::servicetime: return open(ServiceTime);
    case Tag::timestamps: return open(Timestamps);
    // Enumerated fields are bounded by their last value, so apply can never store an unknown type
    // or state. Status hint and status take any int.
    case Tag::type: record(C, ServiceField, TypeField, integer(t, 0, ServiceType_Last, name)); break;
    case Tag::status_hint: record(C, ServiceField, StatusHintField, integer(t, name)); break;
    case Tag::monitor: record(C, ServiceField, MonitorField, integer(t, 0, MonitoringState_Last, name)); break;
    case Tag::onreboot: record(C, ServiceField, OnRebootField, integer(t, 0, 2, name)); break;
    case Tag::pendingaction: record(C, ServiceField, PendingActionField, integer(t, 0, Action_Last, name)); break;
    case Tag::status: record(C, ServiceField, StatusField, integer(t, name)); break;
    case Tag::monitormode: record(C, ServiceField, MonitorModeField, integer(t, 0, MonitoringMode_Manual, name)); break;
    case Tag::threads: setStat(C, StatisticsType_ProcessThreads, Agg, nullptr, t); break;
    case Tag::children: setStat(C, StatisticsType_ProcessChildren, Agg, nullptr, t); break;
    case Tag::fstype: setStat(C, StatisticsType_FilesystemType, Str_, nullptr, t); break;
    case Tag::fsflags:
        // An empty flags text records nothing.
        if (t && *t)
            setStat(C, StatisticsType_Flags, Str_, nullptr, t);
        break;
    case Tag::mode: setStat(C, StatisticsType_Mode, Int, nullptr, t); break;
    case Tag::uid: setStat(C, StatisticsType_Uid, Int, nullptr, t); break;
    case Tag::gid: setStat(C, StatisticsType_Gid, Int, nullptr, t); break;
    case Tag::pid: setStat(C, StatisticsType_Pid, Int, nullptr, t); break;
    case Tag::ppid: setStat(C, StatisticsType_ParentPid, Int, nullptr, t); break;
    case Tag::size: setStat(C, StatisticsType_Size, LLong, nullptr, t); break;
    case Tag::checksum: {
        // A checksum counts as a descriptor, and its type attribute becomes the descriptor of the
        // statistic.
        countDescriptor(C);
        std::string type = text(C, XMLParser::getAttribute("type", attributes), Limits::Name);
        setStat(C, StatisticsType_Checksum, Str_, type.empty() ? nullptr : type.c_str(), t);
        break;
    }
    // apply decides later: for the system service it is the platform uptime, otherwise the process
    // uptime.
    case Tag::uptime: record(C, ServiceUptime, 0, Str::parseLLong(t)); break;
    default: return false;
    }
    return true;
}

/** Children with children of their own, inside a service's sub-elements: the state each opens, by the
 *  state and tag it comes in (0: none). */
struct ContainerTable {
    // next[state][tag] is the nested state that the element opens, 0 where none. Start, which is
    // 0, is never a target.
    uint8_t next[StateCount][static_cast<int>(Tag::end_)] = {};
    constexpr ContainerTable() {
        struct { int state; Tag element; int next; } const Containers[] = {
            {System, Tag::load, Load}, {System, Tag::cpu, SystemCpu}, {System, Tag::memory, SystemMemory}, {System, Tag::swap, Swap},
            {Port, Tag::certificate, Certificate}, {Link, Tag::download, Download}, {Link, Tag::upload, Upload},
            {Download, Tag::bytes, DownloadBytes}, {Download, Tag::packets, DownloadPackets}, {Download, Tag::errors, DownloadErrors},
            {Upload, Tag::bytes, UploadBytes}, {Upload, Tag::packets, UploadPackets}, {Upload, Tag::errors, UploadErrors},
            {Read, Tag::bytes, ReadBytes}, {Read, Tag::operations, ReadOperations}, {Write, Tag::bytes, WriteBytes},
            {Write, Tag::operations, WriteOperations}};
        for (const auto &c : Containers)
            next[c.state][static_cast<int>(c.element)] = static_cast<uint8_t>(c.next);
    }
};
constexpr ContainerTable Containers;

bool serviceContainer(CollectorContext &C, Tag tag) {
    // The nested state is entered without a skip, so that its children are read and its end
    // returns through Parent.
    if (int next = Containers.next[C.state][static_cast<int>(tag)]) {
        C.state = next;
        return true;
    }
    return false;
}

// ---- Service groups, host groups, the event

void startServiceGroup(CollectorContext &C, const char **attributes) {
    if (++C.servicegroups > Limits::ServiceGroups)
        tooLarge(C, "service groups", Limits::ServiceGroups);
    const char *attribute = XMLParser::getAttribute("name", attributes);
    VREL_ASSERT(attribute);
    // The name is lower-cased, then its first letter raised: "WEB" and "web" both become "Web".
    std::string name = lower(text(C, attribute, Limits::Name));
    if (!name.empty())
        name[0] = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
    recordText(C, GroupStart, 0, name);
    // The member bound applies per group.
    C.groupMembers = 0;
    C.state = ServiceGroup;
}

void event(CollectorContext &C, Tag tag, const char *name, const char *t) {
    Event &E = C.event;
    if (tag == Tag::message) {
        // The message is scrubbed before it is cut, so the cut measures what is kept.
        std::string message = plain(t ? t : "");
        if (message.size() > Limits::Message) {
            // Cut on a character boundary.
            size_t cut = Limits::Message;
            // Bytes of the form 10xxxxxx continue a UTF-8 character. Backing up until message[cut]
            // starts a character keeps whole characters only; a two-byte character split at the
            // limit is dropped entirely.
            while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
                cut--;
            message.resize(cut);
        }
        E.message = message;
    } else if (tag == Tag::id) {
        // The kind must be none or one that has a description. An unknown kind is refused like a
        // value out of range.
        int kind = integer(t, 0, INT32_MAX, name);
        if (kind != EventKind_None && !Config::getDescriptionEvent(kind, EventState_Succeeded))
            THROW(AssertException, "Value of <%s> out of range: %d", name, kind);
        E.event = kind;
    } else if (tag == Tag::service)
        C.eventService = lower(text(C, t, Limits::Name));
    else if (tag == Tag::action) {
        E.action = integer(t, 0, INT32_MAX, name);
        // An action without a description is refused the same way.
        if (!Config::getDescriptionAction(E.action))
            THROW(AssertException, "Value of <%s> out of range: %d", name, E.action);
    } else if (tag == Tag::state) {
        // The state is bounded by its last value, and the service type by the last service type.
        E.state = integer(t, 0, EventState_Last, name);
    } else if (tag == Tag::type) {
        E.servicetype = integer(t, 0, ServiceType_Last, name);
    } else if (tag == Tag::collected_sec)
        E.collectedsec = Str::parseLLong(t);
    else if (tag == Tag::collected_usec)
        E.collectedusec = Str::parseLLong(t);
}

// ---- Parser callbacks

CollectorContext &context(void *userdata) { return *static_cast<CollectorContext *>(userdata); }

void startDocument(void *userdata) { context(userdata).state = Start; }

void startElement(const char *name, const char **attributes, const char *t, void *userdata) {
    CollectorContext &C = context(userdata);
    // Counted before the skip check, so even a skipped subtree cannot nest past Limits::Depth.
    if (++C.depth > Limits::Depth)
        tooLarge(C, "nested elements", Limits::Depth);
    if (C.skip > 0) {
        // Inside a skipped element only the nesting is counted; nothing is read, so a known name
        // in there is not taken for an element of the report.
        C.skip++;
        return;
    }
    // Values carry no children: whatever is inside one is skipped, like an unknown element.
    auto leaf = [&] { C.skip = 1; };
    Tag tag = tagOf(name);
    switch (C.state) {
    case Start:
        // Anything but vigil at the start falls through to the throw at the end.
        if (tag != Tag::vigil)
            break;
        startRoot(C, attributes);
        return;
    case Root:
        if (tag == Tag::platform) C.state = Platform;
        else if (tag == Tag::server) C.state = Server;
        else if (tag == Tag::hostgroups) {
            // Host group names are read only for a new incarnation.
            if (C.incarnation != C.host->incarnation)
                C.groupsdue = true;
            C.state = HostGroups;
        } else if (tag == Tag::services) {
            record(C, ServicesStart);
            C.state = Services;
        } else if (tag == Tag::servicegroups) C.state = ServiceGroups;
        else if (tag == Tag::event && !C.eventSeen) {
            C.eventSeen = true;
            C.state = EventState;
        } else {
            Error::debug("XML parse error -- element <%s> not allowed inside <vigil>\n", name);
            leaf();
        }
        return;
    case Platform: platform(C, tag, name, t); leaf(); return;
    case Server:
        if (tag == Tag::httpd) C.state = Httpd;
        else if (tag == Tag::credentials) C.state = Credentials;
        else { server(C, tag, name, t); leaf(); }
        return;
    case Httpd: httpd(C, tag, name, t); leaf(); return;
    case Credentials:
        // Credentials count as sent only when a password is given; a username alone leaves
        // credentials false.
        if (tag == Tag::username)
            C.username = exact(C, t);
        else if (tag == Tag::password) {
            C.password = exact(C, t);
            C.credentials = true;
        }
        leaf();
        return;
    case Services:
        if (tag == Tag::service)
            startService(C, attributes);
        else
            leaf();
        return;
    case Service:
        // A value read, or an unknown child while the state is still Service, is skipped. A child
        // that opened a nested state is not.
        if (serviceChild(C, tag, name, t, attributes))
            leaf();
        else if (C.state == Service)
            leaf(); // unknown child
        return;
    case ServiceGroups:
        if (tag == Tag::servicegroup)
            startServiceGroup(C, attributes);
        else
            leaf();
        return;
    case ServiceGroup:
        // Empty member names are ignored, and members are counted against the bound of their
        // group.
        if (tag == Tag::service && t && *t) {
            if (++C.groupMembers > Limits::ServicesInGroup)
                tooLarge(C, "services in a service group", Limits::ServicesInGroup);
            recordText(C, GroupMember, 0, lower(text(C, t, Limits::Name)));
        }
        leaf();
        return;
    case HostGroups:
        // The check runs before the push, so at most Limits::HostGroups names are kept.
        if (tag == Tag::name && t && *t && C.groupsdue) {
            if (C.hostgroups.size() >= static_cast<size_t>(Limits::HostGroups))
                tooLarge(C, "host groups", Limits::HostGroups);
            C.hostgroups.push_back(text(C, t, Limits::Name));
        }
        leaf();
        return;
    case EventState: event(C, tag, name, t); leaf(); return;
    default:
        // The sub-states of a service are either containers, which open a nested state, or leaves,
        // which are read and then skipped. Stop and any other state fall through to the throw.
        if (C.state >= System && C.state < StateCount && C.state != Credentials) {
            if (!serviceContainer(C, tag)) {
                serviceLeaf(C, tag, name, t);
                leaf();
            }
            return;
        }
        break;
    }
    // Ends the parse with nothing of the host changed, like every refusal here.
    THROW(AssertException, "XML start element parse error -- invalid tag <%s> (parser state: %d)", name, C.state);
}

void endElement(const char *name, void *userdata) {
    CollectorContext &C = context(userdata);
    // Kept in step with startElement, skipped elements included.
    C.depth--;
    if (C.skip > 0) {
        // The end of a skipped element, or of one inside it, changes no state.
        C.skip--;
        return;
    }
    switch (C.state) {
    case Root:
        if (tagOf(name) != Tag::vigil)
            Error::debug("XML and element parse -- invalid tag <%s> (parser state: %d)\n", name, C.state);
        // The root's end ends the report, even when its name does not match.
        C.state = Stop;
        return;
    case Service:
        // The end of a service records ServiceEnd, so that the replay counts the service and
        // closes it.
        record(C, ServiceEnd);
        break;
    case Port:
    case Unix:
        // Clears the descriptor, so that statistics after the port are not keyed by it.
        C.descriptor.clear();
        break;
    case EventState:
        // The event is judged only at replay, once its whole element has been read.
        record(C, EventEnd);
        break;
    case Start:
    case Stop:
        // An end tag at Start or Stop has no element to close, so the state stays as it is.
        Error::debug("XML end element parse error -- invalid tag <%s> (parser state: %d)\n", name, C.state);
        return;
    default:
        break;
    }
    // For example, the end of bytes in DownloadBytes returns to Download, and the end of link
    // returns to Service.
    C.state = Parent[C.state];
}

void endDocument(void *userdata) {
    CollectorContext &C = context(userdata);
    // Only a report whose root element closed is complete.
    if (C.state != Stop)
        THROW_PLAIN(AssertException, "The XML Parser is not in the correct stop state");
}

void error(const char *message, void *userdata) {
    size_t length = strlen(message), tail = strlen(XMLParser::TokenTooLong);
    // A token that was too long is reported by the parser with TokenTooLong at the end of its
    // message, and it is turned into a 413 refusal.
    if (length >= tail && strcmp(message + length - tail, XMLParser::TokenTooLong) == 0)
        tooLarge(context(userdata), "bytes in one token", static_cast<long long>(Limits::Token));
    THROW(AssertException, "XML parse error -- %s", message);
}

// ---- Applying the parsed report to the host

/** A host holds at most as many services as one report may name (the agent's own not counted): a
 *  report of the same incarnation that adds names past them is refused before anything changes. */
void checkServiceBound(CollectorContext &C) {
    const HostObject &H = *C.host;
    // A new incarnation keeps only the services it names, so it cannot grow the host; an empty
    // report adds nothing.
    if (C.incarnation != H.incarnation || C.services == 0)
        return; // a new incarnation keeps only the services it names
    // The agent's own service is not counted against the bound.
    long long vigil = Name::id("vigil");
    size_t held = 0;
    for (const auto &S : H.services)
        if (S->nameid != vigil && !(S->flags & ServiceObject::DeletePending))
            held++;
    // If every reported name were new and the total still fit, the names need not be compared.
    if (held + static_cast<size_t>(C.services) <= static_cast<size_t>(Limits::Services))
        return;
    // Otherwise counts the distinct names. For example, with a limit of 100, a host holding 90
    // services and a report naming 20, of which 15 are held, gives 95 and passes.
    std::unordered_set<std::string> names;
    for (const auto &S : H.services)
        if (S->nameid != vigil && !(S->flags & ServiceObject::DeletePending))
            if (const char *name = Name::string(S->nameid))
                names.insert(name);
    for (const CollectorContext::Change &change : C.changes)
        if (change.code == ServiceStart && strcmp(textOf(C, change.text), "vigil") != 0)
            names.insert(textOf(C, change.text));
    // Runs before apply, so a refusal here leaves the host as it was.
    if (names.size() > static_cast<size_t>(Limits::Services))
        tooLarge(C, "services on one host", Limits::Services);
}

void startServices(CollectorContext &C) {
    HostObject &H = *C.host;
    // A new incarnation marks every service but the agent's own for deletion and its statistics as
    // stale. Services named by the report are kept again in applyService.
    if (C.incarnation != H.incarnation) {
        long long vigil = Name::id("vigil");
        for (auto &S : H.services) {
            if (S->nameid == vigil)
                continue;
            S->flags |= ServiceObject::DeletePending;
            for (auto &entry : S->statistics)
                for (Statistics *s = entry.second.get(); s; s = s->next().get())
                    s->getData().setStale(true);
        }
        for (auto &G : H.servicegroups) {
            G->flags |= ServiceGroupObject::DeletePending;
            // Groups lose their members; the report's own groups fill them again.
            G->members.clear();
        }
        C.groupsdue = true;
        markChanged(C);
    }
    // The counters are rebuilt from the report's services by endService.
    H.serviceup = H.servicedown = H.serviceunmonitorauto = H.serviceunmonitormanual = 0;
    C.byName.clear();
    // Reserves room for every service the report may add.
    C.byName.reserve(H.services.size() + static_cast<size_t>(C.services));
    for (auto &S : H.services)
        C.byName.emplace_back(S->nameid, S.get());
    // Stable: of two services with one name, the first in list order stays first.
    std::stable_sort(C.byName.begin(), C.byName.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
}

void applyService(CollectorContext &C, const char *name) {
    // The name id is the key of byName.
    long long nameid = Name::id(name);
    // A binary search over the sorted byName.
    auto found = std::lower_bound(C.byName.begin(), C.byName.end(), nameid,
                                  [](const auto &entry, long long id) { return entry.first < id; });
    if (found != C.byName.end() && found->first == nameid) {
        C.service = found->second;
        // A service named again is no longer deleted.
        C.service->flags &= ~ServiceObject::DeletePending;
        // A service that is not stored yet still makes the host changed, so that it gets written.
        if (!C.service->isStored())
            markChanged(C);
    } else {
        C.service = &C.host->addService(nameid);
        // Inserting at the found place keeps byName sorted for the services after it.
        C.byName.emplace(found, nameid, C.service);
        markChanged(C);
    }
    // The filesystem figures start empty for each service; -1 means the count was not reported.
    C.readops = C.writeops = -1;
    C.readtime = C.writetime = C.waittime = C.runtime = 0;
}

void endService(CollectorContext &C) {
    HostObject &H = *C.host;
    ServiceObject &S = *C.service;
    // Each service counts exactly once, as up, down, or unmonitored (manually or automatically).
    if (S.monitoringstate == MonitoringState_NotMonitored) {
        if (S.monitoringmode == MonitoringMode_Manual || S.onreboot == MonitoringMode_Manual)
            H.serviceunmonitormanual++;
        else
            H.serviceunmonitorauto++;
    } else if (S.monitoringstate == MonitoringState_Initializing)
        H.serviceup++;
    else if (S.status & ~EventKind_VigilInstance)
        H.servicedown++;
    else
        H.serviceup++;
    // Set only for a filesystem that reported at least one operations count.
    if (S.type == ServiceType_Filesystem && !(C.readops < 0 && C.writeops < 0)) {
        // For example, 10 reads and 30 writes with times summing to 8.0 give 8.0 / 40 = 0.2. With
        // no operations the value is 0.
        long long ops = (C.readops > 0 ? C.readops : 0) + (C.writeops > 0 ? C.writeops : 0);
        double value = ops > 0 ? (C.readtime + C.writetime + C.waittime + C.runtime) / ops : 0;
        S.setAggregate(StatisticsType_FilesystemServiceTime, nullptr, C.timeframes, value);
    }
    C.readtime = C.writetime = C.waittime = C.runtime = 0;
    // Reset, so that the next service does not inherit these figures.
    C.readops = C.writeops = -1;
    C.service = nullptr;
}

void applyStat(CollectorContext &C, int type, const CollectorContext::Change &change) {
    ServiceObject &S = *C.service;
    int64_t ts = C.timeframes[0];
    const char *desc = textOf(C, change.descriptor);
    switch (change.kind) {
    // Dispatches on the kind that readValue recorded; desc is null when the statistic has no
    // descriptor.
    case Agg: S.setAggregate(type, desc, C.timeframes, change.real); break;
    case Dbl: S.setDouble(type, desc, ts, change.real); break;
    case Flt: S.setFloat(type, desc, ts, static_cast<float>(change.real)); break;
    case Int: S.setInt(type, desc, ts, static_cast<int>(change.number)); break;
    case LLong: S.setLLong(type, desc, ts, change.number); break;
    case Str_: S.setString(type, desc, ts, textOf(C, change.text)); break;
    case Log: S.logString(type, desc, ts, textOf(C, change.text)); break;
    }
}

/** Sets a field of the service's state that its row keeps and that its LED and status text are made
 *  of; a change writes the host, so that the row, read at the next start, follows. */
void applyState(CollectorContext &C, int &field, int value) {
    // An unchanged value leaves the host state alone, so a report that repeats everything causes
    // no write.
    if (field == value)
        return;
    field = value;
    markChanged(C);
}

void applyField(CollectorContext &C, int field, int value) {
    ServiceObject &S = *C.service;
    switch (field) {
    // The type and the pending action are set without marking the host changed.
    case TypeField: S.type = value; break;
    case StatusHintField: applyState(C, S.statushint, value); break;
    case MonitorField: applyState(C, S.monitoringstate, value); break;
    case OnRebootField: applyState(C, S.onreboot, value); break;
    case PendingActionField: S.pendingaction = value; break;
    case StatusField:
        // statusmodified moves only when the status passes between zero and nonzero.
        if ((value == 0) != (S.status == 0))
            S.statusmodified = C.timeframes[0];
        applyState(C, S.status, value);
        break;
    case MonitorModeField:
        applyState(C, S.monitoringmode, value);
        // A manual monitoring mode also forces onreboot to manual.
        if (value == MonitoringMode_Manual)
            applyState(C, S.onreboot, MonitoringMode_Manual);
        break;
    }
}

/** Whether the report's credentials would change the host's: a changed login is written at once, or
 *  the agent's actions would go on failing with the old one. */
bool newCredentials(const CollectorContext &C, const HostObject &H) {
    if (!C.credentials)
        return false;
    // An absent username compares as an empty login.
    if (C.username ? H.uname != *C.username : !H.uname.empty())
        return true;
    // An absent password changes nothing.
    return C.password && H.password != *C.password;
}

void applyAddress(CollectorContext &C, const char *value) {
    HostObject &H = *C.host;
    // Compared without regard to case; the same address changes nothing.
    if (Str::isEqual(value, H.ipaddrin.c_str()))
        return;
    // Any agent login may report for any identity: a host that moves is worth a look.
    if (!H.ipaddrin.empty()) {
        const char *name = Name::string(H.nameid);
        Error::warn("Collector: host '%s' (vigilid=%s) changed its agent address from %s to %s (reported by [%s])\n",
                    name ? name : "?", H.vigilid.c_str(), H.ipaddrin.c_str(), value, C.request ? C.request->getRemoteAddr() : "?");
    }
    // Every change of address is logged on the agent's service at the report's time.
    H.getVigilService().logString(StatisticsType_IPAddressChange, nullptr, C.timeframes[0], value);
    H.ipaddrin = value;
    markChanged(C);
}

void endEvent(CollectorContext &C) {
    HostObject &H = *C.host;
    Event &E = C.event;
    // An ignored host drops the event, which has its kind set to none.
    if (H.status == HostStatus_Ignored) {
        E.event = EventKind_None;
        return;
    }
    // Only an instance event of the system service that is newer than both the incarnation and the
    // last status change moves the host's status.
    if (E.servicetype == ServiceType_System && E.event == EventKind_VigilInstance && E.collectedsec > H.incarnation &&
        E.collectedsec > H.statusmodified) {
        if (E.action == Action_Stop)
            H.status = HostStatus_Inactive;
        else if (E.action == Action_Restart || E.action == Action_Start)
            H.status = HostStatus_Active;
        H.statusmodified = E.collectedsec;
        markChanged(C);
    }
}

void apply(CollectorContext &C) {
    HostObject &H = *C.host;
    // The report's time, taken as the time the services changed.
    H.servicemodified = C.timeframes[0];
    if (H.version != C.version)
        H.version = C.version;
    // Any report wakes an inactive host, before an instance event may set it inactive again.
    if (H.status == HostStatus_Inactive)
        H.status = HostStatus_Active;
    // Indexed by the word numbers of platform().
    std::string *words[] = {&H.platformname, &H.platformrelease, &H.platformversion, &H.platformmachine};
    // Replays the changes in report order. A service-level change is recorded only inside a
    // service, after its ServiceStart, so C.service is set for it.
    for (const CollectorContext::Change &change : C.changes) {
        const char *t = textOf(C, change.text);
        ServiceObject *S = C.service;
        switch (change.code) {
        case PlatformCpu: H.platformcpu = static_cast<int>(change.number); break;
        case PlatformMemory: H.platformmemory = change.number; break;
        case PlatformSwap: H.platformswap = change.number; break;
        case PlatformWord:
            // Assigns only when the word differs.
            if (*words[change.type] != t)
                *words[change.type] = t;
            break;
        case Poll: H.poll = static_cast<int>(change.number); break;
        case StartDelay: H.startdelay = static_cast<int>(change.number); break;
        case LocalHostName: {
            long long id = Name::id(t);
            // A host with keepname set keeps its name whatever the agent reports.
            if (!H.keepname && id != H.nameid) {
                H.nameid = id;
                markChanged(C);
            }
            break;
        }
        case AgentUptime: H.uptime = change.number; break;
        case ControlFile: H.controlfilenameid = Name::id(t); break;
        case Ssl: H.sslin = static_cast<int>(change.number); break;
        case PortIn: H.portin = static_cast<int>(change.number); break;
        case Address: applyAddress(C, t); break;
        case ServicesStart: startServices(C); break;
        case ServiceStart: applyService(C, t); break;
        case ServiceField: applyField(C, change.type, static_cast<int>(change.number)); break;
        case Stat: applyStat(C, change.type, change); break;
        case ServiceUptime:
            if (S->type == ServiceType_System)
                H.platformuptime = change.number;
            else
                S->setLLong(StatisticsType_ProcessUptime, nullptr, C.timeframes[0], change.number);
            break;
        case Bytes:
        case Operations: {
            // Decodes the change type that serviceLeaf encoded: below 2 is read, and even is a
            // count.
            bool read = change.type < 2, count = change.type % 2 == 0;
            bool process = S->type == ServiceType_Process;
            // By element, read/write, service kind, count/total.
            static constexpr int Types[2][2][2][2] = {
                {{{StatisticsType_FilesystemReadBytes, StatisticsType_FilesystemReadBytesTotal},
                  {StatisticsType_ProcessReadBytes, StatisticsType_ProcessReadBytesTotal}},
                 {{StatisticsType_FilesystemWriteBytes, StatisticsType_FilesystemWriteBytesTotal},
                  {StatisticsType_ProcessWriteBytes, StatisticsType_ProcessWriteBytesTotal}}},
                {{{StatisticsType_FilesystemReadOperations, StatisticsType_FilesystemReadOperationsTotal},
                  {StatisticsType_ProcessReadOperations, StatisticsType_ProcessReadOperationsTotal}},
                 {{StatisticsType_FilesystemWriteOperations, StatisticsType_FilesystemWriteOperationsTotal},
                  {StatisticsType_ProcessWriteOperations, StatisticsType_ProcessWriteOperationsTotal}}}};
            // Kept for endService's mean service time.
            if (change.code == Operations && count)
                (read ? C.readops : C.writeops) = change.number;
            // For example, a process's write operations total (code Operations, type 3) picks
            // Types[1][1][1][1], ProcessWriteOperationsTotal.
            applyStat(C, Types[change.code == Operations][!read][process][!count], change);
            break;
        }
        case EveryType: S->everytype = static_cast<int>(change.number); break;
        case EveryCounter:
            // Counter and number apply only to type 1. Since changes follow report order, they
            // take effect only when the type came first.
            if (S->everytype == 1)
                S->everycyclecounter = static_cast<int>(change.number);
            break;
        case EveryNumber:
            if (S->everytype == 1)
                S->everycyclenumber = static_cast<int>(change.number);
            break;
        case EveryCron:
            // Cron applies only to types 2 and 3.
            if ((S->everytype == 2 || S->everytype == 3) && S->everycron != t)
                S->everycron = t;
            break;
        case ServiceTimeValue: {
            float *held[] = {&C.readtime, &C.writetime, &C.waittime, &C.runtime};
            *held[change.type] = static_cast<float>(change.real);
            static constexpr int Types[] = {StatisticsType_FilesystemServiceTimeRead, StatisticsType_FilesystemServiceTimeWrite,
                                            StatisticsType_FilesystemServiceTimeWait, StatisticsType_FilesystemServiceTimeRun};
            S->setFloat(Types[change.type], nullptr, C.timeframes[0], *held[change.type]);
            break;
        }
        case ServiceEnd: endService(C); break;
        case GroupStart: {
            long long nameid = Name::id(t);
            ServiceGroupObject *G = H.getServiceGroupByNameId(nameid);
            if (G) {
                // A group named again is no longer deleted, and one not yet stored makes the host
                // changed.
                G->flags &= ~ServiceGroupObject::DeletePending;
                if (!G->isStored())
                    markChanged(C);
            } else {
                // A new group is added with its name id, and the host is marked changed.
                G = H.servicegroups.emplace_back(std::make_unique<ServiceGroupObject>()).get();
                G->nameid = nameid;
                markChanged(C);
            }
            C.servicegroup = G;
            break;
        }
        // Members are recorded only inside their servicegroup element, after its GroupStart, so
        // C.servicegroup is set.
        case GroupMember: C.servicegroup->members.put(Name::id(t)); break;
        case EventEnd: endEvent(C); break;
        }
    }
    // Changed credentials make the host write, so the agent's actions use the new login.
    if (newCredentials(C, H))
        markChanged(C);
    // Set after the replay, so that startServices compared the report with the host's old
    // incarnation.
    H.incarnation = C.incarnation;
    // The reverse lookup of a nameless host waits until no lock is held (the finish).
    C.needsName = H.nameid == 0;
    C.hostid = H.id;
    C.event.hostid = H.id;
    C.event.host_nameid = H.nameid;
    // The event's service is named only when there is an event.
    if (C.eventService && C.event.event)
        C.event.service_nameid = Name::id(C.eventService->c_str());
}

} // namespace

void CollectorParser::parse(CollectorContext &C, const char *xml) {
    // An element takes some 23 bytes of an agent's report and gives at most one change, and the kept texts
    // (names, descriptors, strings) are about a sixteenth of it: room for all of them at once, since
    // each growth of the record copies all it holds.
    size_t size = strlen(xml);
    // Every element gives at most one change; about 23 bytes per element leaves room for all of
    // them. For example, a 23,000-byte report reserves 1,150 changes and 1,916 bytes of text.
    C.changes.reserve(size / 20);
    C.texts.reserve(size / 12);
    auto parser = XMLParser::createFromBuffer(xml, &C);
    // A longer token reaches the error handler, which refuses the report with 413.
    parser->setMaxTokenLength(Limits::Token);
    parser->setStartDocumentHandler(startDocument);
    parser->setStartElementHandler(startElement);
    parser->setEndElementHandler(endElement);
    parser->setEndDocumentHandler(endDocument);
    parser->setErrorHandler(error);
    // An exception thrown by a handler passes through here, before anything is applied.
    parser->parse();
    // Checked again after the parse returns, so apply never runs on a report whose root did not
    // close.
    if (C.state != Stop)
        THROW_PLAIN(AssertException, "The XML Parser is not in the correct stop state");
    // Checked against the host as it stands, before apply changes anything, so a refusal leaves
    // the host as it was.
    checkServiceBound(C);
    apply(C);
}

} // namespace corvan
