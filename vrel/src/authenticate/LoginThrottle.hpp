#pragma once
// Failed logins by client address, for the Basic and form authenticators: after a few failures in a
// row an address must wait before its next try, 4 s and doubling with each further failure up to a
// minute; a login that succeeds clears its address, and other addresses are never slowed. Failures
// are logged, at most a few lines a minute (the user name escaped, never the password).
#include <cstdint>

namespace vrel::LoginThrottle {

/** Failures in a row an address may have before it must wait. */
inline constexpr int FreeFailures = 5;
/** The first wait, seconds; each further failure doubles it. */
inline constexpr int FirstWait = 4;
/** The longest wait, seconds. */
inline constexpr int MostWait = 60;
/** Addresses remembered; an address is forgotten 15 minutes after its last failure. */
inline constexpr int Addresses = 10000;
/** Failed-login lines written a minute; what is over is counted in the next line. */
inline constexpr int LinesPerMinute = 20;

/** Seconds the address must still wait before its next login is checked; 0 when it may try now. */
int wait(const char *address);
/** A login from the address failed its password check. */
void failed(const char *address, const char *user);
/** A login from the address succeeded. */
void succeeded(const char *address);
/** Forgets every address (tests). */
void reset();

} // namespace vrel::LoginThrottle
