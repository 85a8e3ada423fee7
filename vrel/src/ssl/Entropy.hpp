#pragma once
// Seeds OpenSSL's random generator from the system's random device when the TLS support starts.

namespace vrel::Entropy {

/** 1024 bytes from /dev/urandom, or /dev/random when the first is missing; IOException when neither exists. */
void start();
void stop() noexcept;

} // namespace vrel::Entropy
