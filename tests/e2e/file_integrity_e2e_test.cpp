// A file transfer never reports a wrong file as done: what ends a transfer
// when its destination or its source is meddled with, and what is left on
// disk then. Each row states the result code and the disk afterwards.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "fake_clock.h"
#include "file_trans_cache.h"
#include "file_trans_client_manager.h"
#include "md5.h"
#include "poll_until.h"
#include "temp_dir.h"
#include "two_agents_e2e_support.h"
#include "work_reporter.h"

namespace {

const size_t kBlockSize = 4096;

void WriteFileAt(const std::string& strPath, const std::string& strContent)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out << strContent;
}

// ---- the destination agent against a scripted source ----

// What happens to the part file (or the source) while the source holds a
// block back; none: the source holds nothing.
typedef std::function<void(const std::string& strPart, const std::string& strDir)> Meddle;

struct DstRow {
    const char* pszName;
    bool bFileStandsThere;  // the destination path holds "precious" before
    SourcePeerBehaviour behaviour;
    Meddle meddle;
    int nRet;
    const char* pszAtDst;   // the destination's content afterwards; null: nothing there
    const char* pszAtPart;  // what stands at the part file's name; null: nothing
    Meddle plant;           // what the folder holds before the work; none: nothing more
};

void PrintTo(const DstRow& row, std::ostream* pOut)
{
    *pOut << row.pszName;
}

SourcePeerBehaviour HoldAtThirdBlock()
{
    SourcePeerBehaviour b;
    b.lHoldAtPos = 2 * kBlockSize;
    return b;
}
SourcePeerBehaviour BadMd5AtSecondBlock()
{
    SourcePeerBehaviour b;
    b.lBadMd5Pos = kBlockSize;
    return b;
}
SourcePeerBehaviour ShrinksAtSecondBlock()
{
    SourcePeerBehaviour b;
    b.lShrinkFromPos = kBlockSize;
    return b;
}

const char* const kWhole = "<the source's bytes>";

const DstRow kDstRows[] = {
    {"complete_file_replaces_what_stood_there", true, SourcePeerBehaviour(), nullptr, 0, kWhole, nullptr, nullptr},
    {"destination_unlinked_mid_transfer", false, HoldAtThirdBlock(),
     [](const std::string& strPart, const std::string&) { ASSERT_EQ(0, unlink(strPart.c_str())); }, 320, nullptr,
     nullptr, nullptr},
    {"destination_replaced_mid_transfer", true, HoldAtThirdBlock(),
     [](const std::string& strPart, const std::string& strDir) {
         WriteFileAt(strDir + "/other", "other");
         ASSERT_EQ(0, rename((strDir + "/other").c_str(), strPart.c_str()));
     },
     322, "precious", "other", nullptr},
    {"bad_block_md5_keeps_what_stood_there", true, BadMd5AtSecondBlock(), nullptr, 342, "precious", nullptr, nullptr},
    {"shrinking_source_keeps_what_stood_there", true, ShrinksAtSecondBlock(), nullptr, 335, "precious", nullptr,
     nullptr},
    // Another user's file at the part file's name, in a sticky folder open to
    // all: neither removed nor written; the work writes under another name.
    {"someone_elses_file_at_the_part_name_stays", false, SourcePeerBehaviour(), nullptr, 0, kWhole, "theirs",
     [](const std::string& strPart, const std::string& strDir) {
         ASSERT_EQ(0, chmod(strDir.c_str(), 01777));
         WriteFileAt(strPart, "theirs");
         ASSERT_EQ(0, chown(strPart.c_str(), 1, 1));
     }},
};

class DstIntegrityTest : public FileDstE2ETest, public ::testing::WithParamInterface<DstRow> {};

TEST_P(DstIntegrityTest, EndsWithItsCodeAndLeavesTheDiskAsStated)
{
    const DstRow& row = GetParam();
    m_config["file_trans_client_get_size_per_req"] = std::to_string(kBlockSize);
    m_config["file_trans_client_get_num_per_req"] = "4";
    m_config["file_trans_client_enable_auto_adjust_speed"] = "0";
    // The published file has the source's bits whatever the agent's umask.
    const mode_t oldMask = umask(027);
    StartConnected();
    umask(oldMask);
    const std::string strContent = RandomContent(16 * kBlockSize, 5);
    m_peer.SetFile(strContent);
    m_peer.SetBehaviour(row.behaviour);
    DstCreateOptions o = Options(11, "out.bin");
    if (row.bFileStandsThere) {
        WriteFileAt(o.strDstPath, "precious");
    }
    const std::string strPart = m_strDstDir + "/.quv_part_11";
    if (row.plant) {
        row.plant(strPart, m_strDstDir);
    }
    ASSERT_TRUE(SendCreate(o));
    DstReport created;
    ASSERT_TRUE(WaitCreateReply(o.nWorkId, created));
    ASSERT_EQ(0, created.nRet);
    ASSERT_TRUE(SendSetAction(o.nWorkId));
    if (row.meddle) {
        ASSERT_TRUE(m_peer.WaitHolding(kWaitMs));
        ASSERT_TRUE(test_support::PollUntilFileSize(strPart, static_cast<off_t>(2 * kBlockSize), kWaitMs))
            << "the blocks before the held one were not written";
        EXPECT_EQ(row.bFileStandsThere ? "precious" : "", ReadWholeFile(o.strDstPath)) << "partial file published";
        row.meddle(strPart, m_strDstDir);
        SourcePeerBehaviour released = row.behaviour;
        released.lHoldAtPos = -1;
        m_peer.SetBehaviour(released);
    }
    DstReport result;
    ASSERT_TRUE(WaitResult(o.nWorkId, result));
    EXPECT_EQ(row.nRet, result.nRet);
    if (row.pszAtDst == nullptr) {
        EXPECT_FALSE(PathExists(o.strDstPath));
    } else {
        EXPECT_TRUE(ReadWholeFile(o.strDstPath) == (row.pszAtDst == kWhole ? strContent : row.pszAtDst));
    }
    if (row.pszAtPart == nullptr) {
        EXPECT_FALSE(PathExists(strPart));
    } else {
        EXPECT_EQ(row.pszAtPart, ReadWholeFile(strPart)) << "a file not the work's own is not removed";
    }
    if (row.nRet == 0) {
        EXPECT_EQ(0644u, FileMode(o.strDstPath));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DstIntegrityTest, ::testing::ValuesIn(kDstRows),
                         [](const ::testing::TestParamInfo<DstRow>& row) { return row.param.pszName; });

// An agent killed mid-transfer leaves its part file; its next start removes
// it, naming it in the log, and nothing else: a file named like a part file
// that it did not record stays, and so does what stood at the destination.
class DstRestartTest : public FileDstE2ETest {};

TEST_F(DstRestartTest, AKilledAgentsPartFileGoesAtItsNextStart)
{
    m_config["file_trans_client_get_size_per_req"] = std::to_string(kBlockSize);
    m_config["file_trans_client_enable_auto_adjust_speed"] = "0";
    StartConnected();
    m_peer.SetFile(RandomContent(16 * kBlockSize, 6));
    m_peer.SetBehaviour(HoldAtThirdBlock());
    const DstCreateOptions o = Options(12, "killed.bin");
    WriteFileAt(o.strDstPath, "precious");
    const std::string strPart = m_strDstDir + "/.quv_part_12";
    const std::string strNotOurs = m_strDstDir + "/.quv_part_13";
    WriteFileAt(strNotOurs, "not recorded");
    ASSERT_TRUE(SendCreate(o));
    DstReport created;
    ASSERT_TRUE(WaitCreateReply(o.nWorkId, created));
    ASSERT_EQ(0, created.nRet);
    ASSERT_TRUE(SendSetAction(o.nWorkId));
    ASSERT_TRUE(m_peer.WaitHolding(kWaitMs));
    ASSERT_TRUE(test_support::PollUntilFileSize(strPart, static_cast<off_t>(2 * kBlockSize), kWaitMs));
    m_agent.Signal(SIGKILL);
    int nStatus = 0;
    ASSERT_TRUE(m_agent.WaitExit(kWaitMs, &nStatus));
    m_peer.SetBehaviour(SourcePeerBehaviour());

    StartAgent();
    ASSERT_TRUE(m_agent.WaitForLog("we remove the part file of a work that did not finish, file: " + strPart, kWaitMs));
    EXPECT_FALSE(PathExists(strPart));
    EXPECT_EQ(1u, m_agent.CountLog("we remove the part file of a work that did not finish, file: " + strPart));
    EXPECT_EQ(1u, m_agent.CountLog("we remove the part file of a work that did not finish"));
    EXPECT_EQ("not recorded", ReadWholeFile(strNotOurs));
    EXPECT_EQ("precious", ReadWholeFile(o.strDstPath));
}

// ---- owners and modes: what publishing by rename keeps of the file it replaces ----

enum class Owner { ROOT, DAEMON, ROOT_GROUP_DAEMON };

struct OwnerRow {
    const char* pszName;
    bool bFileStandsThere;  // owned by oldOwner with mode nOldMode
    Owner oldOwner;
    mode_t nOldMode;
    mode_t nFolderMode;  // the folder is root's
    uint32_t nFlag;
    int nCreateRet;
    Owner owner;   // of the file afterwards, user and group
    mode_t nMode;  // of the file afterwards
};

void PrintTo(const OwnerRow& row, std::ostream* pOut)
{
    *pOut << row.pszName;
}

// The source's file has mode 0640: what a new file gets.
const OwnerRow kOwnerRows[] = {
    {"plain_new_file_is_roots_with_the_sources_mode", false, Owner::ROOT, 0, 0755, 0, 0, Owner::ROOT, 0640},
    {"plain_over_daemons_file_keeps_daemon", true, Owner::DAEMON, 0644, 0755, 0, 0, Owner::DAEMON, 0644},
    {"plain_over_roots_private_file_stays_private", true, Owner::ROOT, 0600, 0755, 0, 0, Owner::ROOT, 0600},
    {"plain_over_a_setgid_file_keeps_group_and_bits", true, Owner::ROOT_GROUP_DAEMON, 02750, 0755, 0, 0,
     Owner::ROOT_GROUP_DAEMON, 02750},
    {"plain_over_a_setuid_file_keeps_it", true, Owner::ROOT, 04755, 0755, 0, 0, Owner::ROOT, 04755},
    {"daemon_over_roots_file_it_may_write_keeps_root_and_0666", true, Owner::ROOT, 0666, 0755, 0x8000, 0, Owner::ROOT,
     0666},
    // daemon may write the file, not its folder: the agent replaces it.
    {"daemon_over_its_file_in_roots_folder_keeps_daemon", true, Owner::DAEMON, 0600, 0755, 0x8000, 0, Owner::DAEMON,
     0600},
    {"daemon_new_file_needs_a_folder_daemon_may_write", false, Owner::ROOT, 0, 0755, 0x8000, 340, Owner::ROOT, 0},
    {"daemon_new_file_is_daemons_with_the_sources_mode", false, Owner::ROOT, 0, 0777, 0x8000, 0, Owner::DAEMON, 0640},
    // daemon may search these folders, not list them: that is all it needs.
    {"daemon_over_roots_file_in_a_folder_it_may_only_search", true, Owner::ROOT, 0666, 0711, 0x8000, 0, Owner::ROOT,
     0666},
    {"daemon_new_file_in_a_folder_it_may_search_and_write", false, Owner::ROOT, 0, 0733, 0x8000, 0, Owner::DAEMON,
     0640},
    // What daemon writes is no setuid or setgid program, as the kernel has
    // it for daemon's own write; root's own write keeps the bits.
    {"daemon_over_a_setuid_file_clears_setuid", true, Owner::ROOT, 04777, 0755, 0x8000, 0, Owner::ROOT, 0777},
    {"daemon_over_a_setuid_file_of_its_group_clears_setuid", true, Owner::ROOT_GROUP_DAEMON, 04775, 0755, 0x8000, 0,
     Owner::ROOT_GROUP_DAEMON, 0775},
    {"daemon_over_a_setgid_program_clears_setgid", true, Owner::ROOT_GROUP_DAEMON, 02775, 0755, 0x8000, 0,
     Owner::ROOT_GROUP_DAEMON, 0775},
    {"daemon_over_setgid_without_group_execute_keeps_it", true, Owner::ROOT_GROUP_DAEMON, 02765, 0755, 0x8000, 0,
     Owner::ROOT_GROUP_DAEMON, 02765},
    {"plain_over_a_setuid_file_anyone_may_write_keeps_it", true, Owner::ROOT, 04777, 0755, 0, 0, Owner::ROOT, 04777},
    {"plain_over_a_setgid_program_keeps_it", true, Owner::ROOT_GROUP_DAEMON, 02775, 0755, 0, 0,
     Owner::ROOT_GROUP_DAEMON, 02775},
};

class DstOwnerTest : public FileDstE2ETest, public ::testing::WithParamInterface<OwnerRow> {};

TEST_P(DstOwnerTest, ThePublishedFileKeepsTheOwnerAndModeOfTheFileItReplaces)
{
    const OwnerRow& row = GetParam();
    struct passwd* pw = getpwnam("daemon");
    if (geteuid() != 0 || pw == nullptr) {
        GTEST_SKIP() << "needs root and a user daemon";
    }
    auto uidOf = [pw](Owner owner) { return owner == Owner::DAEMON ? pw->pw_uid : 0; };
    auto gidOf = [pw](Owner owner) { return owner == Owner::ROOT ? 0 : pw->pw_gid; };
    StartConnected();
    // daemon must be able to reach the folder at all.
    ASSERT_EQ(0, chmod(m_agent.Root().c_str(), 0755));
    ASSERT_EQ(0, chmod(m_strDstDir.c_str(), row.nFolderMode));
    const std::string strContent = RandomContent(3 * kBlockSize + 5, 7);
    m_peer.SetFile(strContent);
    SourcePeerBehaviour b;
    b.nAccessBit = 0640;
    m_peer.SetBehaviour(b);
    DstCreateOptions o = Options(21, "owned.bin");
    o.nFlag = row.nFlag;
    if (row.bFileStandsThere) {
        WriteFileAt(o.strDstPath, "old");
        ASSERT_EQ(0, chown(o.strDstPath.c_str(), uidOf(row.oldOwner), gidOf(row.oldOwner)));
        ASSERT_EQ(0, chmod(o.strDstPath.c_str(), row.nOldMode));
    }
    ASSERT_TRUE(SendCreate(o));
    DstReport report;
    ASSERT_TRUE(WaitCreateReply(o.nWorkId, report));
    ASSERT_EQ(row.nCreateRet, report.nRet);
    if (row.nCreateRet != 0) {
        EXPECT_FALSE(PathExists(o.strDstPath));
        return;
    }
    ASSERT_TRUE(SendSetAction(o.nWorkId));
    ASSERT_TRUE(WaitResult(o.nWorkId, report));
    EXPECT_EQ(0, report.nRet);
    EXPECT_TRUE(ReadWholeFile(o.strDstPath) == strContent);
    struct stat st;
    ASSERT_EQ(0, stat(o.strDstPath.c_str(), &st));
    EXPECT_EQ(uidOf(row.owner), st.st_uid);
    EXPECT_EQ(gidOf(row.owner), st.st_gid);
    EXPECT_EQ(row.nMode, st.st_mode & 07777u) << std::oct << (st.st_mode & 07777u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DstOwnerTest, ::testing::ValuesIn(kOwnerRows),
                         [](const ::testing::TestParamInfo<OwnerRow>& row) { return row.param.pszName; });

// ---- two real agents ----

class TwoAgentIntegrityTest : public TwoAgentsTest {
protected:
    // Registers on the source agent and fetches into dst/<name>: the result.
    DstReport Fetch(uint32_t nWorkId, const std::string& strSrcPath, const std::string& strName,
                    const std::function<void(const std::string& strPart)>& duringTransfer = nullptr)
    {
        DstReport result;
        int nIp = 0;
        uint16_t nPort = 0;
        RegisterSource(nWorkId, strSrcPath, nIp, nPort);
        DstCreateOptions o = Options(nWorkId + 100, strName);
        o.strSrcFile = strSrcPath;
        o.vecIps = {nIp};
        o.nPort = nPort;
        o.nSrcWorkId = nWorkId;
        EXPECT_TRUE(SendCreate(o));
        DstReport created;
        EXPECT_TRUE(WaitCreateReply(o.nWorkId, created));
        EXPECT_TRUE(SendSetAction(o.nWorkId));
        if (duringTransfer) {
            duringTransfer(m_strDstDir + "/.quv_part_" + std::to_string(o.nWorkId));
        }
        EXPECT_TRUE(WaitResult(o.nWorkId, result, 60000)) << "no result";
        return result;
    }
};

// The source reads ahead of a rate-limited connection until 16 MiB wait to
// be sent; the file rewritten in place meanwhile ends the request with 314
// at the next block read, instead of old head and new tail going out as one
// file.
TEST_F(TwoAgentIntegrityTest, SourceRewrittenInPlaceMidRequestEnds314WithNothingAtTheDestination)
{
    // At 8 MiB/s the source has read all 48 blocks only some 4 s after the
    // first one went out; the destination has written that one long before.
    const size_t nSize = 48 * 1048576;
    std::string strContent;
    const std::string strChunk = RandomContent(1048576, 3);
    for (size_t i = 0; i < nSize / strChunk.size(); ++i) {
        strContent += strChunk;
    }
    m_srcAgent.WriteFile("log/src.bin", strContent, 0644);
    const std::string strSrcPath = m_srcAgent.Root() + "/log/src.bin";
    m_srcConfig["file_trans_enable_speed"] = "1";
    m_srcConfig["file_trans_svr_max_send_speed"] = "8388608";
    m_srcConfig["file_trans_svr_enable_md5_calc"] = "0";
    m_config["file_trans_client_get_size_per_req"] = "1048576";
    m_config["file_trans_client_get_num_per_req"] = "48";
    m_config["file_trans_client_enable_auto_adjust_speed"] = "0";
    StartBoth();
    const DstReport result = Fetch(1, strSrcPath, "src.bin", [&](const std::string& strPart) {
        ASSERT_TRUE(test_support::PollUntil(
            [&] {
                struct stat st;
                return stat(strPart.c_str(), &st) == 0 && st.st_size >= 1048576;
            },
            kTransferWaitMs));
        // Same inode, same size, new bytes in the second half.
        std::fstream file(strSrcPath, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(nSize / 2));
        const std::string strNew = RandomContent(4096, 4);
        file.write(strNew.data(), static_cast<std::streamsize>(strNew.size()));
    });
    EXPECT_EQ(314, result.nRet);
    EXPECT_FALSE(PathExists(m_strDstDir + "/src.bin"));
    EXPECT_FALSE(PathExists(m_strDstDir + "/.quv_part_101"));
}

// Settings the source would refuse (334) are lowered at load, told like any
// value past its key's range, so two agents of this project agree.
TEST_F(TwoAgentIntegrityTest, OversizeBlockSettingsAreLoweredAndTheFileArrives)
{
    const std::string strContent = RandomContent(300000, 6);
    m_srcAgent.WriteFile("log/small.bin", strContent, 0644);
    m_config["file_trans_client_get_size_per_req"] = "33554432";
    m_config["file_trans_client_get_num_per_req"] = "100";
    m_config["file_trans_client_enable_auto_adjust_speed"] = "0";
    StartBoth();
    const DstReport result = Fetch(2, m_srcAgent.Root() + "/log/small.bin", "small.bin");
    EXPECT_EQ(0, result.nRet);
    EXPECT_TRUE(ReadWholeFile(m_strDstDir + "/small.bin") == strContent);
    const struct {
        const char* pszKey;
        const char* pszBound;
    } lowered[] = {{"file_trans_client_get_size_per_req", "16777216"}, {"file_trans_client_get_num_per_req", "64"}};
    for (const auto& l : lowered) {
        EXPECT_EQ(1u, m_agent.CountLog(std::string("CIniFile::CheckValue(the value is above ") + l.pszBound +
                                       ", file: ../etc/config, line: " +
                                       std::to_string(CAgentProcess::LineOfKey(m_config, l.pszKey)) + ", key: " +
                                       l.pszKey + ", value: " + m_config[l.pszKey] + ", used: " + l.pszBound + ")\n"))
            << m_agent.Log();
    }
}

// ---- the source agent alone ----

class SrcIntegrityTest : public AgentE2ETest {
protected:
    void SetUp() override
    {
        AgentE2ETest::SetUp();
        m_config["file_trans_svr_begin_bind_port"] = std::to_string(loopback::UnusedPort());
    }
};

// A delete right behind an encrypted registration is answered after it,
// and the registration exactly once: 314 where the delete came while its
// digest ran (the digest is given up, and what it would post is dropped), 0
// where its MD5 was known already and no digest ran.
struct DeleteBehindRow {
    const char* pszName;
    bool bDigestRuns;  // else the MD5 is known from an earlier registration of the file
    int nCreateRet;
};

void PrintTo(const DeleteBehindRow& row, std::ostream* pOut)
{
    *pOut << row.pszName;
}

const DeleteBehindRow kDeleteBehindRows[] = {
    {"while_the_digest_runs", true, 314},
    {"after_an_earlier_digest_of_the_file", false, 0},
};

class SrcDeleteBehindTest : public SrcIntegrityTest, public ::testing::WithParamInterface<DeleteBehindRow> {
protected:
    bool SendEncryptedRegistration(uint32_t nWorkId, const std::string& strPath, const std::string& strMd5, int nAppend)
    {
        ReqWorkFileSrcCreateEncData inner;
        inner.srcFile.ReSet(strPath.data(), strPath.size());
        inner.fileMd5.ReSet(strMd5.data(), strMd5.size());
        ReqWorkFileSrcCreateEnc create;
        const std::string strEnc = AesEncryptForTest(m_server->IssuedKey(1), EncodeInner(inner));
        create.encData.ReSet(strEnc.data(), strEnc.size());
        create.keySn = 1;
        create.workId = static_cast<int>(nWorkId);
        return m_server->Send(create, nAppend);
    }
    bool SendDelete(uint32_t nWorkId, int nAppend)
    {
        ReqWorkFileSrcDelete del;
        del.workId = static_cast<int>(nWorkId);
        return m_server->Send(del, nAppend);
    }
    // The answers of type T about the work that came so far.
    template <class T>
    std::vector<int> Answers(uint32_t nWorkId)
    {
        std::vector<int> vecRet;
        const int nChoiceId = QuvChoiceIdOf(static_cast<const T*>(nullptr));
        for (const ReceivedPacket& packet : m_server->Packets()) {
            T msg;
            if (packet.nChoiceId == nChoiceId && DecodeBody(packet, msg) &&
                static_cast<uint32_t>(static_cast<int>(msg.workId)) == nWorkId) {
                vecRet.push_back(msg.ret);
            }
        }
        return vecRet;
    }
};

TEST_P(SrcDeleteBehindTest, DeleteRightAfterAnEncryptedRegistrationIsAnsweredAfterIt)
{
    const DeleteBehindRow& row = GetParam();
    m_config["file_trans_svr_check_md5_max_size"] = "0";  // every file's MD5 is checked
    StartConnected();
    ASSERT_TRUE(m_server->WaitForKeyConfirmed(1, kWaitMs));
    const std::string strPath = m_agent.Root() + "/log/reg.bin";
    std::string strMd5;
    if (row.bDigestRuns) {
        // Holes of 1 TiB: hashing them takes longer than any wait of the
        // test, so the delete right behind comes while the digest runs.
        m_agent.WriteFile("log/reg.bin", "", 0644);
        ASSERT_EQ(0, truncate(strPath.c_str(), 1LL << 40));
        strMd5 = tovr_lib::md5(std::string("not read to its end"));
    } else {
        const std::string strContent = RandomContent(1048576, 8);
        m_agent.WriteFile("log/reg.bin", strContent, 0644);
        strMd5 = tovr_lib::md5(strContent);
        ASSERT_TRUE(SendEncryptedRegistration(30, strPath, strMd5, 1));
        WorkReply<RspWorkFileSrcCreate> earlier;
        ASSERT_TRUE(m_server->WaitForReply(30, kWaitMs, earlier));
        ASSERT_EQ(0, static_cast<int>(earlier.msg.ret));
    }
    struct stat stBefore;
    ASSERT_EQ(0, stat(strPath.c_str(), &stBefore));

    ASSERT_TRUE(SendEncryptedRegistration(31, strPath, strMd5, 2));
    ASSERT_TRUE(SendDelete(31, 3));
    WorkReply<RspWorkFileSrcCreate> created;
    WorkReply<RspWorkFileSrcDelete> deleted;
    ASSERT_TRUE(m_server->WaitForReply(31, kWaitMs, created));
    ASSERT_TRUE(m_server->WaitForReply(31, kWaitMs, deleted));
    EXPECT_EQ(row.nCreateRet, static_cast<int>(created.msg.ret));
    EXPECT_EQ(0, static_cast<int>(deleted.msg.ret)) << "the delete overtook the registration";
    EXPECT_LT(created.nIndex, deleted.nIndex);
    if (row.bDigestRuns) {
        // Its digest ends without a post, at its next read.
        EXPECT_TRUE(
            m_agent.WaitForLog("md5 of src file given up, work deleted or agent stopping, work id: 31", kWaitMs));
    }
    // The manager answers a delete of a work it never had after all that
    // came before it: a second answer to the registration (a work entered
    // after all) would be in by then.
    ASSERT_TRUE(SendDelete(99, 4));
    WorkReply<RspWorkFileSrcDelete> unknown;
    ASSERT_TRUE(m_server->WaitForReply(99, kWaitMs, unknown));
    EXPECT_EQ(300, static_cast<int>(unknown.msg.ret));
    EXPECT_EQ(std::vector<int>{row.nCreateRet}, Answers<RspWorkFileSrcCreate>(31));
    EXPECT_EQ(std::vector<int>{0}, Answers<RspWorkFileSrcDelete>(31));
    struct stat stAfter;
    ASSERT_EQ(0, stat(strPath.c_str(), &stAfter));
    EXPECT_EQ(stBefore.st_ino, stAfter.st_ino);
    EXPECT_EQ(stBefore.st_size, stAfter.st_size);
}

INSTANTIATE_TEST_SUITE_P(Rows, SrcDeleteBehindTest, ::testing::ValuesIn(kDeleteBehindRows),
                         [](const ::testing::TestParamInfo<DeleteBehindRow>& row) { return row.param.pszName; });

// A cache_dir that names someone else's directory with files in it: they
// stay, the directory keeps its mode, and the transit cache is off.
TEST_F(SrcIntegrityTest, ForeignCacheDirectoryKeepsItsFiles)
{
    const std::string strDir = m_agent.Root() + "/theirs";
    ASSERT_EQ(0, mkdir(strDir.c_str(), 0755));
    WriteFileAt(strDir + "/keep.txt", "keep");
    m_config["cache_dir"] = strDir;
    StartConnected();
    ASSERT_TRUE(m_agent.WaitForLog("the transit cache is off", kWaitMs));
    EXPECT_EQ("keep", ReadWholeFile(strDir + "/keep.txt"));
    EXPECT_EQ(0755u, FileMode(strDir));
}

// ---- the transit cache on an injected clock, in process ----

// Catches the final report of each destination work.
class CResultReporter final : public CWorkReporter {
public:
    void SendEncodedToServer(const char* pData, uint32_t nLen) override
    {
        QuvPacket packet;
        size_t nUsed = 0;
        if (tovr_lib::ParseFromBuffer(packet, nUsed, pData, nLen) != 0 || packet.body == nullptr ||
            packet.body->choiceId != Quv::rspWorkFileDstQueryCid ||
            static_cast<int>(packet.body->rspWorkFileDstQuery->status) != 2) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapRet[static_cast<uint32_t>(static_cast<int>(packet.body->rspWorkFileDstQuery->workId))] =
            packet.body->rspWorkFileDstQuery->ret;
        m_cond.notify_all();
    }
    bool WaitResult(uint32_t nWorkId, int& nRet)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cond.wait_for(lock, std::chrono::milliseconds(kTransferWaitMs),
                             [&] { return m_mapRet.count(nWorkId) != 0; })) {
            return false;
        }
        nRet = m_mapRet[nWorkId];
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<uint32_t, int> m_mapRet;
};

// A transit download that stalls past the stalled-download pass is still in
// flight: the pass leaves it, and it ends with 0 and the file in place.
TEST(TransitCacheClockTest, AStalledDownloadInFlightIsNotRemovedByThePass)
{
    quv_test::TempDir dir("transit_stall");
    CFakeClock clock(time(nullptr) + 100000);
    SetAgentClock(&clock);
    const std::string strCacheDir = dir.File("cache");
    quv_test::WriteWholeFile(dir.File("config"), "cache_dir = " + strCacheDir +
                                                     "\nfile_trans_client_get_size_per_req = 4096"
                                                     "\nfile_trans_client_enable_auto_adjust_speed = 0"
                                                     "\nfile_trans_client_reget_timeout_second = 600"
                                                     "\nfile_trans_client_reget_failed_timeout_second = 900\n");
    g_fileTransCache.SetCfgFile(dir.File("config"));
    CScriptedSourcePeer peer;
    const std::string strContent = RandomContent(16 * kBlockSize, 9);
    peer.SetFile(strContent);
    SourcePeerBehaviour hold;
    hold.lHoldAtPos = 2 * kBlockSize;
    peer.SetBehaviour(hold);
    CResultReporter reporter;
    {
        CFileTransClientManager manager(reporter);
        manager.SetCfgFile(dir.File("config"));
        ASSERT_EQ(0, manager.Start());
        ReqWorkFileDstCreate2 req;
        req.workId = 41;
        const std::string strDst = strCacheDir + "/transit.bin";
        req.dstPath.ReSet(strDst.data(), strDst.size());
        *req.srcServerIp.Append() = LoopbackIp();
        req.srcServerPort = peer.Port();
        req.flag = 0x400;
        req.totalSizeLow = static_cast<int>(strContent.size());
        ASSERT_EQ(0, manager.CreateTransClient2(req, 0));
        ASSERT_TRUE(peer.WaitHolding(kWaitMs));

        clock.Advance(200);
        g_fileTransCache.DealAutoDelete(clock.Now());
        peer.SetBehaviour(SourcePeerBehaviour());
        int nRet = -1;
        ASSERT_TRUE(reporter.WaitResult(41, nRet));
        EXPECT_EQ(0, nRet);
        EXPECT_TRUE(ReadWholeFile(strDst) == strContent);
        std::string strId;
        bool bComplete = false;
        uint32_t nThread = 0;
        EXPECT_TRUE(g_fileTransCache.GetFromCache(strId, bComplete, nThread, strDst));
        EXPECT_TRUE(bComplete);
        manager.Stop();
    }
    SetAgentClock(nullptr);
}

}  // namespace
