#pragma once
// The engine's small integer codes and their words: event kinds (one bit each), event states, service
// types, actions, host states, permissions, rule action selectors and operators, report date ranges.
// Pages, JSON documents, mails and alert programs show the words; the hosts administration parses the
// action words back. Pure lookups over constant data: no allocation, no lock; the texts are constants.
#include <span>

namespace corvan {

class Config {
public:
    /** One row of the event table; the table's last row is all zero. */
    struct EventRow {
        int id; // one bit, or 0 ("No event"), or 0x7FFFFFFF ("All events")
        const char *name;
        const char *failed;
        const char *succeeded;
        const char *changed;
        int serviceMask; // bit n set: the event occurs on services of type n
    };

    /** The highest report range code ("none"). */
    static constexpr int Range_Last = 12;
    /** The highest codes of the rule action selectors, the rule operators and the permission bits. */
    static constexpr int ActionSelector_Last = 5;
    static constexpr int Operator_Last = 1;
    static constexpr int Permission_Last = 4;

    /** The event table without its closing row, in table order (the order decides lookups by mask). */
    static std::span<const EventRow> events() noexcept;

    /** State -1 gives the name, 0 the succeeded, 1 the failed and 2 the changed text; null for any other
     *  state or for an id that no row has exactly. */
    static const char *getDescriptionEvent(int id, int state) noexcept;
    /** The service-type mask of the event id's row, 0 when there is none. */
    static int getEventServiceMap(int id) noexcept;
    /** The word for a service's status and status hint (see the event table); with status 0 the word
     *  for the service type in good health. */
    static const char *getDescriptionServiceStatus(int type, int status, int hint) noexcept;

    static const char *getDescriptionService(int type) noexcept;
    static const char *getDescriptionServiceState(int type) noexcept;
    static const char *getDescriptionEventState(int state) noexcept;
    static const char *getDescriptionHostStatus(int status) noexcept;
    static const char *getDescriptionPermission(int permission) noexcept;
    static const char *getDescriptionAction(int action) noexcept;
    static const char *getDescriptionActionSelector(int selector) noexcept;
    static const char *getDescriptionOperator(int op) noexcept;
    /** Raises AssertException for a code outside 0 to Range_Last. */
    static const char *getDescriptionRange(int type);

    /** The action code of a word, compared without regard to case; 0 ("ignored") for an unknown word. */
    static int getIdAction(const char *action) noexcept;
    /** True for an agent version "%d.%d" of 5.2 or later; text after the second number is ignored. */
    static bool isSupportedVersion(const char *version) noexcept;
};

} // namespace corvan
