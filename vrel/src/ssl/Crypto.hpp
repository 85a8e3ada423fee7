#pragma once
// Digests in lower-case hex, the stored password forms and their checks, and random identifiers.
// Used by files (digests), sessions and mail (random ids), the realm and the user administration
// (passwords) and Str::authcompare (constant-time comparison).
//
// Functions that give text return it as a string; an empty string means the library failed
// (no digest, no hash): a real digest, id or hash is never empty.
#include <cstddef>
#include <string>

namespace vrel::Crypto {

/** MD5 of a NUL-terminated text: 32 hex characters. */
std::string md5(const char *text);
/** SHA-1: 40 hex characters. */
std::string sha1(const char *text);
/** SHA-256: 64 hex characters. */
std::string sha256(const char *text);
/** Any digest the crypto library knows by name ("SHA512", "sha3-256", ...); empty for an unknown name. */
std::string digest(const char *algorithm, const char *text);
/** The digest of everything readable from a descriptor without waiting; empty when the input did not
 *  end (not readable at once) or a read failed. */
std::string digestStream(const char *algorithm, int in);

/** The form every password the system sets is stored in: a libsodium password-hash string ("$..."). */
std::string sodiumPassword(const char *password);
/** The cost of a libsodium password hash: passes and memory in bytes. */
struct PasswordCost {
    unsigned long long opslimit = 0;
    size_t memlimit = 0;
    /** What one check costs, for comparing two hashes. */
    unsigned long long weight() const noexcept { return opslimit * (memlimit / 1024); }
};
/** The cost written in a stored libsodium hash ("$argon2id$v=19$m=19456,t=2,p=1$..."); false for any other form. */
bool sodiumCost(const char *credentials, PasswordCost &cost);
/** The cost of the hashes sodiumPassword makes. */
PasswordCost sodiumPasswordCost() noexcept;
/** sodiumPassword at the given cost (argon2id); empty when the library refuses it. */
std::string sodiumPassword(const char *password, const PasswordCost &cost);
/** True when the password matches a stored libsodium password-hash string. */
bool sodiumAuth(const char *password, const char *credentials);
/** True when the password matches a stored salted SHA-256 value "#salt#hash" (rows written by older
 *  releases); the hash part must be exactly 64 lower-case hex characters. */
bool shaAuth(const char *password, const char *credentials);
/** Constant-time comparison: 0 when the length bytes are equal; -1 when they differ, an argument is
 *  missing or length is 0. */
int compare(const void *a, const void *b, size_t length) noexcept;

/** 16 random bytes as 32 lower-case hex characters: session ids, tokens, boundaries, work-file names. */
std::string sessionId();
/** A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". */
std::string uuid();

} // namespace vrel::Crypto
