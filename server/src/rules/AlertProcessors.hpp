#pragma once
// The three alert processors that the rule manager's tasks run: the "SMTP processor" turns due rows of
// `actionqueue` for actions 0 and 1 into mail, the "XMPP processor" those for 2 and 3 into instant
// messages, both gathering the events of one recipient into one digest and handing it to the alert
// manager; the "Command processor" runs the alert programs and alert-service scripts of actions 4 and 5
// through /bin/sh, with the event in environment variables only. Each run cleans up exactly the rows it
// read and re-arms its task from what is left in the queue.
#include <string>

namespace vrel {
class Task;
}

namespace corvan::AlertProcessors {

/** Task workers; the task's data is the rule manager. */
void mail(vrel::Task &task);
void xmpp(vrel::Task &task);
void command(vrel::Task &task);

/** What one event puts in place of the placeholders of a template. Absent values are null. */
struct EventText {
    const char *action = nullptr;
    const char *date = nullptr;
    const char *description = nullptr;
    const char *event = nullptr;
    const char *host = nullptr;
    const char *service = nullptr;
};

/**
 * The template with "$ACTION", "$DATE", "$DESCRIPTION", "$EVENT", "$HOST" and "$SERVICE" replaced in
 * this order. In HTML mode the description, host and service are escaped and an absent value becomes
 * empty; in plain mode an absent value leaves its placeholder.
 */
std::string expand(const std::string &text, const EventText &values, bool html);

} // namespace corvan::AlertProcessors
