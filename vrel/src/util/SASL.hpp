#pragma once
// Initial client responses of the SASL mechanisms the mail and chat clients speak, Base64-encoded.
#include <string>

namespace vrel::SASL {

/** PLAIN: NUL, user name, NUL, password. Raises AssertException when that exceeds 191 bytes. */
std::string plain(const char *uname, const char *password);
/** XOAUTH2: "user=%s", 0x01, "auth=Bearer %s", 0x01, 0x01. */
std::string xoauth2(const char *user, const char *token);

} // namespace vrel::SASL
