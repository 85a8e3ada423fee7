#pragma once
// Per-thread context of the request a thread is working on. The HTTP connector's processor sets it
// (and the request arena, Arena::setRequestArena) before it runs a request; the TLS client reads it.
// Any other thread (scheduler workers, the write-behind thread, the alert transmit thread) finds
// none and falls back to the default host's settings.

namespace vrel {

class SSLClientConfig;

namespace Thread {

/** The client TLS settings of the virtual host serving the current request. */
inline thread_local SSLClientConfig *SSLClient_Config = nullptr;

} // namespace Thread

} // namespace vrel
