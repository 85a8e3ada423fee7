#include "notification/Message.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include <regex.h>

#include "exceptions/Exception.hpp"

namespace corvan {

namespace {
constexpr const char *AddressPattern = "^([^@ ]+@){1}([-a-zA-Z0-9]+(\\.)?)+([a-zA-Z]{2,})?$";
// The longest path a mail server must take (RFC 5321) less its angle brackets.
constexpr size_t MaxAddress = 254;

/** The address expression, compiled once: every mail checks its sender and recipients, and compiling
 *  it costs more than sending the mail. regexec on a compiled expression is safe from any thread. */
const regex_t &addressExpression() {
    static const struct Compiled {
        Compiled() { VREL_ASSERT(regcomp(&re, AddressPattern, REG_EXTENDED | REG_NOSUB) == 0); }
        regex_t re;
    } compiled;
    return compiled.re;
}
} // namespace

Message::Message(int type) : type_(type), body_(256) {}

bool Message::isAddress(const char *address) {
    if (!address || !*address || strlen(address) > MaxAddress)
        return false;
    // The expression alone lets through what would end or split a protocol line or an address field.
    for (const unsigned char *p = (const unsigned char *)address; *p; p++)
        if (*p < 0x21 || *p == 0x7f || *p == '<' || *p == '>' || *p == '"')
            return false;
    return regexec(&addressExpression(), address, 0, nullptr, 0) == 0;
}

void Message::checkAddress(const char *address) {
    if (!isAddress(address))
        THROW_PLAIN(vrel::AssertException, "Invalid address");
}

void Message::addRecipient(const char *address) {
    VREL_ASSERT(address);
    checkAddress(address);
    if (!hasRecipient(address))
        recipients_.emplace_back(address);
}

bool Message::hasRecipient(const char *address) const {
    VREL_ASSERT(address);
    return std::find(recipients_.begin(), recipients_.end(), address) != recipients_.end();
}

void Message::setFromName(const char *name) {
    VREL_ASSERT(name);
    fromname_ = name;
}

void Message::setFromAddress(const char *address) {
    VREL_ASSERT(address);
    checkAddress(address);
    fromaddress_ = address;
}

void Message::setSubject(const char *text) { subject_ = text ? text : ""; }

void Message::setBody(const char *text) { body_.set("%s", text ? text : ""); }

void Message::setError(const char *text) { error_ = text ? text : ""; }

void Message::setContentType(const char *format, ...) {
    VREL_ASSERT(format);
    va_list ap;
    va_start(ap, format);
    vrel::StringBuffer line;
    line.vappend(format, ap);
    va_end(ap);
    contentType_ = line.toString();
}

void Message::setContentTypeLine(const char *line) { contentType_ = line ? line : ""; }

const char *Message::getContentType() const noexcept {
    return contentType_.empty() ? "Content-Type: text/plain; charset=\"UTF-8\"" : contentType_.c_str();
}

} // namespace corvan
