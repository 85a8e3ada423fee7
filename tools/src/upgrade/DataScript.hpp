#pragma once
// The release's data-copy script (upgrade/script/data.sh below the new home), run as a child of the
// upgrade tool: its standard output and error are echoed to the tool's standard output as they come,
// and a script still running after the time-out is killed with its whole process group. The child's
// exit and time-out are seen by the reactor, which the caller runs on a thread of its own.

namespace corvan::DataScript {

/** What became of the script. */
enum Outcome { Running = 0, Done = 1, Failed = 2, TimedOut = 3 };

/** The seconds a script may run. */
inline constexpr int Timeout = 60;

/** Runs path with "-t" protocol "-o" oldHome "-n" newHome and returns once it has ended or was killed. */
Outcome run(const char *path, const char *protocol, const char *oldHome, const char *newHome, int timeout = Timeout);

} // namespace corvan::DataScript
