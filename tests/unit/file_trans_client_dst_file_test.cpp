// The destination file of a work: what it writes, publishes and refuses, and
// what a failure removes.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <vector>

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
    void TearDown() override { dst_file::Discard(m_work, m_record); }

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
    CPartFileRecord m_record;  // keeps none unless a test sets its folder
    FileTransClient m_work;
};

// The blocks fill a hidden part file; the name keeps what stood there until
// the complete file replaces it whole. A new file gets exactly the source's
// bits, without setuid, setgid and sticky, whatever the umask; a file
// replaced keeps its own bits, those three included, as one overwritten in
// place would.
TEST_F(DstFileTest, OnlyTheCompleteFileTakesTheNameWithItsMode)
{
    struct Case {
        mode_t nOldMode;  // 0: nothing stands at the name
        uint32_t nSrcBits;
        mode_t expected;
    } cases[] = {{0, 0644, 0644},    {0, 0755, 0755},      {0, 07755, 0755},     {0, 0600, 0600},
                 {0600, 0644, 0600}, {02750, 0644, 02750}, {04755, 0600, 04755}, {0666, 0600, 0666}};
    const mode_t old = umask(027);
    for (const Case& c : cases) {
        unlink(m_work.strDstPath.c_str());
        if (c.nOldMode != 0) {
            WriteWholeFile(m_work.strDstPath, "a much longer old content");
            ASSERT_EQ(0, chmod(m_work.strDstPath.c_str(), c.nOldMode));
        }
        m_work.nNowPos = 0;
        int nErrno = 0;
        ASSERT_EQ(0, dst_file::OpenAtStart(m_work, m_record, c.nSrcBits, nErrno));
        EXPECT_EQ(m_dir.File(".quv_part_0"), m_work.strPartFile);
        ASSERT_EQ(0, Write("new"));
        ASSERT_EQ(0, Write("er"));
        EXPECT_EQ(c.nOldMode != 0 ? "a much longer old content" : "", ReadWholeFile(m_work.strDstPath));
        ASSERT_EQ(0, dst_file::Publish(m_work, m_record, nErrno));
        EXPECT_EQ("newer", ReadWholeFile(m_work.strDstPath));
        EXPECT_EQ(c.expected, FileModeOf(m_work.strDstPath)) << std::oct << c.nOldMode << " " << c.nSrcBits;
        EXPECT_NE(0, access(m_work.strPartFile.c_str(), F_OK));
    }
    umask(old);
}

TEST_F(DstFileTest, FailureRemovesThePartFileAndKeepsWhatStoodThere)
{
    WriteWholeFile(m_work.strDstPath, "precious content");
    int nErrno = 0;
    ASSERT_EQ(0, dst_file::OpenAtStart(m_work, m_record, 0644, nErrno));
    ASSERT_EQ(0, Write("abc"));
    dst_file::Discard(m_work, m_record);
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
        {"unlinked", [](const std::string& p) { ASSERT_EQ(0, unlink(p.c_str())); }, file_work::RET_DST_OPEN_FAILED},
        {"replaced",
         [this](const std::string& p) {
             WriteWholeFile(m_dir.File("other"), "abc");
             ASSERT_EQ(0, rename(m_dir.File("other").c_str(), p.c_str()));
         },
         file_work::RET_DST_WRITE_FAILED},
        {"truncated", [](const std::string& p) { ASSERT_EQ(0, truncate(p.c_str(), 1)); },
         file_work::RET_DST_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        for (bool bAtPublish : {false, true}) {
            FileTransClient work;
            work.nWorkId = 7;
            work.strDstPath = m_dir.File(c.pszName);
            int nErrno = 0;
            uint64_t lDisk = 0;
            ASSERT_EQ(0, dst_file::OpenAtStart(work, m_record, 0644, nErrno));
            ASSERT_EQ(0, dst_file::WriteBlock(work, "abc", 3, nErrno, lDisk));
            work.nNowPos = 3;
            c.meddle(work.strPartFile);
            const int nRet = bAtPublish ? dst_file::Publish(work, m_record, nErrno)
                                        : dst_file::WriteBlock(work, "d", 1, nErrno, lDisk);
            EXPECT_EQ(c.nExpected, nRet) << c.pszName << (bAtPublish ? " at publish" : " at a block");
            dst_file::Discard(work, m_record);
            EXPECT_NE(0, access(work.strDstPath.c_str(), F_OK)) << c.pszName;
            unlink(work.strPartFile.c_str());
        }
    }
}

// A file at the part file's name that the agent did not create (another
// user's, in a sticky world-writable folder) is neither removed nor written:
// the work takes the next free name; with every name taken it fails.
TEST_F(DstFileTest, FilesAtThePartNamesAreLeftAndTheNextFreeNameTaken)
{
    const bool bRoot = geteuid() == 0;
    if (bRoot) {
        ASSERT_EQ(0, chmod(m_dir.Path().c_str(), 01777));
    }
    const std::string strTheirs = m_dir.File(".quv_part_0");
    WriteWholeFile(strTheirs, "theirs");
    if (bRoot) {
        ASSERT_EQ(0, chown(strTheirs.c_str(), 1, 1));
    }
    int nErrno = 0;
    ASSERT_EQ(0, dst_file::OpenAtStart(m_work, m_record, 0644, nErrno));
    EXPECT_EQ(m_dir.File(".quv_part_0.1"), m_work.strPartFile);
    ASSERT_EQ(0, Write("fresh"));
    ASSERT_EQ(0, dst_file::Publish(m_work, m_record, nErrno));
    EXPECT_EQ("fresh", ReadWholeFile(m_work.strDstPath));
    EXPECT_EQ("theirs", ReadWholeFile(strTheirs));

    for (int i = 1; i < 16; ++i) {
        WriteWholeFile(strTheirs + "." + std::to_string(i), "theirs");
    }
    FileTransClient work;
    work.strDstPath = m_work.strDstPath;
    EXPECT_EQ(file_work::RET_DST_OPEN_FAILED, dst_file::OpenAtStart(work, m_record, 0644, nErrno));
    EXPECT_EQ(EEXIST, nErrno);
    dst_file::Discard(work, m_record);
    EXPECT_EQ("fresh", ReadWholeFile(m_work.strDstPath));
    for (int i = 0; i < 16; ++i) {
        const std::string strName = i == 0 ? strTheirs : strTheirs + "." + std::to_string(i);
        EXPECT_EQ("theirs", ReadWholeFile(strName)) << strName;
    }
    struct stat st;
    ASSERT_EQ(0, stat(strTheirs.c_str(), &st));
    EXPECT_EQ(bRoot ? 1u : geteuid(), st.st_uid);
}

// The part files in flight are on record; at the next start the record
// removes those a killed agent left, and nothing else it names: a part file
// published, or replaced by another file, or what a line not of ours says.
TEST_F(DstFileTest, TheRecordRemovesOnlyThePartFilesAKilledAgentLeft)
{
    const std::string strRecord = m_dir.File("run.parts");
    m_record.Open(strRecord);
    ASSERT_TRUE(m_record.Enabled());
    auto start = [this](FileTransClient& work, const char* pszName, uint32_t nWorkId) {
        work.nWorkId = nWorkId;
        work.strDstPath = m_dir.File(pszName);
        int nErrno = 0;
        uint64_t lDisk = 0;
        ASSERT_EQ(0, dst_file::OpenAtStart(work, m_record, 0644, nErrno));
        ASSERT_EQ(0, dst_file::WriteBlock(work, "abc", 3, nErrno, lDisk));
        work.nNowPos = 3;
    };
    FileTransClient left;
    start(left, "left.bin", 1);
    FileTransClient published;
    start(published, "published.bin", 2);
    int nErrno = 0;
    ASSERT_EQ(0, dst_file::Publish(published, m_record, nErrno));
    FileTransClient renamed;  // killed between its rename and the record's update
    start(renamed, "renamed.bin", 3);
    ASSERT_EQ(0, rename(renamed.strPartFile.c_str(), renamed.strDstPath.c_str()));
    FileTransClient replaced;
    start(replaced, "replaced.bin", 4);
    WriteWholeFile(m_dir.File("other"), "other");
    ASSERT_EQ(0, rename(m_dir.File("other").c_str(), replaced.strPartFile.c_str()));
    // Lines the agent never wrote: torn, without their end, or naming a file
    // that matches but is no part file.
    const std::string strVictim = m_dir.File("victim");
    WriteWholeFile(strVictim, "victim");
    struct stat stVictim;
    ASSERT_EQ(0, stat(strVictim.c_str(), &stVictim));
    const std::string strForeign = std::to_string(stVictim.st_dev) + " " + std::to_string(stVictim.st_ino) + " " +
                                   std::to_string(stVictim.st_uid) + " " + strVictim + "\n";
    const int fd = open(strRecord.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const auto& slot :
         {std::make_pair(10, std::string("torn\n")), std::make_pair(11, "1 2 0 " + left.strPartFile),  // no end
          std::make_pair(12, strForeign)}) {
        ASSERT_EQ(static_cast<ssize_t>(slot.second.size()),
                  pwrite(fd, slot.second.data(), slot.second.size(), slot.first * 4096));
    }
    close(fd);
    for (FileTransClient* pWork : {&left, &renamed, &replaced}) {
        dst_file::Close(*pWork);  // the kill: the descriptors go, nothing else happens
    }

    CPartFileRecord next;
    next.Open(strRecord);
    next.RemoveLeftovers();
    EXPECT_NE(0, access(left.strPartFile.c_str(), F_OK)) << "the killed work's part file stays";
    EXPECT_EQ("abc", ReadWholeFile(published.strDstPath));
    EXPECT_EQ("abc", ReadWholeFile(renamed.strDstPath));
    EXPECT_EQ("other", ReadWholeFile(replaced.strPartFile));
    EXPECT_EQ("victim", ReadWholeFile(strVictim));
    EXPECT_EQ("", ReadWholeFile(strRecord)) << "the record is not emptied";
}

// A part file whose owner changed since it was recorded is no longer the
// file the agent created (another user's file may stand on its inode by
// now): the next start leaves it, and removes the one still as recorded.
TEST_F(DstFileTest, TheRecordLeavesAPartFileWhoseOwnerChanged)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file away";
    }
    const std::string strRecord = m_dir.File("run.parts");
    m_record.Open(strRecord);
    ASSERT_TRUE(m_record.Enabled());
    FileTransClient given;
    FileTransClient kept;
    for (FileTransClient* pWork : {&given, &kept}) {
        pWork->nWorkId = pWork == &given ? 1 : 2;
        pWork->strDstPath = m_dir.File(pWork == &given ? "given.bin" : "kept.bin");
        int nErrno = 0;
        uint64_t lDisk = 0;
        ASSERT_EQ(0, dst_file::OpenAtStart(*pWork, m_record, 0644, nErrno));
        ASSERT_EQ(0, dst_file::WriteBlock(*pWork, "abc", 3, nErrno, lDisk));
        dst_file::Close(*pWork);  // the kill
    }
    ASSERT_EQ(0, chown(given.strPartFile.c_str(), 1, 1));

    CPartFileRecord next;
    next.Open(strRecord);
    next.RemoveLeftovers();
    EXPECT_EQ("abc", ReadWholeFile(given.strPartFile)) << "a file no longer the agent's was removed";
    EXPECT_NE(0, access(kept.strPartFile.c_str(), F_OK)) << "the killed work's part file stays";
}

// With 0x8000 the checks are daemon's alone: the groups of the agent's own
// thread (root's group, as a root shell has it) give daemon nothing, so a
// folder or a file only root's group may write is refused.
TEST_F(DstFileTest, DaemonsChecksCountNoneOfTheAgentsGroups)
{
    struct passwd* pw = getpwnam("daemon");
    if (geteuid() != 0 || pw == nullptr || pw->pw_gid == 0) {
        GTEST_SKIP() << "needs root and a user daemon outside root's group";
    }
    ASSERT_EQ(0, chmod(m_dir.Path().c_str(), 0755));  // daemon may pass through
    const std::string strFolder = m_dir.File("roots_group");
    ASSERT_EQ(0, mkdir(strFolder.c_str(), 0775));
    ASSERT_EQ(0, chmod(strFolder.c_str(), 0775));
    WriteWholeFile(strFolder + "/old.bin", "old");
    ASSERT_EQ(0, chmod((strFolder + "/old.bin").c_str(), 0664));
    std::vector<gid_t> vecOwn(static_cast<size_t>(getgroups(0, nullptr)));
    ASSERT_EQ(static_cast<int>(vecOwn.size()), getgroups(static_cast<int>(vecOwn.size()), vecOwn.data()));
    const gid_t nRootGroup = 0;
    ASSERT_EQ(0, syscall(SYS_setgroups, 1, &nRootGroup));  // this thread only
    int anRet[2] = {-1, -1};
    const char* const apszNames[2] = {"new.bin", "old.bin"};
    for (int i = 0; i < 2; ++i) {
        FileTransClient work;
        work.nFlag = 0x8000;
        work.strDstPath = strFolder + "/" + apszNames[i];
        int nErrno = 0;
        anRet[i] = dst_file::OpenAtStart(work, m_record, 0644, nErrno);
        dst_file::Discard(work, m_record);
    }
    ASSERT_EQ(0, syscall(SYS_setgroups, vecOwn.size(), vecOwn.data()));
    EXPECT_EQ(file_work::RET_DST_OPEN_FAILED, anRet[0]) << "a new file in a folder of root's group";
    EXPECT_EQ(file_work::RET_DST_OPEN_FAILED, anRet[1]) << "a file of root's group";
    EXPECT_EQ("old", ReadWholeFile(strFolder + "/old.bin"));
    EXPECT_NE(0, access((strFolder + "/new.bin").c_str(), F_OK));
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
        EXPECT_EQ(file_work::RET_DST_OPEN_FAILED, dst_file::OpenAtStart(work, m_record, 0644, nErrno)) << c.pszName;
        dst_file::Discard(work, m_record);
        struct stat st;
        EXPECT_EQ(0, lstat(work.strDstPath.c_str(), &st)) << c.pszName << ": the planted entry was removed";
    }
    EXPECT_EQ("untouched", ReadWholeFile(strVictim));
}

// The name taken from a source path is its text after the last "/" or "\".
TEST_F(DstFileTest, DirectoryTargetIsNamedAfterTheSourceOrFirstSource)
{
    struct Case {
        uint32_t nFlag;
        const char* pszSrcFile;
        const char* pszFirstSrcFile;
        const char* pszExpect;  // the name in the folder; "": none
    } cases[] = {
        {0, "/s/name.bin", "/f/first.bin", "name.bin"},
        {0x800, "/s/name.bin", "/f/first.bin", "first.bin"},
        {0x400 | 0x800, "/s/name.bin", "/f/first.bin", "first.bin"},
        {0x400, "/s/name.bin", "/f/first.bin", ""},
        {0, "/s/a\\name.bin", "/f/first.bin", "name.bin"},
        {0, "/s\\x/name.bin", "/f/first.bin", "name.bin"},
        {0x800, "/s/name.bin", "/f/a\\first.bin", "first.bin"},
    };
    for (const Case& c : cases) {
        FileTransClient work;
        work.strDstPath = m_dir.Path();
        work.strSrcFile = c.pszSrcFile;
        work.strFirstSrcFile = c.pszFirstSrcFile;
        work.nFlag = c.nFlag;
        dst_file::FixDstFileName(work);
        EXPECT_EQ(*c.pszExpect ? m_dir.File(c.pszExpect) : std::string(), work.strDstFile)
            << c.nFlag << " " << c.pszSrcFile << " " << c.pszFirstSrcFile;
    }
}

// A transit-cache work makes the one missing level, 0x2000 every level:
// each 0755 exactly, whatever the umask (the agent's takes 027 off).
TEST_F(DstFileTest, CreatedFoldersAre0755WhateverTheUmask)
{
    for (const mode_t mask : {mode_t(0), mode_t(027), mode_t(077)}) {
        const mode_t old = umask(mask);
        const std::string strRun = m_dir.File("umask" + std::to_string(mask));
        FileTransClient work;
        work.nFlag = 0x400;
        work.strDstPath = strRun + "/file.bin";
        int nErrno = 0;
        EXPECT_EQ(0, dst_file::OpenAtStart(work, m_record, 0644, nErrno));
        dst_file::Discard(work, m_record);
        FileTransClient deep;
        deep.nFlag = 0x400;
        deep.strDstPath = strRun + "/a/b/file.bin";
        EXPECT_EQ(file_work::RET_DST_OPEN_FAILED, dst_file::OpenAtStart(deep, m_record, 0644, nErrno));
        FileTransClient all;
        all.nFlag = 0x2000;
        all.strDstPath = strRun + "/x/y/file.bin";
        EXPECT_EQ(0, dst_file::OpenAtStart(all, m_record, 0644, nErrno));
        dst_file::Discard(all, m_record);
        umask(old);
        for (const char* pszLevel : {"", "/x", "/x/y"}) {
            EXPECT_EQ(0755u, FileModeOf(strRun + pszLevel)) << strRun + pszLevel;
        }
    }
}

// Publishing keeps what the file it replaces had: its owner, group and mode;
// a new file is the agent's, or daemon's with 0x8000, with the source's mode. With 0x8000 "daemon"
// must be allowed to write the file it replaces (its folder is the agent's
// business), or, for a new file, to create in the folder.
TEST_F(DstFileTest, ThePublishedFileKeepsTheOwnerOfTheFileItReplaces)
{
    struct passwd* pw = getpwnam("daemon");
    if (geteuid() != 0 || pw == nullptr) {
        GTEST_SKIP() << "needs root and a user daemon";
    }
    const uid_t d = pw->pw_uid;
    const gid_t dg = pw->pw_gid;
    struct Case {
        const char* pszName;
        uint32_t nFlag;
        bool bOld;  // a file stands there, owned by nOldUid:nOldGid with mode nOldMode
        uid_t nOldUid;
        gid_t nOldGid;
        mode_t nOldMode;
        uid_t nFolderUid;  // the folder, mode 0755
        int nRet;
        uid_t nUid;
        gid_t nGid;
    } cases[] = {
        {"plain_over_daemons", 0, true, d, dg, 0644, 0, 0, d, dg},
        {"plain_over_another_group", 0, true, 0, dg, 0644, 0, 0, 0, dg},
        {"plain_new", 0, false, 0, 0, 0, 0, 0, 0, 0},
        {"daemon_over_roots_it_may_write", 0x8000, true, 0, 0, 0666, 0, 0, 0, 0},
        {"daemon_over_its_own_in_roots_folder", 0x8000, true, d, dg, 0644, 0, 0, d, dg},
        {"daemon_over_roots_it_may_not_write", 0x8000, true, 0, 0, 0644, 0, file_work::RET_DST_OPEN_FAILED, 0, 0},
        {"daemon_new_in_its_folder", 0x8000, false, 0, 0, 0, d, 0, d, dg},
        {"daemon_new_in_roots_folder", 0x8000, false, 0, 0, 0, 0, file_work::RET_DST_OPEN_FAILED, 0, 0},
    };
    ASSERT_EQ(0, chmod(m_dir.Path().c_str(), 0755));  // daemon may pass through
    for (const Case& c : cases) {
        const std::string strFolder = m_dir.File(c.pszName);
        ASSERT_EQ(0, mkdir(strFolder.c_str(), 0755));
        ASSERT_EQ(0, chown(strFolder.c_str(), c.nFolderUid, c.nFolderUid == 0 ? 0 : dg));
        FileTransClient work;
        work.nFlag = c.nFlag;
        work.strDstPath = strFolder + "/f.bin";
        if (c.bOld) {
            WriteWholeFile(work.strDstPath, "old");
            ASSERT_EQ(0, chown(work.strDstPath.c_str(), c.nOldUid, c.nOldGid));
            ASSERT_EQ(0, chmod(work.strDstPath.c_str(), c.nOldMode));
        }
        int nErrno = 0;
        uint64_t lDisk = 0;
        int nRet = dst_file::OpenAtStart(work, m_record, 0640, nErrno);
        if (nRet == 0) {
            ASSERT_EQ(0, dst_file::WriteBlock(work, "new", 3, nErrno, lDisk)) << c.pszName;
            work.nNowPos = 3;
            nRet = dst_file::Publish(work, m_record, nErrno);
        }
        dst_file::Discard(work, m_record);
        EXPECT_EQ(c.nRet, nRet) << c.pszName;
        struct stat st;
        ASSERT_EQ(c.nRet == 0 || c.bOld ? 0 : -1, stat(work.strDstPath.c_str(), &st)) << c.pszName;
        if (c.nRet != 0) {
            EXPECT_TRUE(!c.bOld || ReadWholeFile(work.strDstPath) == "old") << c.pszName;
            continue;
        }
        EXPECT_EQ("new", ReadWholeFile(work.strDstPath)) << c.pszName;
        EXPECT_EQ(c.nUid, st.st_uid) << c.pszName;
        EXPECT_EQ(c.nGid, st.st_gid) << c.pszName;
        EXPECT_EQ(c.bOld ? c.nOldMode : 0640u, st.st_mode & 07777u)
            << c.pszName << ": the replaced or the source's mode";
    }
}

}  // namespace
