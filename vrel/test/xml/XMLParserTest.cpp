/*
 * Tests XMLParser through its callbacks. Recorder turns every callback, reached through the
 * userdata pointer, into one line of text, and run() attaches the handlers, parses, and joins the
 * lines after ok or failed. parseBuffer and parseStream feed the same text through
 * createFromBuffer and through createFromReader over the chunks reader, so most tests check that
 * both input paths give identical events however the stream is cut. Counter tallies services,
 * elements and texts for the large-report and threading tests. Handlers must be attached before
 * parse(), and the userdata object must outlive the parse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AgentReport.hpp"
#include "../support/Loopback.hpp"
#include "../support/MemoryLimit.hpp"
#include "io/InputStream.hpp"
#include "exceptions/Exception.hpp"
#include "xml/XMLParser.hpp"

using namespace vrel;

namespace {

/** Writes every callback as one line: "{" and "}" for the document, "<name a=v |text|", "</name", "! message". */
struct Recorder {
    std::vector<std::string> events;
    // When false, an error becomes just "!", so one expected string fits both input paths, whose
    // messages differ in line numbers and nearby text.
    bool fullErrors = true;

    // The userdata must point to a Recorder; the cast is not checked.
    static Recorder &of(void *userdata) { return *static_cast<Recorder *>(userdata); }

    static void startDocument(void *u) { of(u).events.push_back("{"); }
    static void endDocument(void *u) { of(u).events.push_back("}"); }
    // The attribute array alternates name and value and ends with a null name; text is null when
    // the element has none, and only then are the bars left out.
    static void startElement(const char *name, const char **attributes, const char *text, void *u) {
        std::string e = std::string("<") + name;
        for (int i = 0; attributes[i]; i += 2)
            e += std::string(" ") + attributes[i] + "=" + attributes[i + 1];
        if (text)
            e += std::string(" |") + text + "|";
        of(u).events.push_back(e);
    }
    static void endElement(const char *name, void *u) { of(u).events.push_back(std::string("</") + name); }
    static void error(const char *message, void *u) {
        of(u).events.push_back(of(u).fullErrors ? std::string("! ") + message : "!");
    }

    void attach(XMLParser &p) {
        p.setStartDocumentHandler(startDocument);
        p.setEndDocumentHandler(endDocument);
        p.setStartElementHandler(startElement);
        p.setEndElementHandler(endElement);
        p.setErrorHandler(error);
    }

    /** Parses and returns the events joined by "; ", with "ok" or "failed" in front. */
    std::string run(XMLParser &p) {
        attach(p);
        // parse returns false on a syntax error, but the events recorded up to that point are kept
        // and reported as well.
        bool accepted = p.parse();
        std::string s = accepted ? "ok" : "failed";
        for (auto &e : events)
            s += "; " + e;
        return s;
    }
};

/** Stream input over a string, handed out chunk bytes at a time, as a socket or a pipe would. */
XMLParser::Reader chunks(std::string text, size_t chunk) {
    // Text and cursor live in shared_ptrs, so every copy of the lambda shares one position, and
    // the text lasts as long as any copy does.
    auto data = std::make_shared<std::string>(std::move(text));
    auto at = std::make_shared<size_t>(0);
    return [data, at, chunk](char *buffer, size_t size) {
        // Gives at most chunk bytes and never more than the caller has room for, and 0 once the
        // text is used up: a 10-byte text at chunk 3 is handed out as 3, 3, 3, 1, then 0.
        size_t n = std::min({chunk, size, data->size() - *at});
        memcpy(buffer, data->data() + *at, n);
        *at += n;
        return n;
    };
}

// Buffer input takes a NUL-terminated string, so it cannot carry a NUL byte inside the document.
std::string parseBuffer(const char *xml, bool fullErrors = true) {
    Recorder r;
    r.fullErrors = fullErrors;
    auto p = XMLParser::createFromBuffer(xml, &r);
    return r.run(*p);
}

std::string parseStream(const std::string &xml, size_t chunk, bool fullErrors = true) {
    Recorder r;
    r.fullErrors = fullErrors;
    auto p = XMLParser::createFromReader(chunks(xml, chunk), &r);
    return r.run(*p);
}

} // namespace

// These cases pin down the grammar. A text may only come before an element's first child, or alone
// in a leaf, so mixed content fails. Texts are trimmed at both ends but keep inner line breaks.
// End tags are not matched against start tags, and several roots are accepted. Duplicate
// attributes are kept in order, and an attribute value is decoded only one level.
TEST(XMLParser, EventsOverSmallDocuments) {
    struct Case {
        const char *xml;
        const char *events;
    } cases[] = {
        {"", "ok; {; }"},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE server>\n<!-- a comment\n over lines -->\n", "ok; {; }"},
        {"<a x=\"1\" y='2'>hi</a>", "ok; {; <a x=1 y=2 |hi|; </a; }"},
        {"<a><b/></a>", "ok; {; <a; <b; </b; </a; }"},
        {"<a><b/>tail</a>", "failed; {; <a; <b; </b; !; }"},
        {"<a><b></b>x</a>", "failed; {; <a; <b; </b; !; }"},
        {"<a>  x &amp; y  </a>", "ok; {; <a |x & y|; </a; }"},
        {"<a>\n  two\n  lines\n</a>", "ok; {; <a |two\n  lines|; </a; }"},
        {"<a v=\"x &amp;lt; y\" w=\"&quot;&apos;&lt;&gt;&amp;\"/>", "ok; {; <a v=x &lt; y w=\"'<>&; </a; }"},
        {"<a v=\" 'q' \" w=''/>", "ok; {; <a v=q w=; </a; }"},
        {"<a x = \"1\"\n y=\"2\" x=\"3\"/>", "ok; {; <a x=1 y=2 x=3; </a; }"},
        {"<a><![CDATA[ <b> & ]]]></a>", "ok; {; <a | <b> & ]|; </a; }"},
        {"<a><![cdata[]]>t</a>", "ok; {; <a |t|; </a; }"},
        {"<a>text<!-- note --></a>", "ok; {; <a |text|; </a; }"},
        {"<a><!-- note -->text</a>", "failed; {; <a; !; }"},
        {"<a></b>", "ok; {; <a; </b; }"},
        {"<a/><b>\n</b>", "ok; {; <a; </a; <b; </b; }"},
        {"<größe wert=\"ä\">ü</größe>", "ok; {; <größe wert=ä |ü|; </größe; }"},
        {"<a x=\"1\t2\"/>", "failed; {; !; }"},
        {"<a x=1/>", "failed; {; !; }"},
        {"<a x=\"1/>", "failed; {; !; }"},
        {"<a>", "failed; {; <a; !; }"},
        {"</a>", "failed; {; !; }"},
        {"text", "failed; {; !; }"},
        {"<a b/>", "failed; {; !; }"},
        // A UTF-8 byte-order mark may begin a document, and only there.
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a x=\"1\">hi</a>", "ok; {; <a x=1 |hi|; </a; }"},
        {"\xEF\xBB\xBF<a/>", "ok; {; <a; </a; }"},
        {"\xEF\xBB\xBF", "ok; {; }"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF<a/>", "failed; {; !; }"},
        {"\xEF\xBB<a/>", "failed; {; !; }"},
        {" \xEF\xBB\xBF<a/>", "failed; {; !; }"},
        {"<a/>\xEF\xBB\xBF", "failed; {; <a; </a; !; }"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        // Chunk size 1 makes every token straddle refills, and 3 cuts multibyte sequences and
        // entities in the middle.
        EXPECT_EQ(parseBuffer(c.xml, false), c.events);
        // Stream input must give the same events however the input is cut.
        for (size_t chunk : {1, 3, 4096})
            EXPECT_EQ(parseStream(c.xml, chunk, false), c.events) << "chunk " << chunk;
    }
}

// Texts are decoded as attribute values are, on every path a text takes: the leaf element that buffer
// input reads at once, a text before a child, stream input. Character data is taken as it stands, and
// what is no reference stays as written.
TEST(XMLParser, EntitiesAndCharacterReferencesInText) {
    // A numeric reference must use lowercase x for hex and name a valid code point; otherwise,
    // like unknown names, a missing semicolon or uppercase AMP, it stays as written. CDATA is
    // never decoded.
    struct Case {
        const char *xml;
        const char *events;
    } cases[] = {
        {"<n>r&amp;d-X</n>", "ok; {; <n |r&d-X|; </n; }"},
        {"<n>&quot;&apos;&lt;&gt;&amp;</n>", "ok; {; <n |\"'<>&|; </n; }"},
        {"<n>R&amp;D lab &lt;east&gt;<c/></n>", "ok; {; <n |R&D lab <east>|; <c; </c; </n; }"},
        {"<n>&amp;lt; &amp;amp;</n>", "ok; {; <n |&lt; &amp;|; </n; }"},
        {"<n>&#38;&#x26;&#X26;</n>", "ok; {; <n |&&&#X26;|; </n; }"},
        {"<n>&#228;&#x20AC;&#x1F600;&#9;</n>", "ok; {; <n |\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\t|; </n; }"},
        {"<n>&#0;&#x0;&#xD800;&#x110000;&#99999999999;&#;&#x;&#12</n>",
         "ok; {; <n |&#0;&#x0;&#xD800;&#x110000;&#99999999999;&#;&#x;&#12|; </n; }"},
        {"<n>a & b &unknown; &amp &AMP;</n>", "ok; {; <n |a & b &unknown; &amp &AMP;|; </n; }"},
        {"<n>&#32;x&#32;</n>", "ok; {; <n | x |; </n; }"},
        {"<n><![CDATA[&amp; &#38;]]></n>", "ok; {; <n |&amp; &#38;|; </n; }"},
        {"<n v=\"&#38;&#x3C;\">&amp;</n>", "ok; {; <n v=&< |&|; </n; }"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(parseBuffer(c.xml, false), c.events);
        for (size_t chunk : {1, 3, 4096})
            EXPECT_EQ(parseStream(c.xml, chunk, false), c.events) << "chunk " << chunk;
    }
}

// Buffer input has a scanner and parser of its own; stream input goes through the generated ones. Both
// must give the same callbacks, errors and logged texts for any input, so documents of every construct are
// cut and spliced at random (a fixed seed) and read both ways. Lines differ by design: buffer input counts
// from 0, stream input from 1; only stream input can show the text near an error.
TEST(XMLParser, BufferAndStreamInputAgree) {
    // Stream lines are made 0-based by subtracting the offset. In "line [" messages the near text
    // becomes "...", because buffer input always says eof there. For example, with offset 1, "line
    // [2] near \"tail\" -- syntax error" becomes "line [1] near \"...\" -- syntax error".
    auto normalized = [](std::string s, int offset) {
        // "line [N] near "..."" and "at line: N" with N counted from 0.
        for (const char *mark : {"line [", "at line: "})
            for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + 1)) {
                size_t digits = at + strlen(mark), end = digits;
                while (end < s.size() && isdigit((unsigned char)s[end]))
                    end++;
                // A mark with no digits after it is left as it stands.
                if (end == digits)
                    continue;
                s.replace(digits, end - digits, std::to_string(std::stoi(s.substr(digits, end - digits)) - offset));
                // Only the parse-error form carries a near text; the "at line:" log lines do not.
                if (s.compare(at, 6, "line [") == 0) {
                    size_t near = s.find("] near \"", at), tail = s.find("\" -- ", at);
                    if (near != std::string::npos && tail != std::string::npos)
                        s.replace(near + 8, tail - near - 8, "...");
                }
            }
        return s;
    };
    // stderr is captured for each path and appended after " / ", so what each path logs, such as
    // the nested-section messages, must match too.
    auto both = [&](const std::string &xml) {
        testing::internal::CaptureStderr();
        std::string buffer = parseBuffer(xml.c_str());
        buffer += " / " + testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        std::string stream = parseStream(xml, 4096);
        stream += " / " + testing::internal::GetCapturedStderr();
        return std::make_pair(normalized(buffer, 0), normalized(stream, 1));
    };
    const std::vector<std::string> seeds = {
        "<?xml version=\"1.0\"?>\n<!DOCTYPE vigil>\n<!-- agent -->\n<vigil id=\"a1\" version=\"5.0\">\n"
        " <server><poll>30</poll><localhostname>web</localhostname></server>\n"
        " <services><service name=\"web\"><type>5</type><status>0</status><port><hostname>h</hostname>"
        "<responsetime>0.01</responsetime></port></service></services>\n"
        " <event><message><![CDATA[x <y> ]]]]></message><id>2</id></event>\n</vigil>\n",
        "<a x = \"1\"\n y='2' z=\"a&amp;b &quot;\"><b/>  text \r\n</a >",
        "<a><n>r&amp;d &#38; &#x1F600; &lt;x&gt;</n><m>&#0;&bad;<c/></m></a>",
        "<a><![cdata[ one ]]>two<!-- c --><b></b></a>",
        "<r><e a=\"1\">t</e><f/><g>\n</g></r>",
        "<a><? pi ?><!DOCTYPE x><b>\x01</b></a>",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><a b=\"c\">d</a>",
    };
    std::vector<std::string> documents = seeds;
    // sizeof Bytes - 1 leaves out the terminating NUL, so no NUL is ever inserted, which buffer
    // input would take as the end.
    static const char Bytes[] = "<>/=\"' \t\r\n!?-[]CDATAa&;\x01\x7f\xc3\xa4";
    // A fixed seed makes every generated document, and so every failure, reproducible.
    std::mt19937 random(35);
    for (int i = 0; i < 3000; i++) {
        std::string d = seeds[random() % seeds.size()];
        // One to four edits per document; an edit that empties the document ends the editing
        // early.
        for (int edits = 1 + (int)(random() % 4); edits > 0 && !d.empty(); edits--) {
            size_t at = random() % d.size();
            // The four edits erase 1..3 bytes, insert one byte from the table, insert a copy of up
            // to 12 bytes taken from elsewhere, or truncate; erase and substr clamp counts that
            // run past the end.
            switch (random() % 4) {
            case 0: d.erase(at, 1 + random() % 3); break;
            case 1: d.insert(at, 1, Bytes[random() % (sizeof Bytes - 1)]); break;
            case 2: d.insert(at, d.substr(random() % d.size(), 1 + random() % 12)); break;
            default: d.resize(at); break;
            }
        }
        documents.push_back(d);
    }
    // Around the parser's depth bound, each construct as the deepest.
    for (const char *open : {"<e>", "<e a=\"1\">", "<e>t"})
        for (const char *deepest : {"", "<f/>", "<f a=\"1\" b=\"2\"/>", "<f>t</f>"})
            for (int depth : {4996, 4997, 4998, 4999}) {
                // Depths 4996..4999 straddle the parser's depth bound, so each construct shows up
                // once just within the bound and once past it.
                std::string d;
                for (int i = 0; i < depth; i++)
                    d += open;
                d += deepest;
                for (int i = 0; i < depth; i++)
                    d += "</e>";
                documents.push_back(d);
            }
    for (const std::string &d : documents) {
        auto [buffer, stream] = both(d);
        if (buffer == stream)
            continue;
        // Deep documents give long traces: the first difference and what leads to it.
        size_t at = std::mismatch(buffer.begin(), buffer.end(), stream.begin(), stream.end()).first - buffer.begin();
        size_t from = at > 80 ? at - 80 : 0;
        FAIL() << "buffer: ..." << buffer.substr(from, 200) << "\nstream: ..." << stream.substr(from, 200)
               << "\ninput (" << d.size() << " bytes): " << d.substr(0, 300);
    }
}

TEST(XMLParser, NulByteInStreamIsNotTheEnd) {
    // Only stream input can carry a NUL; it must not end the document early and silently.
    EXPECT_EQ(parseStream(std::string("<a/>\0<b/>", 9), 4096, false), "failed; {; <a; </a; !; }");
}

TEST(XMLParser, ServerConfigurationFromFile) {
    test::TempDir dir;
    std::string path = dir.write("server.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- The server's configuration -->
<Server>
    <Service>
        <Connector port="8080" processors="32" connectionTimeout="30 s"/>
        <Connector port="8443" Secure="true" tls="TLSv1.2+"/>
        <Engine defaultHost="localhost" fileCache="10 MB">
            <ErrorLogger directory="logs" fileName="error.log" rotate="week"/>
            <Realm url="sqlite:///db/corvan.db?synchronous=normal&amp;heap_limit=8000"
                   minConnections="5" maxConnections="25"/>
            <Host name="localhost" appBase=".">
                <Logger directory="logs" fileName="localhost.log" timestamp="true"/>
                <Context path="" docBase="docroot" sessionTimeout="30 min" maxActiveSessions="1024"/>
                <Context path="/collector" docBase="docroot/collector"/>
            </Host>
        </Engine>
    </Service>
</Server>
)");
    Recorder r;
    auto p = XMLParser::createFromFile(path.c_str(), &r);
    // &amp; in the Realm URL arrives decoded, and an attribute list spread over two lines reads
    // like one on a single line.
    EXPECT_EQ(r.run(*p), "ok; {; <Server; <Service; <Connector port=8080 processors=32 connectionTimeout=30 s; </Connector; "
                         "<Connector port=8443 Secure=true tls=TLSv1.2+; </Connector; "
                         "<Engine defaultHost=localhost fileCache=10 MB; "
                         "<ErrorLogger directory=logs fileName=error.log rotate=week; </ErrorLogger; "
                         "<Realm url=sqlite:///db/corvan.db?synchronous=normal&heap_limit=8000 minConnections=5 "
                         "maxConnections=25; </Realm; <Host name=localhost appBase=.; "
                         "<Logger directory=logs fileName=localhost.log timestamp=true; </Logger; "
                         "<Context path= docBase=docroot sessionTimeout=30 min maxActiveSessions=1024; </Context; "
                         "<Context path=/collector docBase=docroot/collector; </Context; </Host; </Engine; </Service; "
                         "</Server; }");
    // The file has 18 line breaks and the last one is followed by nothing, so the count from 1
    // stands at 19 at the end.
    EXPECT_EQ(p->getCurrentLine(), 19);
}

TEST(XMLParser, FileThatCannotBeRead) {
    test::TempDir dir;
    std::string missing = dir.path() + "/none.xml";
    try {
        XMLParser::createFromFile(missing.c_str(), nullptr);
        FAIL();
    } catch (const IOException &e) {
        // The message carries the path and the system's error text.
        EXPECT_EQ(std::string(e.message()),
                  "Cannot open the file '" + missing + "' for reading -- No such file or directory");
    }
    // A directory opens but does not read: the failure passes through the parse, not as a syntax error.
    Recorder r;
    auto p = XMLParser::createFromFile(dir.path().c_str(), &r);
    r.attach(*p);
    EXPECT_THROW(p->parse(), IOException);
    // Only startDocument ran: the read failure leaves parse by an exception, and endDocument is
    // never called.
    EXPECT_EQ(r.events, std::vector<std::string>{"{"});
}

TEST(XMLParser, SyntaxErrorTextsAndLines) {
    // Buffer input counts lines from 0 and always says eof; stream input counts from 1.
    EXPECT_EQ(parseBuffer("<a>\n<b>"), "failed; {; <a; <b; ! Parse error at line [1] near \"eof\" -- syntax error; }");
    EXPECT_EQ(parseStream("<a>\n<b>", 4096),
              "failed; {; <a; <b; ! Parse error at line [2] near \"eof\" -- syntax error; }");
    // Stream input not yet exhausted shows the input from the offending token, cut at 29 characters.
    EXPECT_EQ(parseStream("<a>\n<b/>tail</a>\n", 4096),
              "failed; {; <a; <b; </b; ! Parse error at line [2] near \"tail</a>\n\" -- syntax error; }");
    std::string longTail = "<a><b/>tail-of-more-than-thirty-characters</a>\n";
    EXPECT_EQ(parseStream(longTail, 4096),
              "failed; {; <a; <b; </b; ! Parse error at line [1] near \"tail-of-more-than-thirty-char...\" -- "
              "syntax error; }");
    EXPECT_EQ(parseStream("<a><![CDATA[x]]>\n  y</a>", 4096),
              "failed; {; <a |x|; ! Parse error at line [2] near \"y</a>\" -- syntax error; }");
    EXPECT_EQ(parseStream("<r>\n<a x=\"1\t\">\n</r>", 4096),
              "failed; {; <r; ! Parse error at line [2] near \"=\"1\t\">\n</r>\" -- syntax error; }");
}

TEST(XMLParser, NestedSkippedSectionsAreErrors) {
    struct Case {
        const char *xml;
        const char *logged;
    } cases[] = {
        {"<?xml <?x?>", "Error: Nested directive not allowed at line: 0\n"},
        {"\n<!-- a <!-- b --> -->", "Error: Nested xml comment not allowed at line: 1\n"},
        {"<!DOCTYPE a [\n<!ENTITY b \"c\">]>", "Error: Nested DTD not allowed at line: 1\n"},
    };
    // These failures are logged to stderr with 0-based lines, while the error callback only
    // receives the syntax error.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        testing::internal::CaptureStderr();
        std::string events = parseBuffer(c.xml, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged);
        EXPECT_EQ(events, "failed; {; !; }");
    }
}

TEST(XMLParser, AttributeTableHoldsThirtyTwo) {
    auto element = [](int attributes) {
        std::string xml = "<a";
        for (int i = 0; i < attributes; i++)
            xml += " n" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
        return xml + "/>";
    };
    // The check looks for the 32nd attribute, n31, in the events of the last element.
    std::string ok = parseBuffer(element(32).c_str());
    EXPECT_NE(ok.find("n31=31; </a; }"), std::string::npos) << ok;
    // The 33rd raises before anything of it is stored; nothing leaks and endDocument is not called.
    Recorder r;
    std::string xml = element(33);
    auto p = XMLParser::createFromBuffer(xml.c_str(), &r);
    r.attach(*p);
    try {
        p->parse();
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "XMLParser: Element attribute table size exceeded. The maximum number of attributes "
                                  "in a <tag> is 65");
    }
    // As with a failing reader, the raise leaves parse before endDocument.
    EXPECT_EQ(r.events, std::vector<std::string>{"{"});
}

TEST(XMLParser, RaisingCallbacksEndTheParse) {
    struct Case {
        const char *xml;
        int raiseIn; // 0 start element, 1 end element, 2 error
        const char *events;
    } cases[] = {
        {"<a x=\"1\" y=\"2\"><b/></a>", 0, "{"},
        {"<a><b x=\"1\"/><c/></a>", 1, "{; <a; <b x=1"},
        {"<a><b x=\"1\" <", 2, "{; <a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        // A lambda converted to a plain function pointer cannot capture, so the case's choice is
        // passed through a static variable.
        static int raiseIn;
        raiseIn = c.raiseIn;
        Recorder r;
        auto p = XMLParser::createFromBuffer(c.xml, &r);
        r.attach(*p);
        p->setStartElementHandler([](const char *name, const char **attributes, const char *text, void *u) {
            if (raiseIn == 0)
                THROW(IOException, "start %s", name);
            Recorder::startElement(name, attributes, text, u);
        });
        // This handler records nothing, so in the second case the events end at b's start tag;
        // that is where its end raises.
        p->setEndElementHandler([](const char *name, void *) {
            if (raiseIn == 1)
                THROW(IOException, "end %s", name);
        });
        // %.5s keeps only the first five characters of the message, which is why the expected text
        // is "error Parse".
        p->setErrorHandler([](const char *message, void *) { THROW(IOException, "error %.5s", message); });
        try {
            p->parse();
            FAIL();
        } catch (const IOException &e) {
            EXPECT_STREQ(e.message(), raiseIn == 0 ? "start a" : raiseIn == 1 ? "end b" : "error Parse");
        }
        std::string events;
        for (auto &e : r.events)
            events += (events.empty() ? "" : "; ") + e;
        EXPECT_EQ(events, c.events);
    }
}

TEST(XMLParser, ReaderFailurePassesThrough) {
    Recorder r;
    // The reader gives what it has, as much as it is asked for each time, then fails.
    auto sent = std::make_shared<size_t>(0);
    auto p = XMLParser::createFromReader(
        [sent](char *buffer, size_t size) -> size_t {
            // The reader hands out eight bytes, sizeof without the NUL, and raises on the next
            // read; the document is incomplete at that point.
            static const char text[] = "<a x=\"1\"";
            if (*sent == sizeof text - 1)
                THROW(IOException, "connection reset");
            size_t n = std::min(size, sizeof text - 1 - *sent);
            memcpy(buffer, text + *sent, n);
            *sent += n;
            return n;
        },
        &r);
    r.attach(*p);
    EXPECT_THROW(p->parse(), IOException);
    EXPECT_EQ(r.events, std::vector<std::string>{"{"});
}

TEST(XMLParser, CallbacksAreOptionalAndChecked) {
    // With no handlers and null userdata, parse still reports success or failure by its return
    // value.
    auto p = XMLParser::createFromBuffer("<a><b/></a>", nullptr);
    EXPECT_TRUE(p->parse());
    auto q = XMLParser::createFromBuffer("<a>", nullptr);
    EXPECT_FALSE(q->parse());
    struct Case {
        void (*set)(XMLParser &);
        const char *message;
    } cases[] = {
        {[](XMLParser &x) { x.setErrorHandler(nullptr); }, "errorHandler"},
        {[](XMLParser &x) { x.setStartDocumentHandler(nullptr); }, "startDocument"},
        {[](XMLParser &x) { x.setEndDocumentHandler(nullptr); }, "endDocument"},
        {[](XMLParser &x) { x.setStartElementHandler(nullptr); }, "startElement"},
        {[](XMLParser &x) { x.setEndElementHandler(nullptr); }, "endElement"},
    };
    for (const auto &c : cases) {
        try {
            c.set(*p);
            FAIL() << c.message;
        } catch (const AssertException &e) {
            // The assertion text names the handler that was null.
            EXPECT_STREQ(e.message(), c.message);
        }
    }
    EXPECT_THROW(XMLParser::createFromBuffer(nullptr, nullptr), AssertException);
}

TEST(XMLParser, GetAttribute) {
    const char *attributes[] = {"Name", "web", "port", "80", "name", "second", nullptr};
    // Names match without regard to case, and the first match wins: "NAME" gives "web", not
    // "second".
    EXPECT_STREQ(XMLParser::getAttribute("NAME", attributes), "web");
    EXPECT_STREQ(XMLParser::getAttribute("Port", attributes), "80");
    EXPECT_EQ(XMLParser::getAttribute("path", attributes), nullptr);
    EXPECT_EQ(XMLParser::getAttribute(nullptr, attributes), nullptr);
    EXPECT_EQ(XMLParser::getAttribute("name", nullptr), nullptr);
}

namespace {

/** Counts what an agent report consists of, as the collector's state machine would see it. */
struct Counter {
    int services = 0, elements = 0, ends = 0, texts = 0;
    std::string lastService, event;
    static Counter &of(void *u) { return *static_cast<Counter *>(u); }
    void attach(XMLParser &p) {
        p.setStartElementHandler([](const char *name, const char **attributes, const char *text, void *u) {
            Counter &c = of(u);
            c.elements++;
            c.texts += text != nullptr;
            // Only service elements that carry a name attribute are counted, so the bare
            // <service>process-0</service> references in the group and the event are left out.
            if (strcmp(name, "service") == 0 && XMLParser::getAttribute("name", attributes)) {
                c.services++;
                c.lastService = XMLParser::getAttribute("name", attributes);
            }
            if (strcmp(name, "message") == 0)
                c.event = text;
        });
        p.setEndElementHandler([](const char *, void *u) { of(u).ends++; });
    }
};

} // namespace

TEST(XMLParser, LargeAgentReports) {
    test::TempDir dir;
    for (int services : {200, 10000}) {
        SCOPED_TRACE(services);
        std::string report = test::agentReport(services);
        std::string path = dir.write("report.xml", report);
        Counter fromBuffer, fromFile;
        auto p = XMLParser::createFromBuffer(report.c_str(), &fromBuffer);
        fromBuffer.attach(*p);
        ASSERT_TRUE(p->parse());
        auto q = XMLParser::createFromFile(path.c_str(), &fromFile);
        fromFile.attach(*q);
        ASSERT_TRUE(q->parse());
        for (Counter *c : {&fromBuffer, &fromFile}) {
            EXPECT_EQ(c->services, services);
            EXPECT_EQ(c->lastService, "process-" + std::to_string(services - 1));
            // Every start element reaches its end callback, including empty-element tags.
            EXPECT_EQ(c->elements, c->ends);
            EXPECT_EQ(c->event, "process is running");
        }
        // '<' before a letter excludes "</", "<?" and "<!", so the count covers exactly the start
        // and empty-element tags.
        int tags = 0; // start and empty-element tags: '<' before a letter
        for (size_t i = 0; i + 1 < report.size(); i++)
            tags += report[i] == '<' && isalpha((unsigned char)report[i + 1]);
        EXPECT_EQ(fromBuffer.elements, tags);
        // Buffer input and file input must report texts for the same elements.
        EXPECT_EQ(fromBuffer.texts, fromFile.texts);
    }
}

TEST(XMLParser, NestingDepthIsBounded) {
    auto nested = [](int depth) {
        std::string xml;
        for (int i = 0; i < depth; i++)
            xml += "<e>";
        for (int i = 0; i < depth; i++)
            xml += "</e>";
        return xml;
    };
    // Far deeper than the parser's initial stack: the stack grows.
    Counter c;
    std::string deep = nested(2000);
    auto p = XMLParser::createFromBuffer(deep.c_str(), &c);
    c.attach(*p);
    EXPECT_TRUE(p->parse());
    EXPECT_EQ(c.ends, 2000);
    // Beyond the parser's limit the document is refused, not the process.
    std::string tooDeep = nested(20000);
    Recorder r;
    auto q = XMLParser::createFromBuffer(tooDeep.c_str(), &r);
    EXPECT_EQ(r.run(*q).substr(0, 6), "failed");
    // The second-to-last event is the error that comes just before endDocument's "}".
    EXPECT_EQ(r.events[r.events.size() - 2], "! Parse error at line [0] near \"eof\" -- memory exhausted");
}

TEST(XMLParser, ParsersShareNothingAcrossThreads) {
    std::string report = test::agentReport(200);
    std::vector<Counter> counts(6);
    std::vector<std::thread> threads;
    // Each thread writes only its own Counter in counts, and report is only read, so the threads
    // share no mutable data.
    for (auto &c : counts)
        threads.emplace_back([&report, &c] {
            for (int i = 0; i < 5; i++) {
                Counter one;
                // Odd rounds parse the buffer and even rounds read 1000-byte chunks, so both paths
                // run at the same time.
                auto p = i % 2 ? XMLParser::createFromBuffer(report.c_str(), &one)
                               : XMLParser::createFromReader(chunks(report, 1000), &one);
                one.attach(*p);
                if (p->parse())
                    c.services += one.services;
            }
        });
    for (auto &t : threads)
        t.join();
    for (auto &c : counts)
        EXPECT_EQ(c.services, 5 * 200);
}

// One long token of each kind costs the scanner a bounded number of passes over it, however the input
// arrives: the bytes it goes through (counting what it scans again after each refill of its buffer)
// stay within a small multiple of the document (about four times), where scanning the unfinished token again at each
// fixed-size refill would go over it hundreds of times.
TEST(XMLParser, ScanningIsLinearInTheLengthOfOneToken) {
    const size_t n = 512 * 1024;
    const std::string run(n, 'x');
    struct Case {
        const char *kind;
        std::string xml;
    } cases[] = {
        {"blanks", "<a>" + std::string(n, ' ') + "</a>"},
        {"text", "<a>" + run + "</a>"},
        {"comment", "<!--" + run + "--><a/>"},
        {"value", "<a v=\"" + run + "\"/>"},
        {"name", "<" + run + "/>"},
        {"cdata", "<a><![CDATA[" + run + "]]></a>"},
        {"blanks between tags", "<a" + std::string(n, '\t') + "/>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        auto fromBuffer = XMLParser::createFromBuffer(c.xml.c_str(), nullptr);
        auto fromStream = XMLParser::createFromReader(chunks(c.xml, 4096), nullptr);
        auto inPieces = XMLParser::createFromReader(chunks(c.xml, 7), nullptr);
        for (XMLParser *p : {fromBuffer.get(), fromStream.get(), inPieces.get()}) {
            EXPECT_TRUE(p->parse());
            // Every byte must be scanned at least once; the bound of 8 leaves room above the
            // roughly 4 times expected.
            EXPECT_GE(p->bytesScanned(), c.xml.size());
            EXPECT_LE(p->bytesScanned(), 8 * c.xml.size()) << p->refills() << " refills";
        }
    }
}

// A token longer than the parser's bound ends the parse with its syntax error, at once; up to the bound
// the document reads as before.
TEST(XMLParser, TokenPastTheBoundIsASyntaxError) {
    const size_t bound = 1000;
    struct Case {
        const char *kind;
        std::string (*xml)(size_t length);
    } cases[] = {
        {"text", [](size_t l) { return "<a>" + std::string(l, 'x') + "</a>"; }},
        {"cdata", [](size_t l) { return "<a><![CDATA[" + std::string(l, ']') + "]]></a>"; }},
        {"value", [](size_t l) { return "<a v=\"" + std::string(l, 'x') + "\"/>"; }},
        {"name", [](size_t l) { return "<" + std::string(l, 'n') + "/>"; }},
        {"start tag's name", [](size_t l) { return "<" + std::string(l, 'n') + ">t</a>"; }},
        {"end tag's name", [](size_t l) { return "<a>t</" + std::string(l, 'n') + ">"; }},
        {"name before blanks", [](size_t l) { return "<a></" + std::string(l, 'n') + ">"; }},
        {"attribute", [](size_t l) { return "<a " + std::string(l, 'n') + "=\"1\"/>"; }},
        {"blanks", [](size_t l) { return "<a>" + std::string(l, ' ') + "</a>"; }},
        {"comment", [](size_t l) { return "<!--" + std::string(l, 'c') + "--><a/>"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // Chunk 0 stands for buffer input, and 5 forces many refills inside each token.
        for (size_t chunk : {(size_t)0, (size_t)5, (size_t)4096}) {
            auto parse = [&](const std::string &xml) {
                Recorder r;
                auto p = chunk ? XMLParser::createFromReader(chunks(xml, chunk), &r) : XMLParser::createFromBuffer(xml.c_str(), &r);
                p->setMaxTokenLength(bound);
                r.run(*p);
                return r.events;
            };
            // A token 16 bytes under the bound must parse with no error event before the closing
            // "}".
            std::vector<std::string> events = parse(c.xml(bound - 16));
            EXPECT_EQ(events.back(), "}") << chunk;
            EXPECT_EQ(events[events.size() - 2].find("! "), std::string::npos) << chunk << " " << events[events.size() - 2];
            events = parse(c.xml(50 * bound));
            ASSERT_GE(events.size(), 2u);
            const std::string &error = events[events.size() - 2];
            EXPECT_EQ(error.compare(0, 16, "! Parse error at"), 0) << chunk << " " << error;
            EXPECT_NE(error.find("-- token too long"), std::string::npos) << chunk << " " << error;
            // The token error is reported once, and endDocument still follows it.
            EXPECT_EQ(std::count(events.begin(), events.end(), error), 1) << "reported once";
        }
    }
}

// Under the memory limit a 4 MB text makes the scanner's buffer growth fail: the parse raises MemoryException
// instead of ending the process, and nothing leaks.
TEST(XMLParser, ScannerFailureRaises) {
    if (test::underMemoryLimit()) {
        auto sent = std::make_shared<size_t>(0);
        auto p = XMLParser::createFromReader(
            [sent](char *buffer, size_t size) -> size_t {
                // After 4 MiB (4 << 20 bytes) the reader returns 0, which ends the input.
                if (*sent >= ((size_t)4 << 20))
                    return 0;
                size_t n = std::min(size, (size_t)65536);
                memset(buffer, 'x', n);
                // Only the first read starts with "<a>", so everything after it is one text token
                // growing in 64 KiB reads.
                if (*sent == 0)
                    memcpy(buffer, "<a>", 3);
                *sent += n;
                return n;
            },
            nullptr);
        // Lifting the token bound leaves buffer growth as the only limit to reach.
        p->setMaxTokenLength(SIZE_MAX);
        try {
            p->parse();
            FAIL() << "parsed";
        } catch (const MemoryException &e) {
            EXPECT_STREQ(e.message(), "fatal error - scanner input buffer overflow");
        }
        return;
    }
    test::runUnderMemoryLimit();
}

TEST(XMLParser, FromAnInputStream) {
    const std::string xml = "<vigil id=\"1\"><server><name>web</name></server></vigil>";
    const std::string events = "ok; {; <vigil id=1; <server; <name |web|; </name; </server; </vigil; }";
    {
        SCOPED_TRACE("to the end of file");
        test::Loopback link;
        test::sendAll(link.clientFd(), xml);
        // Shutting down the client's write side gives the server an end of file just after the
        // document.
        link.client->shutdownWrite();
        Recorder r;
        auto p = XMLParser::createFromStream(link.server->getInputStream(), &r);
        EXPECT_EQ(r.run(*p), events);
    }
    {
        SCOPED_TRACE("to the end of a chunked body on a kept connection");
        test::Loopback link;
        char size[16];
        // The first chunk's size is hex 10, that is 16 bytes; the second gives the rest in hex,
        // and the zero-size chunk ends the body without closing the connection.
        snprintf(size, sizeof size, "%zx", xml.size() - 16);
        test::sendAll(link.clientFd(), "10\r\n" + xml.substr(0, 16) + "\r\n" + size + "\r\n" + xml.substr(16) + "\r\n0\r\n\r\n");
        InputStream &in = link.server->getInputStream();
        in.setChunked(true);
        Recorder r;
        auto p = XMLParser::createFromStream(in, &r);
        EXPECT_EQ(r.run(*p), events);
    }
    // A peer that falls silent ends the input, as the end of a file would: a client that reads each
    // reply of a server until the server stops talking gets the reply, and a cut one is a syntax error.
    struct Silence {
        const char *label;
        std::string sent;
        std::string events;
    } silences[] = {
        {"after a whole document", xml, events},
        {"inside a document", xml.substr(0, 20),
         "failed; {; <vigil id=1; ! Parse error at line [1] near \"eof\" -- syntax error; }"},
    };
    for (const Silence &c : silences) {
        SCOPED_TRACE(c.label);
        test::Loopback link;
        test::sendAll(link.clientFd(), c.sent);
        InputStream &in = link.server->getInputStream();
        in.setTimeout(100);
        Recorder r;
        auto p = XMLParser::createFromStream(in, &r);
        EXPECT_EQ(r.run(*p), c.events);
        // Silence ends the parse without closing the stream, so later replies can be read on the
        // same connection.
        EXPECT_FALSE(in.isClosed()) << "the connection stays usable";
    }
    {
        SCOPED_TRACE("a stream that fails");
        test::Loopback link;
        test::sendAll(link.clientFd(), xml.substr(0, 20));
        InputStream &in = link.server->getInputStream();
        in.setChunked(true); // not chunked framing: the decoder gives up and closes the stream
        Recorder r;
        auto p = XMLParser::createFromStream(in, &r);
        r.attach(*p);
        EXPECT_THROW(p->parse(), IOException);
    }
}
