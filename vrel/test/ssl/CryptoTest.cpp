/*
 * Checks the Crypto functions through their public calls. Digests are tested by fixed name, by
 * algorithm name and over file descriptors against fixed vectors. Also tested are Argon2id
 * password strings, salted SHA-256 rows in an older format, MD5 rows, byte comparison, and random
 * session ids and UUIDs. Failures are observed in two ways: AssertException for missing or empty
 * arguments, and messages on stdout, captured while Container::Debug is set, for unknown
 * algorithms and malformed rows.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
#include <unistd.h>

#include "container/Container.hpp"
#include "exceptions/Exception.hpp"
#include "ssl/Crypto.hpp"

using namespace vrel;

namespace {

// One vector: the algorithm name as Crypto::digest takes it, the input, and the expected
// lower-case hex.
struct KnownDigest {
    const char *algorithm;
    std::string text;
    const char *hex;
};

// Built once and shared by the SHA1 and SHA256 million-byte vectors.
const std::string million_a(1000000, 'a');

// RFC 1321 (MD5), RFC 3174 (SHA-1) and RFC 6234 / FIPS 180-2 (SHA-256) test vectors.
const KnownDigest knownDigests[] = {
    {"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"SHA1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1", million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA256", million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"SHA256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
};

// Picks the fixed-name function for the row. Any name other than MD5 or SHA1 falls to sha256,
// which covers every row in the table.
std::string byName(const KnownDigest &k) {
    std::string a = k.algorithm;
    if (a == "MD5")
        return Crypto::md5(k.text.c_str());
    if (a == "SHA1")
        return Crypto::sha1(k.text.c_str());
    return Crypto::sha256(k.text.c_str());
}

// A temporary file holding the given bytes, open for reading; removed with the object.
struct TempFile {
    // mkstemp replaces the trailing XXXXXX in place, so the template must sit in a writable array.
    char path[64] = "/tmp/crypto-test-XXXXXX";
    int fd = -1;
    // Writes through one descriptor, then reopens read-only so fd starts at offset 0. Failures are
    // reported with EXPECT and do not stop the test.
    explicit TempFile(const std::string &content) {
        int w = mkstemp(path);
        EXPECT_GE(w, 0);
        EXPECT_EQ(write(w, content.data(), content.size()), (ssize_t)content.size());
        close(w);
        fd = open(path, O_RDONLY);
    }
    // Closes the reading descriptor and removes the file.
    ~TempFile() {
        close(fd);
        unlink(path);
    }
};

// Sets Container::Debug only while run executes, so the Crypto diagnostics printed to stdout can
// be captured and compared.
std::string captureDebug(const std::function<void()> &run) {
    Container::Debug = 1;
    testing::internal::CaptureStdout();
    run();
    Container::Debug = 0;
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(CryptoDigest, KnownAnswers) {
    for (const auto &k : knownDigests) {
        // Only the first 20 characters go into the trace, so the million-byte input is not
        // printed.
        SCOPED_TRACE(std::string(k.algorithm) + " of " + k.text.substr(0, 20));
        EXPECT_EQ(byName(k), k.hex);
        EXPECT_EQ(Crypto::digest(k.algorithm, k.text.c_str()), k.hex);
        // A new file for each vector gives digestStream a descriptor at offset 0.
        TempFile file(k.text);
        EXPECT_EQ(Crypto::digestStream(k.algorithm, file.fd), k.hex);
    }
}

TEST(CryptoDigest, AnyAlgorithmByNameAndUnknownNames) {
    // SHA-512 of "abc" (FIPS 180-2): longer than the fixed buffers of older releases allowed.
    EXPECT_EQ(Crypto::digest("SHA512", "abc"),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
              "454d4423643ce80e2a9ac94fa54ca49f");
    std::string out = captureDebug([] {
        EXPECT_EQ(Crypto::digest("NO-SUCH-DIGEST", "abc"), "");
        EXPECT_EQ(Crypto::digestStream("NO-SUCH-DIGEST", 0), "");
    });
    // Each of the two failed calls printed exactly one line.
    EXPECT_EQ(out, "Crypto: digest algorithm NO-SUCH-DIGEST not supported\n"
                   "Crypto: digest algorithm NO-SUCH-DIGEST not supported\n");
    // A null or negative argument throws instead of returning an empty string.
    EXPECT_THROW(Crypto::md5(nullptr), AssertException);
    EXPECT_THROW(Crypto::digest(nullptr, "abc"), AssertException);
    EXPECT_THROW(Crypto::digestStream("MD5", -1), AssertException);
}

// A stream digest only describes an input that ended: an open, drained pipe gives none.
TEST(CryptoDigest, StreamNeedsTheWholeInput) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With the write end still open, no digest is given, yet the bytes read are gone. Closing the
    // write end makes the next digest the one of the empty input.
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    EXPECT_EQ(Crypto::digestStream("MD5", p[0]), "");
    close(p[1]);
    EXPECT_EQ(Crypto::digestStream("MD5", p[0]), "d41d8cd98f00b204e9800998ecf8427e"); // "abc" was consumed
    close(p[0]);

    // With the write end closed first, the digest matches the "abc" vector.
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    close(p[1]);
    EXPECT_EQ(Crypto::digestStream("MD5", p[0]), "900150983cd24fb0d6963f7d28e17f72");
    close(p[0]);

    // dup then close yields a descriptor number that is not open. Unlike -1, it gives an empty
    // digest rather than an exception.
    int closed = dup(0);
    close(closed);
    EXPECT_EQ(Crypto::digestStream("MD5", closed), "");
}

TEST(CryptoPassword, SodiumFormRoundTrip) {
    std::string a = Crypto::sodiumPassword("correct horse");
    std::string b = Crypto::sodiumPassword("correct horse");
    // Both strings start with the Argon2id prefix, and they differ while both verify, so each hash
    // carries its own salt.
    EXPECT_EQ(a.rfind("$argon2id$", 0), 0u) << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(Crypto::sodiumAuth("correct horse", a.c_str()));
    EXPECT_TRUE(Crypto::sodiumAuth("correct horse", b.c_str()));
    EXPECT_FALSE(Crypto::sodiumAuth("correct horsf", a.c_str()));
    // An empty password only fails to verify, but hashing one throws.
    EXPECT_FALSE(Crypto::sodiumAuth("", a.c_str()));
    EXPECT_THROW(Crypto::sodiumPassword(""), AssertException);
    EXPECT_THROW(Crypto::sodiumPassword(nullptr), AssertException);
    EXPECT_THROW(Crypto::sodiumAuth(nullptr, a.c_str()), AssertException);
    EXPECT_THROW(Crypto::sodiumAuth("x", nullptr), AssertException);
}

TEST(CryptoPassword, MalformedSodiumStringsNeverVerify) {
    std::string good = Crypto::sodiumPassword("secret");
    std::string tampered = good;
    // Flips the second-to-last character between A and B, which changes the encoded hash.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
    std::string weakened = good;
    // Lowers the t=2 parameter to t=1. The replace needs sodiumPassword's string to contain "t=2";
    // otherwise find returns npos and replace throws.
    weakened.replace(weakened.find("t=2"), 3, "t=1");
    // The cases are: empty, a lone "$", cut by one character, with the hash part removed, halved,
    // tampered, weakened, padded with 200 characters, and a string of another scheme.
    const std::string cases[] = {
        "",
        "$",
        good.substr(0, good.size() - 1),
        good.substr(0, good.rfind('$')),
        good.substr(0, good.size() / 2),
        tampered,
        weakened,
        good + std::string(200, 'A'),
        "$2y$10$abcdefghijklmnopqrstuuJ5HiyYxj6aYkXjZzbkRC9qE8W4ZqfW", // another scheme
    };
    for (const auto &stored : cases) {
        SCOPED_TRACE(stored);
        EXPECT_FALSE(Crypto::sodiumAuth("secret", stored.c_str()));
    }
    // The untouched string still verifies, so each failure above came from the change to the row.
    EXPECT_TRUE(Crypto::sodiumAuth("secret", good.c_str()));
}

// Rows written by older releases: "#" salt "#" sha256(salt + password).
class CryptoShaAuth : public ::testing::Test {
protected:
    static std::string stored(const std::string &salt, const std::string &password) {
        // sha256 of the salt followed by the password, written as 64 hex digits after the second
        // "#".
        return "#" + salt + "#" + Crypto::sha256((salt + password).c_str());
    }
    // A 32-character salt, which the 255-byte limit below counts.
    const std::string salt = "0123456789abcdef0123456789abcdef";
};

TEST_F(CryptoShaAuth, StoredRowsVerify) {
    std::string row = stored(salt, "swordfish");
    EXPECT_TRUE(Crypto::shaAuth("swordfish", row.c_str()));
    EXPECT_FALSE(Crypto::shaAuth("swordfisH", row.c_str()));
    EXPECT_FALSE(Crypto::shaAuth("swordfish ", row.c_str()));
    std::string otherSalt = row;
    // Index 1 is the first character of the salt.
    otherSalt[1] = '1';
    EXPECT_FALSE(Crypto::shaAuth("swordfish", otherSalt.c_str()));
    std::string otherHash = row;
    // Changing the last hex digit of the hash must break verification.
    otherHash.back() = otherHash.back() == '0' ? '1' : '0';
    EXPECT_FALSE(Crypto::shaAuth("swordfish", otherHash.c_str()));
}

// The joined salt and password were hashed from a 256-byte buffer, so only their first 255 bytes count.
TEST_F(CryptoShaAuth, LongPasswordsCountUpTo255JoinedBytes) {
    std::string longPassword(300, 'p');
    // The salt (32 bytes) plus 300 'p' make 332 bytes. The first 255 of them are the salt and 223
    // 'p', so 223 'p' verify as well, while 222 fall one byte short.
    std::string row = "#" + salt + "#" + Crypto::sha256((salt + longPassword).substr(0, 255).c_str());
    EXPECT_TRUE(Crypto::shaAuth(longPassword.c_str(), row.c_str()));
    EXPECT_TRUE(Crypto::shaAuth(std::string(223, 'p').c_str(), row.c_str()));
    EXPECT_FALSE(Crypto::shaAuth(std::string(222, 'p').c_str(), row.c_str()));
}

TEST_F(CryptoShaAuth, MalformedRowsNeverVerify) {
    std::string good = stored(salt, "pw");
    // The last 64 characters of the row are the hex hash.
    std::string hash = good.substr(good.size() - 64);
    std::string upper = hash;
    for (auto &c : upper)
        c = (char)toupper((unsigned char)c);
    // Each row fails with its message. The cases are: a missing second "#", 63 or 65 digits, a
    // non-hex digit, upper-case hex, an empty hash, or a wrong first character. Length counts too:
    // 1 + 190 + 1 + 64 = 256 characters is parsed and fails quietly, while 257 is rejected as too
    // long.
    const struct {
        std::string row;
        const char *message;
    } cases[] = {
        {"#" + salt + hash, "Crypto_shaAuth: invalid formated credentials\n"},           // no second "#"
        {"#" + salt + "#" + hash.substr(0, 63), "Crypto_shaAuth: invalid formated credentials\n"},
        {"#" + salt + "#" + hash + "0", "Crypto_shaAuth: invalid formated credentials\n"},
        {"#" + salt + "#" + hash.substr(0, 63) + "g", "Crypto_shaAuth: invalid formated credentials\n"},
        {"#" + salt + "#" + upper, "Crypto_shaAuth: invalid formated credentials\n"},
        {"#" + salt + "#", "Crypto_shaAuth: invalid formated credentials\n"},
        {"x" + salt + "#" + hash, "Crypto_shaAuth: invalid formated credentials\n"},
        {"#" + std::string(190, 'a') + "#" + hash, ""}, // 256 characters: read, and wrong
        {"#" + std::string(191, 'a') + "#" + hash, "Crypto_shaAuth: invalid credentials, longer than 256\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        // Every malformed row fails, and the captured output must equal the expected message
        // exactly, including no output at all.
        std::string out = captureDebug([&] { EXPECT_FALSE(Crypto::shaAuth("pw", c.row.c_str())); });
        EXPECT_EQ(out, c.message);
    }
}

TEST_F(CryptoShaAuth, ArgumentsAreChecked) {
    std::string row = stored(salt, "pw");
    // The message of the AssertException names the check that failed, for an empty password and
    // for null credentials in turn.
    try {
        Crypto::shaAuth("", row.c_str());
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "STR_DEF(password)");
    }
    try {
        Crypto::shaAuth("pw", nullptr);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "STR_DEF(credentials)");
    }
}

// The oldest rows hold a hex MD5, possibly upper-case: lowered, it compares equal in constant time.
TEST(CryptoPassword, LegacyMd5RowsCompare) {
    std::string row = "5F4DCC3B5AA765D61D8327DEB882CF99";
    // md5 returns lower-case hex, so an upper-case row is lowered before the byte comparison.
    for (auto &c : row)
        c = (char)tolower((unsigned char)c);
    std::string given = Crypto::md5("password");
    ASSERT_EQ(given.size(), row.size());
    EXPECT_EQ(Crypto::compare(given.data(), row.data(), row.size()), 0);
    std::string other = Crypto::md5("Password");
    // compare gives -1 for any mismatch.
    EXPECT_EQ(Crypto::compare(other.data(), row.data(), row.size()), -1);
}

TEST(CryptoCompare, EqualityAndMissingArguments) {
    // Exactly n bytes are compared, even past a NUL. A zero length or a null pointer gives -1, not
    // 0.
    EXPECT_EQ(Crypto::compare("abcd", "abcd", 4), 0);
    EXPECT_EQ(Crypto::compare("abcd", "abce", 4), -1);
    EXPECT_EQ(Crypto::compare("abcd", "abce", 3), 0);
    EXPECT_EQ(Crypto::compare("a\0b", "a\0c", 3), -1);
    EXPECT_EQ(Crypto::compare("abcd", "abcd", 0), -1);
    EXPECT_EQ(Crypto::compare(nullptr, "abcd", 4), -1);
    EXPECT_EQ(Crypto::compare("abcd", nullptr, 4), -1);
}

// Session ids are 32 lower-case hex digits. UUIDs carry version 4 and a variant digit of 8, 9, a
// or b. Each of the 50 later values is checked only against the first one, not against the others.
TEST(CryptoIdentifiers, SessionIdsAndUuids) {
    const std::regex hex32("[0-9a-f]{32}");
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string first = Crypto::sessionId();
    EXPECT_TRUE(std::regex_match(first, hex32)) << first;
    std::string firstUuid = Crypto::uuid();
    for (int i = 0; i < 50; i++) {
        std::string id = Crypto::sessionId();
        EXPECT_TRUE(std::regex_match(id, hex32)) << id;
        EXPECT_NE(id, first);
        std::string u = Crypto::uuid();
        EXPECT_TRUE(std::regex_match(u, uuid4)) << u;
        EXPECT_NE(u, firstUuid);
    }
}
