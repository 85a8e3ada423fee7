// Request bodies: kept in memory up to the buffer limit and in a temporary file above it (gone after
// the request), inflated when gzip-compressed but never past the size limit, and parsed into
// parameters or parts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <zlib.h>

#include "../support/TestSupport.hpp"
#include "../support/Raises.hpp"
#include "container/Container.hpp"
#include "../support/Loopback.hpp"
#include "http/Http.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpStore.hpp"
#include "http/Part.hpp"
#include "io/File.hpp"
#include "util/List.hpp"
#include "util/Map.hpp"

using namespace vrel;
using vrel::test::TempDir;
using vrel::test::Loopback;

namespace {

std::string gzip(const std::string &text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = (Bytef *)text.data();
    z.avail_in = (uInt)text.size();
    z.next_out = (Bytef *)out.data();
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Files of the work directory made for request bodies.
int postdataFiles(const std::string &dir) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strstr(e->d_name, "-postdata-"))
                n++;
        closedir(d);
    }
    return n;
}

class HttpStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedWorkDir_ = Container::WorkDir;
        Container::WorkDir = work_.path().c_str();
        request_ = HttpRequest::alloc(connection()->getArena());
    }
    void TearDown() override { Container::WorkDir = savedWorkDir_; }

    // A store holding body, written in pieces of step bytes, closed and handed to the request.
    HttpStore *store(const std::string &body, int kind, int64_t contentLength, int64_t bufferLimit = 32768, int encoding = 0,
                     int64_t sizeLimit = 51200000, size_t step = 1000) {
        HttpStore *S = HttpStore::alloc(connection(), kind, contentLength, bufferLimit, encoding, sizeLimit);
        EXPECT_NE(S, nullptr);
        for (size_t at = 0; at < body.size(); at += step)
            EXPECT_TRUE(S->write(body.data() + at, (int64_t)std::min(step, body.size() - at)));
        EXPECT_TRUE(S->close());
        request_->setStore(S);
        return S;
    }

    TempDir work_;
    const char *savedWorkDir_ = nullptr;
    InetAddress *connection() { return link_.server.get(); }

    Loopback link_;
    HttpRequest *request_ = nullptr;
};

const char *const Boundary = "----form7MA4YWxkTrZu0gW";

std::string formBody(const std::string &fileContent) {
    std::string b = std::string("--") + Boundary;
    return "\r\n" + b + "\r\n" +
           "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
           "Hello\r\n" +
           b + "\r\n" +
           "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
           "line one\r\nline two\r\n" +
           b + "\r\n" +
           "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           fileContent + "\r\n" + b + "\r\n" +
           "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n"
           "\r\n" +
           b + "--\r\n";
}

void expectForm(HttpRequest *r, const std::string &fileContent) {
    List<Part> *parts = r->getParts();
    ASSERT_EQ(parts->length(), 3); // the empty file input gives no part
    Part *title = r->getPart("TITLE");
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title->getContentAsString(), "Hello");
    EXPECT_EQ(title->getFileName(), nullptr);
    EXPECT_FALSE(title->isaFile());
    EXPECT_STREQ(title->getContentType(), "text/plain");
    Part *note = r->getPart("note");
    ASSERT_NE(note, nullptr);
    EXPECT_STREQ(note->getContentAsString(), "line one\r\nline two");
    Part *upload = r->getPart("upload");
    ASSERT_NE(upload, nullptr);
    EXPECT_TRUE(upload->isaFile());
    EXPECT_STREQ(upload->getFileName(), "a.txt");
    EXPECT_STREQ(upload->getContentType(), "application/octet-stream");
    int64_t size = -1;
    const char *content = upload->getContent(size);
    EXPECT_EQ(size, (int64_t)fileContent.size());
    EXPECT_EQ(std::string(content, (size_t)size), fileContent);
    EXPECT_EQ(content[size], 0);
    EXPECT_EQ(r->getPart("empty"), nullptr);
    // Parsed once: asking again finds the same parts.
    EXPECT_EQ(r->getParts()->length(), 3);
}

TEST_F(HttpStoreTest, MultipartFormInMemory) {
    static const char raw[] = "binary\0data\r\n--not-a-boundary\r\nend";
    const std::string file(raw, sizeof raw - 1);
    std::string body = formBody(file);
    request_->addHeader("Content-Type", (std::string("multipart/form-data; boundary=") + Boundary).c_str());
    HttpStore *S = store(body, HTTP_MULTIPART, (int64_t)body.size());
    EXPECT_TRUE(S->isInMemory());
    expectForm(request_, file);
    request_->end();
}

TEST_F(HttpStoreTest, BufferLimitDecidesMemoryOrFile) {
    // Exactly the limit stays in memory and never touches the disk.
    std::string body(32768, 'a');
    HttpStore *S = store(body, HTTP_XML, (int64_t)body.size());
    EXPECT_TRUE(S->isInMemory());
    EXPECT_EQ(postdataFiles(work_.path()), 0);
    EXPECT_EQ(request_->getPart("XML")->getSize(), 32768);
    request_->end();

    // One byte more goes to a file named after the program in the work directory, gone after the request.
    request_ = HttpRequest::alloc(connection()->getArena());
    std::string file = std::string(40000, 'x') + "\r\n--inside\r\n";
    std::string form = formBody(file);
    request_->addHeader("Content-Type", (std::string("multipart/form-data; boundary=\"") + Boundary + "\"").c_str());
    S = store(form, HTTP_MULTIPART, (int64_t)form.size());
    EXPECT_FALSE(S->isInMemory());
    std::string path = S->getPath();
    EXPECT_EQ(path.rfind(work_.path() + "/" + Container::Name + "-postdata-", 0), 0u) << path;
    EXPECT_TRUE(File::isFile(path.c_str()));
    EXPECT_EQ(File::size(path.c_str()), (off_t)form.size() + 1); // the NUL after the body
    expectForm(request_, file);
    request_->end();
    EXPECT_FALSE(File::existFile(path.c_str()));
    EXPECT_EQ(postdataFiles(work_.path()), 0);
}

TEST_F(HttpStoreTest, MoreThanDeclaredIsRefused) {
    for (int64_t limit : {32768, 4}) { // memory, then file
        HttpStore *S = HttpStore::alloc(connection(), HTTP_URLENCODED, 5, limit, 0, 51200000);
        ASSERT_NE(S, nullptr);
        EXPECT_TRUE(S->write("abc", 3));
        EXPECT_EQ(S->remaining(), 2);
        EXPECT_FALSE(S->write("def", 3)) << "buffer limit " << limit;
        EXPECT_FALSE(S->exceeded());
        EXPECT_TRUE(S->write("de", 2));
        EXPECT_EQ(S->remaining(), 0);
        S->destroy();
    }
    EXPECT_EQ(postdataFiles(work_.path()), 0);
}

TEST_F(HttpStoreTest, GzipBodyIsInflated) {
    std::string text = "a=1&b=two%20words&c=" + std::string(3000, 'z');
    std::string compressed = gzip(text);
    HttpStore *S = store(compressed, HTTP_URLENCODED, (int64_t)compressed.size(), 32768, 1, 51200000, 7);
    // The Content-Length counts the compressed bytes; the store holds the inflated ones once read.
    EXPECT_EQ(S->getUploadedDataSize(), (int64_t)compressed.size());
    EXPECT_EQ(S->remaining(), 0);
    request_->parseStore();
    EXPECT_EQ(S->getStoredDataSize(), (int64_t)text.size());
    EXPECT_STREQ(request_->getParameter("b"), "two words");
    EXPECT_EQ(strlen(request_->getParameter("c")), 3000u);
    request_->end();
}

TEST_F(HttpStoreTest, InflatedBodyOutgrowingTheBufferMovesToAFile) {
    std::string text = "<report>" + std::string(100000, 'r') + "</report>";
    std::string compressed = gzip(text);
    ASSERT_LT(compressed.size(), 32768u);
    HttpStore *S = store(compressed, HTTP_XML, (int64_t)compressed.size(), 32768, 1);
    Part *xml = request_->getPart("XML");
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getContentAsString(), text);
    EXPECT_FALSE(S->isInMemory());
    std::string path = S->getPath();
    request_->end();
    EXPECT_FALSE(File::existFile(path.c_str()));
}

TEST_F(HttpStoreTest, InflationStopsAtTheSizeLimit) {
    // 64 MB of zeros compress to some 64 KB: the store gives up at the limit, in memory and on disk.
    const int64_t limit = 1 << 20;
    std::string bomb = gzip(std::string(64 << 20, '\0'));
    for (int64_t bufferLimit : {limit * 2, (int64_t)32768}) {
        HttpStore *S = HttpStore::alloc(connection(), HTTP_URLENCODED, (int64_t)bomb.size(), bufferLimit, 1, limit);
        ASSERT_NE(S, nullptr);
        bool ok = true;
        for (size_t at = 0; ok && at < bomb.size(); at += 4096)
            ok = S->write(bomb.data() + at, (int64_t)std::min<size_t>(4096, bomb.size() - at));
        // The compressed bytes are taken as they come; the body is inflated once it is complete and read.
        EXPECT_TRUE(ok);
        EXPECT_TRUE(S->close());
        EXPECT_FALSE(S->inflate());
        EXPECT_TRUE(S->exceeded());
        EXPECT_TRUE(S->refused());
        EXPECT_FALSE(S->inflate()); // once tried, the result stays
        EXPECT_LE(S->getStoredDataSize(), limit);
        if (!S->isInMemory()) {
            struct stat st;
            ASSERT_EQ(stat(S->getPath(), &st), 0);
            EXPECT_LE(st.st_size, limit);
        }
        S->destroy();
    }
    EXPECT_EQ(postdataFiles(work_.path()), 0);
}

// While a gzip body comes the store holds its bytes as sent, in a buffer that grows with them: a client
// that sends a few hundred bytes which would inflate to 250000 and then stalls holds about what it sent.
// Complete, the body is inflated.
TEST_F(HttpStoreTest, AGzipBodyIsHeldAsSentUntilItIsComplete) {
    std::string text = "a=" + std::string(250000, 'z');
    std::string compressed = gzip(text);
    ASSERT_LT(compressed.size(), 1000u);
    const int64_t before = HttpStore::waiting();
    HttpStore *S = HttpStore::alloc(connection(), HTTP_URLENCODED, (int64_t)compressed.size() + 64, 262144, 1, 51200000);
    ASSERT_NE(S, nullptr);
    ASSERT_TRUE(S->write(compressed.data(), (int64_t)compressed.size()));
    EXPECT_EQ(S->getStoredDataSize(), (int64_t)compressed.size());
    EXPECT_LE(HttpStore::waiting() - before, 2048);
    ASSERT_TRUE(S->write(std::string(64, '\0').data(), 64)); // after the stream's end: carries nothing
    EXPECT_TRUE(S->close());
    EXPECT_EQ(HttpStore::waiting(), before); // complete: no longer a body that waits
    request_->setStore(S);
    request_->parseStore();
    EXPECT_EQ(S->getStoredDataSize(), (int64_t)text.size());
    EXPECT_EQ(strlen(request_->getParameter("a")), 250000u);
    request_->end();

    // One past the buffer limit as sent is in its file while it comes, and inflated from there.
    text = "<r>" + std::string(100000, 'q') + "</r>";
    compressed = gzip(text);
    request_ = HttpRequest::alloc(connection()->getArena());
    S = store(compressed, HTTP_XML, (int64_t)compressed.size(), 64, 1, 51200000, 5);
    EXPECT_FALSE(S->isInMemory());
    EXPECT_EQ(request_->getPart("XML")->getContentAsString(), text);
    request_->end();
    EXPECT_EQ(postdataFiles(work_.path()), 0);
}

// A body that announces more than the buffer limit holds no file, and no descriptor, until its bytes pass
// the limit; its file's descriptor is open while the body is written and closed with the body.
TEST_F(HttpStoreTest, ABodysFileOpensOnceItsBytesPassTheBuffer) {
    HttpStore *S = HttpStore::alloc(connection(), HTTP_JSON, 100000, 32768, 0, 51200000);
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(postdataFiles(work_.path()), 0) << "a file at the head";
    EXPECT_EQ(S->descriptors(), 0);
    ASSERT_TRUE(S->write(std::string(30000, 'j').data(), 30000));
    EXPECT_EQ(postdataFiles(work_.path()), 0);
    EXPECT_EQ(S->descriptors(), 0);
    ASSERT_TRUE(S->write(std::string(70000, 'j').data(), 70000));
    EXPECT_EQ(postdataFiles(work_.path()), 1);
    EXPECT_EQ(S->descriptors(), 1);
    ASSERT_TRUE(S->close());
    EXPECT_EQ(S->descriptors(), 0);
    request_->setStore(S);
    EXPECT_EQ(request_->getPart("JSON")->getSize(), 100000);
    request_->end();
}

// The connector's loop closes a body once all of it has come; a gzip body stays as it was sent then, and
// is inflated by the processor thread that reads it first (parameters or parts), from memory or from its
// file, so that what a few KB inflate to costs the loop nothing.
TEST_F(HttpStoreTest, AGzipBodyIsInflatedWhereItIsFirstReadNotWhereItIsClosed) {
    const std::string form = "a=" + std::string(250000, 'z'), report = "<r>" + std::string(250000, 'q') + "</r>";
    for (int64_t bufferLimit : {262144, 64}) {
        for (int kind : {HTTP_URLENCODED, HTTP_XML}) {
            const std::string &text = kind == HTTP_XML ? report : form;
            const std::string compressed = gzip(text);
            request_ = HttpRequest::alloc(connection()->getArena());
            HttpStore *S = store(compressed, kind, (int64_t)compressed.size(), bufferLimit, 1);
            EXPECT_EQ(S->getStoredDataSize(), (int64_t)compressed.size()) << bufferLimit << " " << kind;
            EXPECT_TRUE(S->isCompressed());
            if (kind == HTTP_XML) {
                Part *xml = request_->getPart("XML");
                ASSERT_NE(xml, nullptr);
                EXPECT_EQ(xml->getContentAsString(), text);
            } else {
                EXPECT_TRUE(request_->parseStore());
                EXPECT_EQ(strlen(request_->getParameter("a")), 250000u);
            }
            EXPECT_FALSE(S->isCompressed());
            EXPECT_EQ(S->getStoredDataSize(), (int64_t)text.size());
            request_->end();
        }
    }
    EXPECT_EQ(postdataFiles(work_.path()), 0);
}

// Every pair of a form becomes a copy in the request's parameters, so a form has a bound of its own
// (1 MiB), as sent and once inflated, far below the size limit that other bodies have: a few KB that
// inflate to megabytes cost the server no more than the bound. Other kinds keep the size limit.
TEST_F(HttpStoreTest, AFormIsBoundedAsSentAndOnceInflated) {
    const int64_t form = 1 << 20;
    // A refused inflation past the buffer has its file open: the request's end must close it as well.
    auto openDescriptors = [] {
        int n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
            n++;
        return n;
    };
    const int descriptors = openDescriptors();
    struct Case {
        const char *what;
        int kind;
        int64_t size;
        bool gzip;
        bool taken;
    } cases[] = {
        {"a form at the bound", HTTP_URLENCODED, form, false, true},
        {"a form one byte past it", HTTP_URLENCODED, form + 1, false, false},
        {"a compressed form that inflates to the bound", HTTP_URLENCODED, form, true, true},
        {"a compressed form that inflates one byte past it", HTTP_URLENCODED, form + 1, true, false},
        {"a compressed form that inflates to 8 MB", HTTP_URLENCODED, 8 * form, true, false},
        {"an XML body of 8 MB", HTTP_XML, 8 * form, false, true},
        {"a compressed XML body that inflates to 8 MB", HTTP_XML, 8 * form, true, true},
    };
    for (const Case &c : cases) {
        request_ = HttpRequest::alloc(connection()->getArena());
        const std::string text = c.kind == HTTP_XML ? "<r>" + std::string((size_t)c.size - 7, 'x') + "</r>"
                                                    : "a=" + std::string((size_t)c.size - 2, 'x');
        const std::string sent = c.gzip ? gzip(text) : text;
        HttpStore *S = HttpStore::alloc(connection(), c.kind, (int64_t)sent.size(), 32768, c.gzip, 51200000);
        ASSERT_NE(S, nullptr) << c.what;
        bool written = true;
        for (size_t at = 0; written && at < sent.size(); at += 65536)
            written = S->write(sent.data() + at, (int64_t)std::min<size_t>(65536, sent.size() - at));
        EXPECT_EQ(written, c.taken || c.gzip) << c.what;
        if (!written) {
            EXPECT_TRUE(S->exceeded()) << c.what;
            S->destroy();
            continue;
        }
        ASSERT_TRUE(S->close()) << c.what;
        request_->setStore(S);
        if (c.taken) {
            if (c.kind == HTTP_XML) {
                ASSERT_NE(request_->getPart("XML"), nullptr) << c.what;
                EXPECT_EQ(request_->getPart("XML")->getSize(), c.size) << c.what;
            } else {
                EXPECT_TRUE(request_->parseStore()) << c.what;
                EXPECT_EQ((int64_t)strlen(request_->getParameter("a")), c.size - 2) << c.what;
            }
        } else {
            EXPECT_THROW(request_->parseStore(), IOException) << c.what;
            EXPECT_TRUE(S->exceeded() && S->refused()) << c.what;
            EXPECT_LE(S->getStoredDataSize(), form) << c.what;
            EXPECT_EQ(request_->getParameter("a"), nullptr) << c.what;
        }
        request_->end();
    }
    EXPECT_EQ(postdataFiles(work_.path()), 0);
    EXPECT_EQ(openDescriptors(), descriptors) << "a body's file left open after its request";
}

// The buffers of bodies still coming share one bound: a body that would pass it goes on in its file,
// whole and in order, and what a body gave back (complete, or gone) is free for the next.
TEST_F(HttpStoreTest, BodiesComingShareOneBoundOfMemory) {
    const int64_t bound = 100000;
    const std::string first(60000, '1'), second(60000, '2');
    HttpStore *A = HttpStore::alloc(connection(), HTTP_JSON, 70000, 262144, 0, 51200000);
    HttpStore *B = HttpStore::alloc(connection(), HTTP_JSON, 70000, 262144, 0, 51200000);
    ASSERT_TRUE(A && B);
    A->setMemoryLimit(bound);
    B->setMemoryLimit(bound);
    const int64_t before = HttpStore::waiting();
    ASSERT_TRUE(A->write(first.data(), (int64_t)first.size()));
    EXPECT_TRUE(A->isInMemory());
    for (size_t at = 0; at < second.size(); at += 1000)
        ASSERT_TRUE(B->write(second.data() + at, 1000));
    EXPECT_FALSE(B->isInMemory());
    EXPECT_LE(HttpStore::waiting() - before, bound);
    EXPECT_EQ(HttpStore::spooled(), (int64_t)second.size());
    ASSERT_TRUE(B->write(std::string(10000, '2').data(), 10000));
    ASSERT_TRUE(B->close());
    request_->setStore(B);
    EXPECT_EQ(std::string(request_->getPart("JSON")->getContentAsString()), std::string(70000, '2'));
    request_->end();
    A->destroy();
    EXPECT_EQ(HttpStore::waiting(), before);
    EXPECT_EQ(postdataFiles(work_.path()), 0);
}

// A body that nobody will read is counted against its declared length and the size limit, and nothing of
// it is kept: no buffer, no file (also for one past the buffer limit), no parameters.
TEST_F(HttpStoreTest, ADiscardedBodyIsCountedAndNotKept) {
    for (int64_t bufferLimit : {262144, 16}) {
        request_ = HttpRequest::alloc(connection()->getArena());
        std::string compressed = gzip("a=1&b=2");
        HttpStore *S = HttpStore::alloc(connection(), HTTP_URLENCODED, (int64_t)compressed.size(), bufferLimit, 1, 51200000);
        ASSERT_NE(S, nullptr);
        S->discard();
        EXPECT_EQ(postdataFiles(work_.path()), 0);
        ASSERT_TRUE(S->write(compressed.data(), (int64_t)compressed.size()));
        EXPECT_FALSE(S->write("x", 1)); // past the declared length
        EXPECT_EQ(S->remaining(), 0);
        EXPECT_TRUE(S->close());
        EXPECT_EQ(S->getStoredDataSize(), 0);
        request_->setStore(S);
        EXPECT_TRUE(request_->parseStore());
        EXPECT_EQ(request_->getParameter("a"), nullptr);
        request_->end();
    }
    // Of unknown length, it still stops at the size limit.
    HttpStore *S = HttpStore::alloc(connection(), HTTP_JSON, -1, 32768, 0, 5000);
    ASSERT_NE(S, nullptr);
    S->discard();
    std::string piece(1000, 'd');
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(S->write(piece.data(), 1000));
    EXPECT_FALSE(S->write("d", 1));
    EXPECT_TRUE(S->exceeded());
    S->destroy();
    EXPECT_EQ(postdataFiles(work_.path()), 0);
}

TEST_F(HttpStoreTest, BodyOfUnknownLengthGrowsThenSpillsAndStopsAtTheLimit) {
    HttpStore *S = HttpStore::alloc(connection(), HTTP_JSON, -1, 32768, 0, 100000);
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->remaining(), -1);
    std::string piece(1000, 'j');
    for (int i = 0; i < 32; i++)
        ASSERT_TRUE(S->write(piece.data(), 1000));
    EXPECT_TRUE(S->isInMemory());
    for (int i = 0; i < 68; i++)
        ASSERT_TRUE(S->write(piece.data(), 1000));
    EXPECT_FALSE(S->isInMemory());
    EXPECT_EQ(S->getStoredDataSize(), 100000);
    EXPECT_FALSE(S->write("x", 1));
    EXPECT_TRUE(S->exceeded());
    S->destroy();

    S = store(std::string("{\"a\":") + std::string(40000, '1') + "}", HTTP_JSON, -1);
    Part *json = request_->getPart("json");
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(json->getName(), "JSON");
    EXPECT_STREQ(json->getFileName(), "JSON");
    EXPECT_STREQ(json->getContentType(), "application/json");
    EXPECT_EQ(json->getSize(), 40006);
    request_->end();
    EXPECT_EQ(postdataFiles(work_.path()), 0);
}

TEST_F(HttpStoreTest, XmlBodyIsOnePart) {
    store("<vigil/>", HTTP_XML, 8);
    List<Part> *parts = request_->getParts();
    ASSERT_EQ(parts->length(), 1);
    Part *xml = request_->getPart("XML");
    EXPECT_STREQ(xml->getContentType(), "text/xml");
    EXPECT_TRUE(xml->isaFile());
    EXPECT_STREQ(xml->getContentAsString(), "<vigil/>");
    request_->end();
}

TEST_F(HttpStoreTest, UrlencodedBodyIsParsedBeforeTheServlet) {
    const std::string body = "a=1&&b=x%20y+z\t#c=&first%20name=v&noval&=empty&d=p=q";
    store(body, HTTP_URLENCODED, (int64_t)body.size());
    request_->parseStore();
    std::string all;
    request_->getParameterMap()->map([&](const char *n, const char *v) { all += std::string(n) + "=" + v + ";"; });
    // Names are taken as written; values are decoded; a name without "=" is dropped.
    EXPECT_EQ(all, "d=p=q;first%20name=v;c=;b=x y z;a=1;");
    // Other kinds wait for the first part lookup.
    EXPECT_EQ(request_->getParts()->length(), 0);
    request_->end();
}

// ---- Multipart bodies that stop the parse

struct BrokenForm {
    const char *what;
    const char *contentType;
    std::string body;
    const char *parts; // names of the parts kept, newest first
};

std::string names(HttpRequest *r) {
    std::string all;
    for (Part *p : *r->getParts())
        all += std::string(all.empty() ? "" : ",") + p->getName();
    return all;
}

TEST_F(HttpStoreTest, BrokenMultipartBodiesKeepWhatWasParsed) {
    const std::string ok = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
    const BrokenForm cases[] = {
        {"no boundary", "multipart/form-data", ok + "--b--\r\n", ""},
        {"first line not a delimiter", "multipart/form-data; boundary=b", "x\r\n" + ok + "--b--\r\n", ""},
        {"part without a name", "multipart/form-data; boundary=b",
         ok + "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\r\n", "a"},
        {"mixed parts", "multipart/form-data; boundary=b",
         ok + "--b\r\nContent-Disposition: form-data; name=\"m\"\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n\r\n--b--\r\n",
         "a"},
        {"cut inside a head", "multipart/form-data; boundary=b", ok + "--b\r\nContent-Disp", "a"},
        {"cut inside a content", "multipart/form-data; boundary=b",
         ok + "--b\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nno end", "a"},
        {"no closing dashes", "multipart/form-data; boundary=b",
         ok + "--b\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n2\r\n--b\r\n", "c,a"},
        {"empty name", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nx\r\n" + ok + "--b--\r\n", "a"},
    };
    for (const auto &c : cases) {
        request_ = HttpRequest::alloc(connection()->getArena());
        request_->addHeader("Content-Type", c.contentType);
        std::string body = c.body;
        HttpLexer::parseMultipart(request_, body.data(), (int64_t)body.size());
        EXPECT_EQ(names(request_), c.parts) << c.what;
    }
}

// ---- What parsing a multipart body may cost

/** n parts of the disposition and content, then the closing delimiter unless open; boundary "b". */
std::string manyParts(int n, const std::string &disposition, const std::string &content = "", bool open = false) {
    std::string one = "--b\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n", body;
    body.reserve(one.size() * (size_t)n + 8);
    for (int i = 0; i < n; i++)
        body += one;
    return open ? body : body + "--b--\r\n";
}

// Every part whose head is complete counts, kept or not, so a body of empty parts costs no more to parse
// than PartMax of them: at most that many records in the arena, whatever the body's size. A name is
// never copied: it stays where the body has it.
TEST_F(HttpStoreTest, MultipartPartsAreCountedAndBounded) {
    const int max = HttpLexer::PartMax;
    const std::string hugeName(1 << 20, 'n');
    const struct {
        const char *what;
        std::string body;
        bool taken;
        int kept;
    } cases[] = {
        {"named parts at the limit", manyParts(max, "form-data; name=\"f\"", "v"), true, max},
        {"one named part over", manyParts(max + 1, "form-data; name=\"f\"", "v"), false, 0},
        {"empty names at the limit, none kept", manyParts(max, "form-data; name=\"\""), true, 0},
        {"one empty name over", manyParts(max + 1, "form-data; name=\"\""), false, 0},
        {"empty file inputs, then a field", manyParts(max, "form-data; name=\"f\"; filename=\"\"", "", true) +
                                                 manyParts(1, "form-data; name=\"g\""),
         false, 0},
        {"a million empty named parts", manyParts(1000000, "form-data;name=a"), false, 0},
        {"a name of 1 MiB", manyParts(1, "form-data; name=\"" + hugeName + "\"", "v"), true, 1},
    };
    std::string body;
    for (const auto &c : cases) {
        request_ = HttpRequest::alloc(connection()->getArena());
        request_->addHeader("Content-Type", "multipart/form-data; boundary=b");
        body = c.body;
        EXPECT_EQ(HttpLexer::parseMultipart(request_, body.data(), (int64_t)body.size()), c.taken) << c.what;
        // The records made: those of the parts kept, and of a refused body no more than the bound.
        EXPECT_LE(request_->getParts()->length(), max) << c.what;
        if (c.taken)
            EXPECT_EQ(request_->getParts()->length(), c.kept) << c.what;
    }
    Part *named = request_->getPart(hugeName.c_str());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(strlen(named->getName()), hugeName.size());
    EXPECT_TRUE(named->getName() > body.data() && named->getName() < body.data() + body.size());
}

// Through the store, as a servlet meets it: a gzip body of empty parts is refused when its parts are first
// asked for, as a body past its limit (413); the request has no part then, not even the first ones.
TEST_F(HttpStoreTest, MultipartBodyOfTooManyPartsIsRefused) {
    const std::string body = manyParts(100000, "form-data;name=a");
    const std::string compressed = gzip(body);
    request_->addHeader("Content-Type", "multipart/form-data; boundary=b");
    HttpStore *S = store(compressed, HTTP_MULTIPART, (int64_t)compressed.size(), 32768, 1);
    EXPECT_TRUE(raises<IOException>([&] { request_->getPart("a"); }, "Too many request parts -- at most 1000"));
    EXPECT_TRUE(S->refused());
    EXPECT_TRUE(S->exceeded());
    EXPECT_EQ(request_->getPart("a"), nullptr);
    EXPECT_EQ(request_->getParts()->length(), 0);
    request_->end();
    EXPECT_EQ(postdataFiles(work_.path()), 0);
}

TEST_F(HttpStoreTest, PartWriteKeepsRelativeNamesInTheLogsDirectory) {
    TempDir home;
    ASSERT_EQ(mkdir(home.file("logs").c_str(), 0700), 0);
    const char *savedHome = Container::Home;
    Container::Home = home.path().c_str();
    store("<vigil id=\"1\"/>", HTTP_XML, 15);
    Part *xml = request_->getPart("XML");
    xml->write("../../etc/%s", "report.xml");
    EXPECT_EQ(vrel::test::readFile(home.file("logs/report.xml")), "<vigil id=\"1\"/>");
    xml->write("%s", work_.file("absolute.xml").c_str());
    EXPECT_EQ(vrel::test::readFile(work_.file("absolute.xml")), "<vigil id=\"1\"/>");
    EXPECT_TRUE(raises<IOException>([&] { xml->write("%s", "/nonexistent-dir/x.xml"); },
                                    "Part_write: Cannot write to '/nonexistent-dir/x.xml' -- No such file or directory"));
    Container::Home = savedHome;
    request_->end();
}

} // namespace
