#pragma once
// The daily release check: fetches the release feed over HTTPS (verified) and turns it into two system
// messages for administrators: a newer server version (key -2), and a newer agent version while some
// hosts run another one (key -1). Each check can be switched off in the settings; with both off there is
// no task. The feed's address is the environment variable CORVAN_RELEASE_FEED, else DefaultFeed.
#include <string>

namespace marlo {
class Connection;
}

namespace corvan::CheckUpdatesTask {

constexpr const char *DefaultFeed = "https://corvan.org/releases.json";

/** Keeps CORVAN_RELEASE_FEED for init; the program calls it before the container clears the environment. */
void keepFeedSetting();
/** Takes the kept feed address (else the environment's), then reads the two switches from the settings row and starts the task "Check for updates" (daily at
 *  midnight UTC) when either is on. SQLException "Cannot initialize the version check -- Database
 *  connection not available", ServletException "Cannot initialize the version check task state". */
void init();
/** Cancels the task, if there is one, and waits for a check in progress. */
void destroy();

bool getVigil();
bool getCorvan();
/** The outcome of the last check; empty before the first. */
std::string getStatus();

/** Store a switch; turning one on runs the check at once on the calling thread. */
void setVigil(bool on);
void setCorvan(bool on);
/** The setters in two steps, for a caller that writes several settings in one transaction: the write on
 *  its connection, then, once that committed, the switch in memory with its task and messages. */
void storeVigil(marlo::Connection &db, bool on);
void storeCorvan(marlo::Connection &db, bool on);
void adoptVigil(bool on);
void adoptCorvan(bool on);

/** The feed's address: https only; anything else is refused with AssertException. */
void setFeed(const char *url);
std::string getFeed();

/** One check, as the daily task runs it. */
void checkRelease();

} // namespace corvan::CheckUpdatesTask
