/*
 * Tests the SASL responses for PLAIN and XOAUTH2 by comparing their Base64 output with fixed
 * encodings and by decoding it back to the raw layout. It also tests the length limit on PLAIN and
 * the checks on null arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "exceptions/Exception.hpp"
#include "util/Base64.hpp"
#include "util/SASL.hpp"

using namespace vrel;

TEST(SASL, PlainResponse) {
    EXPECT_EQ(SASL::plain("tim", "tanstaaftanstaaf"), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm"); // RFC 4616 example
    // An empty name and an empty password still give the two NUL separators, so the decoded
    // response is exactly two bytes.
    std::string empty = Base64::decode(SASL::plain("", "").c_str());
    EXPECT_EQ(empty, std::string("\0\0", 2));
    // Multi-byte UTF-8 characters and spaces pass through unchanged between the NUL separators.
    std::string utf8 = Base64::decode(SASL::plain("j\xc3\xb8rn", "p@ss w\xc3\xb8rd").c_str());
    EXPECT_EQ(utf8, std::string(1, '\0') + "j\xc3\xb8rn" + std::string(1, '\0') + "p@ss w\xc3\xb8rd");
}

// The unencoded response holds at most 191 bytes: two NULs and 189 characters of name and password.
TEST(SASL, PlainLengthLimit) {
    const struct {
        size_t name, password;
        bool fits;
    } cases[] = {{100, 89, true}, {189, 0, true}, {0, 189, true}, {100, 90, false}, {0, 190, false}, {500, 500, false}};
    for (const auto &c : cases) {
        std::string name(c.name, 'u'), password(c.password, 'p');
        SCOPED_TRACE(testing::Message() << c.name << "+" << c.password);
        if (c.fits) {
            std::string decoded = Base64::decode(SASL::plain(name.c_str(), password.c_str()).c_str());
            EXPECT_EQ(decoded, std::string(1, '\0') + name + std::string(1, '\0') + password);
            continue;
        }
        try {
            SASL::plain(name.c_str(), password.c_str());
            // FAIL is reached only when plain returns instead of throwing.
            FAIL();
        } catch (const AssertException &e) {
            EXPECT_STREQ(e.message(), "SASL PLAIN authentication failed -- username or password too long");
        }
    }
}

TEST(SASL, Xoauth2Response) {
    // Expected value made with the coreutils base64 tool.
    EXPECT_EQ(SASL::xoauth2("alice@example.com", "0a1b2c.token-value_9"),
              "dXNlcj1hbGljZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciAwYTFiMmMudG9rZW4tdmFsdWVfOQEB");
    // XOAUTH2 joins "user=" and the name, a 0x01 byte, "auth=Bearer " and the token, then two
    // final 0x01 bytes.
    EXPECT_EQ(Base64::decode(SASL::xoauth2("u", "t").c_str()), "user=u\x01" "auth=Bearer t\x01\x01");
}

// A null name or a null secret raises for both mechanisms.
TEST(SASL, ArgumentsAreChecked) {
    EXPECT_THROW(SASL::plain(nullptr, "p"), AssertException);
    EXPECT_THROW(SASL::plain("u", nullptr), AssertException);
    EXPECT_THROW(SASL::xoauth2(nullptr, "t"), AssertException);
    EXPECT_THROW(SASL::xoauth2("u", nullptr), AssertException);
}
