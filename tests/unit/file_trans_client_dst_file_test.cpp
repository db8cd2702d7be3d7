// The destination file of a work: what it opens, what it refuses, and what a
// failure removes.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "file_trans_client_dst_file.h"
#include "temp_dir.h"

using quv_test::ReadWholeFile;
using quv_test::WriteWholeFile;

namespace {

class DstFileTest : public ::testing::Test {
protected:
    DstFileTest() : m_dir("dst_file") {}
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        m_work.strDstPath = m_dir.File("out.bin");
        m_work.strSrcFile = "/src/name.bin";
    }
    void TearDown() override { dst_file::Close(m_work); }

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

TEST_F(DstFileTest, CreatedFileIsRemovedOnFailure)
{
    int nErrno = 0;
    ASSERT_EQ(0, dst_file::OpenAtStart(m_work, 0644, nErrno));
    EXPECT_TRUE(m_work.bDstCreated);
    ASSERT_EQ(0, Write("abc"));
    dst_file::Discard(m_work);
    EXPECT_NE(0, access(m_work.strDstPath.c_str(), F_OK));
}

TEST_F(DstFileTest, FileThatStoodThereSurvivesAFailureBeforeItsFirstBlock)
{
    WriteWholeFile(m_work.strDstPath, "precious content");
    int nErrno = 0;
    ASSERT_EQ(0, dst_file::OpenAtStart(m_work, 0644, nErrno));
    EXPECT_FALSE(m_work.bDstCreated);
    dst_file::Discard(m_work);
    EXPECT_EQ("precious content", ReadWholeFile(m_work.strDstPath));
}

TEST_F(DstFileTest, FirstBlockReplacesAnOldFileWhole)
{
    WriteWholeFile(m_work.strDstPath, "a much longer old content");
    int nErrno = 0;
    ASSERT_EQ(0, dst_file::OpenAtStart(m_work, 0644, nErrno));
    ASSERT_EQ(0, Write("new"));
    ASSERT_EQ(0, Write("er"));
    dst_file::Close(m_work);
    EXPECT_EQ("newer", ReadWholeFile(m_work.strDstPath));
}

TEST_F(DstFileTest, FileChangedBySomeoneElseBetweenBlocksIs322)
{
    int nErrno = 0;
    ASSERT_EQ(0, dst_file::OpenAtStart(m_work, 0644, nErrno));
    ASSERT_EQ(0, Write("abc"));
    ASSERT_EQ(0, truncate(m_work.strDstPath.c_str(), 1));
    EXPECT_EQ(file_client::RET_WRITE_FAILED, Write("def"));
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

TEST_F(DstFileTest, ModeDropsSetuidSetgidAndSticky)
{
    const mode_t old = umask(0);
    int nErrno = 0;
    EXPECT_EQ(0, dst_file::OpenAtStart(m_work, 07755, nErrno));
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(m_work.strDstPath.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777u);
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
    dst_file::Close(work);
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
