// System messages in memory: an entry kept for the same timestamp and replaced for a new one, the
// listing newest first with its texts JSON-escaped, removal, the producers' escaping of outside values,
// the audit's finished texts taken as they are, and producers and readers on several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../support/Printed.hpp"
#include "cache/user/UserObject.hpp"
#include "notification/SystemMessages.hpp"
#include "values/String.hpp"

using namespace corvan;

namespace {

// Renders the JSON listing into a string so that tests can compare it whole or search it.
std::string listing(SystemMessages &S) {
    return test::printed([&S](vrel::OutputStream &out) { S.json(out); });
}

TEST(SystemMessagesTest, SameTimestampKeepsTheEntryAndANewOneReplacesIt) {
    SystemMessages S;
    EXPECT_EQ(listing(S), "[]");
    EXPECT_EQ(S.has(5), 0);
    // The arguments are key, severity, timestamp, then a printf-style format with its arguments,
    // so "first %d" with 1 becomes "first 1".
    S.set(5, 1, 100, "first %d", 1);
    S.set(7, 2, 200, "seven");
    // Same key and same timestamp 100, so the call changes nothing: severity 1 and "first 1"
    // remain.
    S.set(5, 3, 100, "second");
    EXPECT_EQ(S.has(5), 100);
    // The listing is ordered by timestamp, newest first: 200 comes before 100.
    EXPECT_EQ(listing(S), "[{\"id\":7,\"timestamp\":200,\"severity\":2,\"message\":\"seven\"},"
                          "{\"id\":5,\"timestamp\":100,\"severity\":1,\"message\":\"first 1\"}]");
    // A new timestamp, 300, replaces the text and the severity, and moves the entry to the front.
    S.set(5, 3, 300, "second");
    EXPECT_EQ(S.has(5), 300);
    EXPECT_EQ(listing(S), "[{\"id\":5,\"timestamp\":300,\"severity\":3,\"message\":\"second\"},"
                          "{\"id\":7,\"timestamp\":200,\"severity\":2,\"message\":\"seven\"}]")
        << "replaced and moved to the front";
    S.set(5, 0, 50, "older");
    EXPECT_EQ(S.has(5), 50) << "any other timestamp replaces, also an older one";
}

TEST(SystemMessagesTest, ListingIsNewestFirstWithTextsEscapedForJSON) {
    SystemMessages S;
    // Each case holds a key (negative keys included), a timestamp, the raw text and the form it
    // must take once JSON-escaped.
    struct Case {
        long long key, timestamp;
        const char *text;
        const char *listed;
    } cases[] = {
        {-1, 100, "plain", "plain"},
        {-2, 300, "a \"quoted\" \\ path/x", "a \\\"quoted\\\" \\\\ path\\/x"},
        {42, 200, "line\nbreak\ttab", "line\\nbreak\\ttab"},
    };
    // The text goes in through "%s" so that none of its characters are read as a format.
    for (const Case &c : cases)
        S.set(c.key, 1, c.timestamp, "%s", c.text);
    std::string expected = "[";
    // Newest first means case 1 (300), then case 2 (200), then case 0 (100). Case 1 is listed
    // first, so it alone gets no comma before it.
    for (int n : {1, 2, 0})
        expected += std::string(n == 1 ? "" : ",") + "{\"id\":" + std::to_string(cases[n].key) +
                    ",\"timestamp\":" + std::to_string(cases[n].timestamp) + ",\"severity\":1,\"message\":\"" +
                    cases[n].listed + "\"}";
    EXPECT_EQ(listing(S), expected + "]");
}

TEST(SystemMessagesTest, UnsetRemovesOnlyItsEntry) {
    SystemMessages S;
    // Removing a key that is absent does nothing, and the same holds for the second unset(2)
    // below.
    S.unset(9); // nothing to remove
    S.set(1, 1, 10, "one");
    S.set(2, 1, 20, "two");
    S.set(3, 1, 30, "three");
    S.unset(2);
    S.unset(2);
    EXPECT_EQ(S.has(2), 0);
    EXPECT_EQ(S.has(1), 10);
    EXPECT_EQ(listing(S), "[{\"id\":3,\"timestamp\":30,\"severity\":1,\"message\":\"three\"},"
                          "{\"id\":1,\"timestamp\":10,\"severity\":1,\"message\":\"one\"}]");
    // Timestamp 20 equals the removed entry's, yet the new entry is stored, because nothing of the
    // old one is kept after removal.
    S.set(2, 2, 20, "two again");
    EXPECT_EQ(S.has(2), 20) << "a removed key starts afresh, whatever its old timestamp";
    S.unset(1);
    S.unset(2);
    S.unset(3);
    EXPECT_EQ(listing(S), "[]");
}

// The producers' texts: their own markup in the format, every outside value through String::entityify.
TEST(SystemMessagesTest, OutsideValuesShowAsText) {
    SystemMessages S;
    // entityify turns < into &lt; and " into &#34;, as the checks below show, so the changelog
    // value cannot close the href attribute and add one of its own.
    const char *version = "4.5<script>alert(1)</script>";
    const char *changelog = "https://example.org/\" onmouseover=\"alert(1)";
    S.set(-2, 1, 1700000000,
          "New Corvan version %s is available, see <a href=\"%s\" target=\"_blank\" rel=\"noopener noreferrer\">"
          "changelog</a>\n",
          String::entityify(version).c_str(), String::entityify(changelog).c_str());
    std::string listed = listing(S);
    EXPECT_NE(listed.find("version 4.5&lt;script&gt;alert(1)&lt;\\/script&gt; is"), std::string::npos) << listed;
    EXPECT_NE(listed.find("href=\\\"https:\\/\\/example.org\\/&#34; onmouseover=&#34;alert(1)\\\" target"),
              std::string::npos)
        << listed;
    EXPECT_EQ(listed.find("<script"), std::string::npos);
}

TEST(SystemMessagesTest, AuditTextsAreStoredAsTheyAre) {
    SystemMessages S;
    AuditMessages &audit = S.auditMessages();
    // Audit texts are finished text, not a format: %s%n stay literal and &amp; is not escaped
    // again.
    audit.set(12, 2, 500,
              "The account <a href=\"./admin/users/edit?id=12\">100%s%n&amp;co</a> is using a default password");
    EXPECT_EQ(S.has(12), 500);
    EXPECT_NE(listing(S).find(">100%s%n&amp;co<\\/a> is using"), std::string::npos) << "not taken as a format";
    // Timestamp 500 equals the stored one, so the first text stays, just as with
    // SystemMessages::set.
    audit.set(12, 2, 500, "replaced?");
    EXPECT_EQ(listing(S).find("replaced?"), std::string::npos) << "the same timestamp keeps the entry";
    audit.unset(12);
    EXPECT_EQ(listing(S), "[]");
}

TEST(SystemMessagesTest, ProducersAndReadersOnSeveralThreads) {
    SystemMessages S;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&S, t] {
            for (int n = 0; n < 400; n++) {
                long long key = n % 16;
                // Timestamps are n*4+t+1, so no two sets share one; for example t=2 and n=10 give
                // 43. Every set therefore replaces, while every third round also removes another
                // key.
                S.set(key, t % 4, n * 4 + t + 1, "thread %d message %d", t, n);
                if (n % 3 == 0)
                    S.unset((key + 5) % 16);
                (void)S.has(key);
                if (n % 50 == 0)
                    (void)listing(S);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    int listed = 0;
    long long previous = -1;
    std::string text = listing(S);
    // Each timestamp starts 12 characters after the match of "\"timestamp\":". Each one must be no
    // greater than the one listed before it.
    for (size_t at = 0; (at = text.find("\"timestamp\":", at)) != std::string::npos; at++) {
        long long timestamp = std::stoll(text.substr(at + 12));
        if (listed++ > 0) {
            EXPECT_LE(timestamp, previous);
        }
        previous = timestamp;
    }
    int held = 0;
    // has is nonzero only for stored keys, so this counts entries through the lookup table, to
    // compare with the count taken from the ordered listing.
    for (long long key = 0; key < 16; key++)
        held += S.has(key) != 0;
    EXPECT_EQ(listed, held) << "the table and the time index agree";
}

} // namespace
