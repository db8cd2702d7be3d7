/*
 * Tests for CXmlFile, which reads a file of nested <name>…</name> sections holding "key = value"
 * pairs and bare words, and answers queries by backslash-joined section paths. Each test writes
 * text to a fresh temporary file through LoadText, loads it, then checks operator[], GetSubPath,
 * GetDomains and GetPairs. The fixture creates the file in SetUp and unlinks it in TearDown, so
 * every test starts from its own empty path.
 */
#include "xml_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using tovr_lib::CXmlFile;
typedef std::vector<std::string> Lines;

class XmlFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/xml_file_test.XXXXXX";
        // mkstemp rewrites the trailing XXXXXX in place, so pattern must be a writable array, not
        // a literal.
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        // Only the path is kept; the file is reopened by name for writing and loading.
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { unlink(path_.c_str()); }

    int LoadText(CXmlFile& reader, const std::string& text)
    {
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes it before Load reads the file.
        std::ofstream(path_, std::ios::trunc) << text;
        return reader.Load(path_);
    }

    std::string path_;
};

const char kSample[] =
    "<main>\n"
    "port = 80\n"
    "<server>\n"
    "host a.b\n"
    "verbose\n"
    "</server>\n"
    "</main>\n";

TEST_F(XmlFileTest, SectionsPairsAndWords)
{
    CXmlFile reader;
    ASSERT_EQ(0, LoadText(reader, kSample));

    EXPECT_EQ("80", reader["main\\port"]);
    EXPECT_EQ("a.b", reader["main\\server\\host"]);
    EXPECT_EQ(Lines{"main"}, reader.GetSubPath(""));
    EXPECT_EQ(Lines{"server"}, reader.GetSubPath("main"));
    // GetDomains gives a section's own lines as written, pairs included; sub-sections are not
    // among them.
    EXPECT_EQ((Lines{"host a.b", "verbose"}), reader.GetDomains("main\\server"));
    EXPECT_EQ(Lines{"port = 80"}, reader.GetDomains("main"));
    EXPECT_EQ(1u, reader.GetPairs("main").size());
    EXPECT_TRUE(reader.GetPairs("main\\nothing").empty());
    EXPECT_TRUE(reader.GetSubPath("main\\server").empty());
}

TEST_F(XmlFileTest, LinePreparation)
{
    CXmlFile reader;
    ASSERT_EQ(0, LoadText(reader,
                          "# top comment\n"
                          "\n"
                          "  \t<main>  \r\n"
                          "# note inside\n"
                          "a=1\n"
                          "b\t2\n"
                          "c =  x y  \n"
                          "text = one\\ntwo\n"
                          "a = 3 # not a comment\n"
                          "<sub one>\n"
                          "</sub one>\n"
                          "<sub one>\n"
                          "</sub one>\n"
                          "</main>"));
    EXPECT_EQ("3 # not a comment", reader["main\\a"]) << "the later pair wins; '#' inside is text";
    EXPECT_EQ("2", reader["main\\b"]);
    EXPECT_EQ("x y", reader["main\\c"]);
    EXPECT_EQ("one\ntwo", reader["main\\text"]);
    EXPECT_EQ((Lines{"sub one", "sub one"}), reader.GetSubPath("main")) << "a name opened twice is listed twice";
    // Five lines: a=1, b, c, text and the second a; the comment line and the sub-section tags are
    // not counted.
    EXPECT_EQ(5u, reader.GetDomains("main").size());
}

TEST_F(XmlFileTest, QueriesThatFindNothing)
{
    CXmlFile reader;
    ASSERT_EQ(0, LoadText(reader, kSample));
    const std::vector<std::string> misses = {"port", "main\\", "\\port", "main\\missing", "nowhere\\port", ""};
    for (const std::string& query : misses)
        EXPECT_EQ("", reader[query]) << "query: " << query;
}

struct BrokenCase {
    const char* text;
    int result;
};

TEST_F(XmlFileTest, MalformedFilesAreRefused)
{
    // From these cases: -4 is a pair outside any section, -5 a word outside one, -3 a closing tag
    // that does not match, -7 a section still open at the end, -6 an opening tag without its '>'.
    const std::vector<BrokenCase> cases = {
        {"port = 80\n", -4}, {"verbose\n", -5},        {"<main>\n</server>\n</main>\n", -3}, {"</main>\n", -3},
        {"<main>\n", -7},    {"<main\n</main>\n", -6}, {"<main>\n<server>\n</main>\n", -3},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(std::string("file: ") + c.text);
        CXmlFile reader;
        EXPECT_EQ(c.result, LoadText(reader, c.text));
    }
}

TEST_F(XmlFileTest, FailedLoadsKeepWhatTheyHave)
{
    CXmlFile reader;
    ASSERT_EQ(0, LoadText(reader, kSample));
    EXPECT_EQ(-1, reader.Load(""));
    EXPECT_EQ(-2, reader.Load(path_ + ".missing"));
    EXPECT_EQ("80", reader["main\\port"]) << "a file that cannot be opened keeps the content";

    // A load that stops at a bad line keeps what it read up to there.
    ASSERT_EQ(-4, LoadText(reader, "<a>\nx = 1\n</a>\ny = 2\n"));
    EXPECT_EQ("1", reader["a\\x"]);
    // Parsing clears the earlier content first, unlike the two failures to open above.
    EXPECT_EQ("", reader["main\\port"]);
}

}  // namespace
