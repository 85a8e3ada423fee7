// The message formats' administration: the list of format 1 with the queue settings the rule manager
// uses, and the update of the queue row and formats 1 to 3 (sender, content type, default flag).
#include "interface/admin/AlertMessagesServlet.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cache/messageformat/MessageFormatObject.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "notification/Message.hpp"
#include "rules/RuleManager.hpp"
#include "services/Services.hpp"
#include "template/Service.hpp"
#include "thread/Observable.hpp"
#include "util/Str.hpp"

using namespace vrel;

namespace corvan {

namespace {

/** An integer parameter; -1 when missing or empty. */
int integer(HttpRequest *req, const char *name) {
    const char *value = req->getParameter("%s", name);
    return value && *value ? Str::parseInt(value) : -1;
}

/** A sender's texts end up in a From header: a CR, LF or other control character would start another. */
bool hasControl(const char *s) {
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (*p < ' ' || *p == 0x7f)
            return true;
    return false;
}

void list(ServiceContext &t) {
    MessageFormatObject::Read MF = MessageFormatObject::getForRead(1);
    if (!MF)
        THROW_PLAIN(AssertException, "Message format id=1 not found");
    OutputStream *out = t.res->getOutputStream();
    out->startCompress(Service::GzipLevel);
    VREL_ASSERT(Rule_Manager);
    Arena *A = t.req->getArena();
    auto json = [A](const std::optional<std::string> &s) { return Service::json(A, s ? s->c_str() : nullptr); };
    out->print("{\"format\":{\"sendername\":\"%s\",\"senderaddress\":\"%s\",\"subjectsingle\":\"%s\",\"subjectmulti\":\"%s\","
               "\"txtheader\":\"%s\",\"txtbody\":\"%s\",\"txtfooter\":\"%s\",\"htmlheader\":\"%s\",\"htmlbody\":\"%s\","
               "\"htmlfooter\":\"%s\",\"contenttype\":%d,\"maxsize\":%d,\"maxevents\":%d},\"queue\":{\"flushinterval\":%d}}",
               json(MF->sendername), json(MF->senderaddress), json(MF->subjectsingle), json(MF->subjectmulti),
               json(MF->txtheader), json(MF->txtbody), json(MF->txtfooter), json(MF->htmlheader), json(MF->htmlbody),
               json(MF->htmlfooter), MF->contenttype, Rule_Manager->getMaxMessageSize(),
               Rule_Manager->getMaxMessageEvents(), Rule_Manager->getFlushInterval());
}

/** What one format takes of an update; also what it held before, to put back after a rollback. */
struct Sender {
    std::optional<std::string> sendername;
    std::optional<std::string> senderaddress;
    int contenttype;
    bool isdefault;

    explicit Sender(const MessageFormatObject &MF)
        : sendername(MF.sendername), senderaddress(MF.senderaddress), contenttype(MF.contenttype), isdefault(MF.isdefault) {}
    Sender(const char *name, const char *address, int contenttype, bool isdefault)
        : sendername(name), senderaddress(address), contenttype(contenttype), isdefault(isdefault) {}

    void applyTo(MessageFormatObject &MF) const {
        // Replaced only when the text differs.
        if (MF.sendername != sendername)
            MF.sendername = sendername;
        if (MF.senderaddress != senderaddress)
            MF.senderaddress = senderaddress;
        MF.contenttype = contenttype;
        MF.isdefault = isdefault;
    }
};

void update(ServiceContext &t) {
    HttpRequest *req = t.req;
    int contenttype = integer(req, "contenttype");
    if (contenttype < 0 || contenttype > 2)
        THROW(ServletException, "Invalid content type: %d", contenttype);
    int flush = integer(req, "flushinterval");
    if (flush < 0)
        THROW(ServletException, "Invalid flush interval: %d", flush);
    int maxevents = integer(req, "maxevents");
    if (maxevents < 0)
        THROW(ServletException, "Invalid maximum events per message: %d", maxevents);
    // Stored as the processors take them, so that the row and the list say what is in force.
    flush = RuleManager::flushInUse(flush);
    maxevents = RuleManager::maxEventsInUse(maxevents);
    const char *address = req->getParameter("senderaddress");
    if (!address || !*address)
        THROW_PLAIN(ServletException, "The sender address is required");
    // Checked as it will be sent: the alerts put the host name only in place of "$HOST" in capitals.
    if (hasControl(address) || !Message::isAddress(MessageFormatObject::expandSender(address).c_str()))
        THROW_PLAIN(ServletException, "Invalid email address");
    const char *name = req->getParameter("sendername");
    if (!name)
        name = "";
    if (hasControl(name))
        THROW_PLAIN(ServletException, "Invalid sender name");

    // Formats 2 and 3 are always plain text and never the default.
    std::vector<MessageFormatObject::Write> formats;
    std::vector<Sender> before;
    for (long long id : {1, 2, 3}) {
        MessageFormatObject::Write MF = MessageFormatObject::getForWrite(id);
        if (!MF)
            THROW(ServletException, "Message format id=%lld not found", id);
        before.emplace_back(*MF);
        formats.push_back(std::move(MF));
    }
    try {
        Service::inTransaction(*t.db, [&] {
            t.db->execute("UPDATE messagequeue SET flush=%d, maxmsgevents=%d;", flush, maxevents);
            for (size_t i = 0; i < formats.size(); i++) {
                bool first = i == 0;
                Sender(name, address, first ? contenttype : MessageFormatObject::Text, first).applyTo(*formats[i]);
                MessageFormatObject::write(*t.db, *formats[i]);
            }
        });
    } catch (...) {
        for (size_t i = 0; i < formats.size(); i++)
            before[i].applyTo(*formats[i]);
        throw;
    }
    // The observers borrow format 1: every borrow ends first.
    formats.clear();
    if (Observable)
        Observable->notifyObservers("message settings change", t.db);
    t.res->getOutputStream()->print("{\"status\":%d,\"description\":\"OK\"}", 2);
}


ServiceContext context(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.json = true;
    t.adminOnly = true;
    return t;
}

void doGet(HttpRequest *req, HttpResponse *res) {
    ServiceContext t = context(req, res);
    t.service = Str::endsWith(req->getRequestURI(), "/list") ? list : Service::noSuchService;
    Service::doService(t);
}

void doPost(HttpRequest *req, HttpResponse *res) {
    ServiceContext t = context(req, res);
    if (Str::endsWith(req->getRequestURI(), "/update")) {
        t.service = update;
        Service::doData(t);
        return;
    }
    t.service = Service::noSuchService;
    Service::doService(t);
}

} // namespace

void CreateAdminAlertMessagesServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
