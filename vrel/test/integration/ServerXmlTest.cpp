// vrel-testd started on a home whose server.xml is wrong: it reports the fault with the file and
// the line, and ends with status 1 before it listens anywhere.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "../support/Testd.hpp"

using namespace vrel::test;

namespace {

TEST(ServerXml, AFaultEndsTheServerWithItsFileAndLine) {
    TempDir home;
    for (const char *d : {"logs", "conf"})
        mkdir(home.file(d).c_str(), 0755);
    std::string xml = home.file("conf/server.xml");
    writeFile(xml, "<Server>\n <Service>\n  <Connector port=\"eighty\"/>\n </Service>\n</Server>\n");
    std::string out;
    int status = run({VREL_TESTD, home.path()}, home.file("output"), &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("The value 'eighty' given in <Connector> attribute 'port' is not a number -- in '" + xml +
                       "' near line 3"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fileExists(home.file("logs/vrel-testd.pid")));
}

} // namespace
