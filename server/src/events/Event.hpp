#pragma once
// One state change of a service: reported by an agent (a check failed, succeeded or changed, an action
// was done) or raised by the server when an agent falls silent. The collector and the heartbeat task make
// the record and hand it to `Event::save`; the write-behind thread stores it in table `event`, marks the
// events it ends inactive and hands the stored event to the alert rules.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "descriptions/Codes.hpp"

namespace marlo {
class Connection;
}

namespace corvan {

struct Event {
    /** When the agent collected the event. */
    long long collectedsec = 0;
    long long collectedusec = 0;
    /** The agent's text. */
    std::string message;
    /** The row id, set when stored. */
    long long id = 0;
    long long hostid = 0;
    /** The host's name id at the time. */
    long long host_nameid = 0;
    /** The service's row id, set when stored. */
    long long serviceid = 0;
    long long service_nameid = 0;
    /** ServiceType. */
    int servicetype = 0;
    /** EventState. */
    int state = 0;
    /** One bit of the event kinds (EventKind). */
    int event = 0;
    /** Action. */
    int action = 0;

    /** A zeroed record. */
    static std::unique_ptr<Event> make() { return std::make_unique<Event>(); }

    /** Queues the event on the write-behind operation queue, which owns it from then on. */
    static void save(std::unique_ptr<Event> event);

    /** What the write-behind holds: operations queued and events waiting out the pause before their
     *  next try. */
    static size_t backlog();
    /** The backlog past which the collector refuses reports (503) until it drains: the setting
     *  CORVAN_WRITE_QUEUE_LIMIT in the environment, 50000 by default. */
    static size_t backlogLimit();
    /** How long the stop waits for a write-behind that makes no progress: CORVAN_STOP_WRITE_TIMEOUT
     *  seconds, 30 by default. */
    static int stopSeconds();
    /** The stop's first step, before the operation queue is freed: waits for the queue and the
     *  retries to drain, as long as they get on; it gives up only once stopSeconds() passed without a
     *  write. Then each event still queued or waiting for a retry is logged with its host and text
     *  instead of written. */
    static void stop();
    /** After the queue is freed: logs how many events were not stored, and why. */
    static void stopped();
};

/** What a stored event is handed to on the write-behind thread: the alert rules. Start-up sets it
 *  (`EventRules::set`) once the rule manager exists and clears it before freeing the rule manager. */
class EventRules {
public:
    virtual ~EventRules() = default;
    /** Matches the event against the rules on this connection and records the resulting actions. */
    virtual void apply(marlo::Connection &con, const Event &event) = 0;
    /** apply for each event in order, in one transaction when the rules have one; raises, with nothing
     *  recorded, when it does not go through whole. */
    virtual void applyAll(marlo::Connection &con, const std::vector<const Event *> &events) {
        for (const Event *event : events)
            apply(con, *event);
    }

    static void set(EventRules *rules) noexcept;
    /** Null while no rule manager exists: events are then stored and reach no rule. */
    static EventRules *get() noexcept;
};

} // namespace corvan
