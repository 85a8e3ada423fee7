#pragma once
// The administration's try-out of a program: the alert rules' "testprogram" and the alert services'
// "/test" run a shell script once, as an alert program would run (/bin/sh -c, the sample event in the
// VIGIL_ variables), and copy what it prints to the response. The script may be anything and runs as
// the server's user, so the run is bounded: it leads a process group of its own with no descriptor of
// the server but its three pipes, its output and error streams are read together (a chatty error stream
// never blocks it), reading stops after 10 s without a byte, and 30 s after the start the whole group is
// killed, whether or not the shell itself is still there: what it started in the background goes too.
namespace vrel {
class Command;
class OutputStream;
} // namespace vrel

namespace corvan::ProgramTest {

/** Seconds without a byte on either stream after which reading stops. */
inline constexpr int ReadTimeout = 10;
/** Seconds after the start at which the program's process group is killed: 30, or the whole number of
 *  CORVAN_PROGRAM_DEADLINE in the server's environment (for tests). The program calls it once before
 *  the container clears the environment. */
int deadline();
/** Lines copied to the response at most. */
inline constexpr int MaxLines = 500;

/** The VIGIL_ variables of an alert program with sample texts; they replace pairs of the same name. */
void setSampleEnvironment(vrel::Command &command);

/**
 * Runs "/bin/sh" "-c" script with the command's environment and copies its standard output to out, line
 * by line (lines of at most 255 bytes); its standard error instead when the output had no line, and
 * "[No output]\r\n" when neither had. Past MaxLines lines "\r\n[Output truncated after 500 lines]\r\n"
 * follows. Returns once both streams closed, or on the read time-out or the deadline.
 */
void run(vrel::Command &command, const char *script, vrel::OutputStream &out);

} // namespace corvan::ProgramTest
