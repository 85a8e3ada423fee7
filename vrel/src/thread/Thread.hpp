#pragma once
// Per-thread context of the request a thread is working on. The HTTP connector's processor sets both
// before it runs a request; cookies, sessions, servlet contexts, host objects and the TLS client read
// them. Any other thread (scheduler workers, the write-behind thread, the alert transmit thread) finds
// none and falls back to its own defaults.

namespace vrel {

class Arena;
class SSLClientConfig;

namespace Thread {

/** The arena of the current request: results that live as long as the request are made in it. */
inline thread_local Arena *Request_Arena = nullptr;
/** The client TLS settings of the virtual host serving the current request. */
inline thread_local SSLClientConfig *SSLClient_Config = nullptr;

} // namespace Thread

} // namespace vrel
