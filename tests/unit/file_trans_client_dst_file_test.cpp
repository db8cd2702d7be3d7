// The destination file of a work: what it writes, publishes and refuses, and
// what a failure removes.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "file_trans_client_dst_file.h"
#include "temp_dir.h"

using quv_test::ReadWholeFile;
using quv_test::WriteWholeFile;

namespace {

mode_t FileModeOf(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class DstFileTest : public ::testing::Test {
protected:
    DstFileTest() : m_dir("dst_file") {}
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        m_work.strDstPath = m_dir.File("out.bin");
        m_work.strSrcFile = "/src/name.bin";
    }
    void TearDown() override { dst_file::Discard(m_work); }

    int Write(const std::string& str)
    {
        int nErrno = 0;
        uint64_t lDisk = 0;
        int nRet = dst_file::WriteBlock(m_work, str.data(), static_cast<uint32_t>(str.size()), nErrno, lDisk);
        if (nRet == 0) {
            m_work.nNowPos += str.size();
        }
        return nRet;
    }

    quv_test::TempDir m_dir;
    FileTransClient m_work;
};

// The blocks fill a hidden part file; the name keeps what stood there until
// the complete file replaces it whole, with exactly the source's bits.
TEST_F(DstFileTest, OnlyTheCompleteFileTakesTheNameWithTheSourceMode)
{
    struct Case {
        uint32_t nSrcBits;
        mode_t expected;
    } cases[] = {{0644, 0644}, {0755, 0755}, {07755, 0755}, {0600, 0600}};
    const mode_t old = umask(027);
    for (const Case& c : cases) {
        WriteWholeFile(m_work.strDstPath, "a much longer old content");
        m_work.nNowPos = 0;
        int nErrno = 0;
        ASSERT_EQ(0, dst_file::OpenAtStart(m_work, c.nSrcBits, nErrno));
        EXPECT_EQ(m_dir.File(".quv_part_0"), m_work.strPartFile);
        ASSERT_EQ(0, Write("new"));
        ASSERT_EQ(0, Write("er"));
        EXPECT_EQ("a much longer old content", ReadWholeFile(m_work.strDstPath));
        ASSERT_EQ(0, dst_file::Publish(m_work, nErrno));
        EXPECT_EQ("newer", ReadWholeFile(m_work.strDstPath));
        EXPECT_EQ(c.expected, FileModeOf(m_work.strDstPath)) << std::oct << c.nSrcBits;
        EXPECT_NE(0, access(m_work.strPartFile.c_str(), F_OK));
    }
    umask(old);
}

TEST_F(DstFileTest, FailureRemovesThePartFileAndKeepsWhatStoodThere)
{
    WriteWholeFile(m_work.strDstPath, "precious content");
    int nErrno = 0;
    ASSERT_EQ(0, dst_file::OpenAtStart(m_work, 0644, nErrno));
    ASSERT_EQ(0, Write("abc"));
    dst_file::Discard(m_work);
    EXPECT_EQ("precious content", ReadWholeFile(m_work.strDstPath));
    EXPECT_NE(0, access(m_work.strPartFile.c_str(), F_OK));
}

// Someone who removes, replaces or changes the part file between blocks, or
// before the last one is published, ends the work: 320 when it is gone, 322
// otherwise; the destination name is never given another file.
TEST_F(DstFileTest, PartFileGoneReplacedOrChangedIsCaught)
{
    struct Case {
        const char* pszName;
        std::function<void(const std::string&)> meddle;
        int nExpected;
    } cases[] = {
        {"unlinked", [](const std::string& p) { ASSERT_EQ(0, unlink(p.c_str())); }, file_client::RET_DST_OPEN_FAILED},
        {"replaced",
         [this](const std::string& p) {
             WriteWholeFile(m_dir.File("other"), "abc");
             ASSERT_EQ(0, rename(m_dir.File("other").c_str(), p.c_str()));
         },
         file_client::RET_WRITE_FAILED},
        {"truncated", [](const std::string& p) { ASSERT_EQ(0, truncate(p.c_str(), 1)); },
         file_client::RET_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        for (bool bAtPublish : {false, true}) {
            FileTransClient work;
            work.nWorkId = 7;
            work.strDstPath = m_dir.File(c.pszName);
            int nErrno = 0;
            uint64_t lDisk = 0;
            ASSERT_EQ(0, dst_file::OpenAtStart(work, 0644, nErrno));
            ASSERT_EQ(0, dst_file::WriteBlock(work, "abc", 3, nErrno, lDisk));
            work.nNowPos = 3;
            c.meddle(work.strPartFile);
            const int nRet =
                bAtPublish ? dst_file::Publish(work, nErrno) : dst_file::WriteBlock(work, "d", 1, nErrno, lDisk);
            EXPECT_EQ(c.nExpected, nRet) << c.pszName << (bAtPublish ? " at publish" : " at a block");
            dst_file::Discard(work);
            EXPECT_NE(0, access(work.strDstPath.c_str(), F_OK)) << c.pszName;
            unlink(work.strPartFile.c_str());
        }
    }
}

// A part file left by an agent that was killed gives way to the new work.
TEST_F(DstFileTest, StalePartFileOfTheSameWorkIdGivesWay)
{
    WriteWholeFile(m_dir.File(".quv_part_0"), "stale");
    int nErrno = 0;
    ASSERT_EQ(0, dst_file::OpenAtStart(m_work, 0644, nErrno));
    ASSERT_EQ(0, Write("fresh"));
    ASSERT_EQ(0, dst_file::Publish(m_work, nErrno));
    EXPECT_EQ("fresh", ReadWholeFile(m_work.strDstPath));
}

TEST_F(DstFileTest, LinkFifoAndDirectoryAtTheTargetAreRefused)
{
    const std::string strVictim = m_dir.File("victim");
    WriteWholeFile(strVictim, "untouched");
    struct Case {
        const char* pszName;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"symlink", [&](const std::string& p) { ASSERT_EQ(0, symlink(strVictim.c_str(), p.c_str())); }},
        {"fifo", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0666)); }},
    };
    for (const Case& c : cases) {
        FileTransClient work;
        work.strDstPath = m_dir.File(std::string("t_") + c.pszName);
        c.plant(work.strDstPath);
        int nErrno = 0;
        EXPECT_EQ(file_client::RET_DST_OPEN_FAILED, dst_file::OpenAtStart(work, 0644, nErrno)) << c.pszName;
        dst_file::Discard(work);
        struct stat st;
        EXPECT_EQ(0, lstat(work.strDstPath.c_str(), &st)) << c.pszName << ": the planted entry was removed";
    }
    EXPECT_EQ("untouched", ReadWholeFile(strVictim));
}

TEST_F(DstFileTest, DirectoryTargetIsNamedAfterTheSourceOrFirstSource)
{
    struct Case {
        uint32_t nFlag;
        const char* pszExpect;
    } cases[] = {{0, "name.bin"}, {0x800, "first.bin"}, {0x400 | 0x800, "first.bin"}, {0x400, ""}};
    for (const Case& c : cases) {
        FileTransClient work;
        work.strDstPath = m_dir.Path();
        work.strSrcFile = "/s/name.bin";
        work.strFirstSrcFile = "/f/first.bin";
        work.nFlag = c.nFlag;
        dst_file::FixDstFileName(work);
        EXPECT_EQ(*c.pszExpect ? m_dir.File(c.pszExpect) : std::string(), work.strDstFile) << c.nFlag;
    }
}

TEST_F(DstFileTest, TransitWorkCreatesOneFolderLevelNotWorldWritable)
{
    const mode_t old = umask(0);
    FileTransClient work;
    work.nFlag = 0x400;
    work.strDstPath = m_dir.File("level/file.bin");
    int nErrno = 0;
    EXPECT_EQ(0, dst_file::OpenAtStart(work, 0644, nErrno));
    dst_file::Discard(work);
    FileTransClient deep;
    deep.nFlag = 0x400;
    deep.strDstPath = m_dir.File("a/b/file.bin");
    EXPECT_EQ(file_client::RET_DST_OPEN_FAILED, dst_file::OpenAtStart(deep, 0644, nErrno));
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(m_dir.File("level").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777u);
}

}  // namespace
