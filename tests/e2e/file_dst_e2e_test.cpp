// The destination side of file transfer: the real agent fetches files from a
// scripted source peer as the scripted work server orders, and reports.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_dst_e2e_support.h"
#include "poll_until.h"
#include "scripted_file_peer.h"

namespace {

enum class CreateForm { PLAIN, PLAIN2, ENC, ENC2 };

struct CreateCase {
    const char* pszName;
    CreateForm form;
};
// Google Test calls this overload to print a parameter, so a failing case is named by its label
// instead of by a dump of the struct's bytes.
void PrintTo(const CreateCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class FileDstCreateFormTest : public FileDstE2ETest, public ::testing::WithParamInterface<CreateCase> {};

// Every create form fetches the same file; the list forms start with a dead
// address and must fail over to the live one.
TEST_P(FileDstCreateFormTest, FetchesTheFileByteForByteWithItsMode)
{
    // Each run fetches the same source file; only the message form used to create and start the
    // work changes between the four instances.
    const CreateCase& c = GetParam();
    // A size of 3 MiB plus 17 bytes is not a whole number of MiB, so the file does not end on a
    // round boundary.
    const std::string strContent = RandomContent(3 * 1024 * 1024 + 17, 7);
    m_peer.SetFile(strContent);
    SourcePeerBehaviour b;
    // The mode the source reports for its file; the final check expects it on the written file.
    b.nAccessBit = 0640;
    m_peer.SetBehaviour(b);
    // The encrypted forms need a key issued and confirmed before the first message, which
    // StartWithKey provides. The plain forms only need the connection.
    const bool bEnc = c.form == CreateForm::ENC || c.form == CreateForm::ENC2;
    if (bEnc) {
        StartWithKey();
    } else {
        StartConnected();
    }
    DstCreateOptions o = Options(11, "fetched.bin");
    const bool bList = c.form == CreateForm::PLAIN2 || c.form == CreateForm::ENC2;
    // The list forms put an address that nothing answers first, so the transfer only succeeds if
    // the agent moves on to the live loopback address.
    if (bList) {
        o.vecIps = {DeadLoopbackIp(), LoopbackIp()};
    }
    switch (c.form) {
    case CreateForm::PLAIN:
        ASSERT_TRUE(SendCreate(o));
        break;
    case CreateForm::PLAIN2:
        ASSERT_TRUE(SendCreate2(o));
        break;
    case CreateForm::ENC:
        ASSERT_TRUE(SendCreateEnc(o));
        break;
    case CreateForm::ENC2:
        ASSERT_TRUE(SendCreate2Enc(o));
        break;
    }
    DstReport created;
    ASSERT_TRUE(WaitCreateReply(11, created));
    EXPECT_EQ(0, created.nRet);
    // The create reply echoes the append value and the route fields of the request.
    EXPECT_EQ(kFileAppend, created.nAppend);
    EXPECT_EQ(kFileRouteServerIp, created.nRouteServerIp);
    EXPECT_EQ(kFileRouteServerId, created.nRouteServerId);
    // The start uses the same encryption as the create, so the encrypted forms are checked on both
    // messages.
    ASSERT_TRUE(bEnc ? SendSetActionEnc(11) : SendSetAction(11));
    DstReport started;
    ASSERT_TRUE(WaitSetActionReply(11, started));
    EXPECT_EQ(0, started.nRet);
    DstReport result;
    ASSERT_TRUE(WaitResult(11, result));
    EXPECT_EQ(0, result.nRet);
    EXPECT_EQ(strContent.size(), result.lOkSize);
    EXPECT_EQ(strContent.size(), result.lTotalSize);
    EXPECT_EQ(kFileAppend + 1, result.nAppend);  // the starting set-action's
    const std::string strDst = o.strDstPath;
    EXPECT_TRUE(ReadWholeFile(strDst) == strContent) << "file differs";
    // The mask clears group and other write bits and everything above the permission bits, so any
    // umask the agent applies cannot break the check. For example, 0660 becomes 0640 and passes,
    // while 0600 stays 0600 and fails.
    EXPECT_EQ(0640u, FileMode(strDst) & ~0022u & 0777u);
}

// The name generator turns each label into the test name's suffix, for example
// ".../encrypted_list".
INSTANTIATE_TEST_SUITE_P(Forms, FileDstCreateFormTest,
                         ::testing::Values(CreateCase{"plain", CreateForm::PLAIN},
                                           CreateCase{"list", CreateForm::PLAIN2},
                                           CreateCase{"encrypted", CreateForm::ENC},
                                           CreateCase{"encrypted_list", CreateForm::ENC2}),
                         [](const ::testing::TestParamInfo<CreateCase>& row) { return row.param.pszName; });

// ---- results of a transfer against a source that behaves or misbehaves ----

struct SourceCase {
    const char* pszName;
    size_t nFileSize;
    SourcePeerBehaviour behaviour;
    // The result code the final report must carry. Zero means the transfer succeeded.
    int nExpectRet;
    bool bFileComplete;  // the destination holds the whole file afterwards
    bool bFileGone;      // the destination file does not exist afterwards
};
void PrintTo(const SourceCase& c, std::ostream* os)
{
    *os << c.pszName;
}

// Starts from a default behaviour and lets the lambda change only the fields one row is about, so
// each table row states just what differs.
SourcePeerBehaviour With(std::function<void(SourcePeerBehaviour&)> set)
{
    SourcePeerBehaviour b;
    set(b);
    return b;
}

class FileDstSourceTest : public FileDstE2ETest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(FileDstSourceTest, ResultAndFileAsTheSourceBehaves)
{
    const SourceCase& c = GetParam();
    const std::string strContent = RandomContent(c.nFileSize, 3);
    m_peer.SetFile(strContent);
    m_peer.SetBehaviour(c.behaviour);
    // With 65536 bytes per request, a 300000-byte file spans 5 requests (4 full blocks and 37856
    // bytes), and a 700000-byte file spans 11.
    m_config["file_trans_client_get_size_per_req"] = "65536";
    StartConnected();
    DstCreateOptions o = Options(21, "out.bin");
    DstReport result;
    RunCommonTransfer(o, result);
    // When neither flag is set, the test checks nothing about the destination file. A rejected
    // block leaves a partial file in place.
    EXPECT_EQ(c.nExpectRet, result.nRet);
    if (c.bFileComplete) {
        EXPECT_TRUE(ReadWholeFile(o.strDstPath) == strContent) << "file differs";
    }
    if (c.bFileGone) {
        EXPECT_FALSE(PathExists(o.strDstPath));
    }
}

// The positions in the table fall on request boundaries: 65536 starts the second block, 262144 the
// fifth and 327680 the sixth. A wrong block digest ends with 342 and leaves the partial file. A
// source error of 314 is passed through and the file removed. A source that shrinks gives 335 and
// also removes the file. Blocks nobody asked for, or blocks tagged with another work id, are
// dropped without harm.
INSTANTIATE_TEST_SUITE_P(
    Sources, FileDstSourceTest,
    ::testing::Values(SourceCase{"empty_file", 0, SourcePeerBehaviour(), 0, true, false},
                      SourceCase{"one_block", 1000, SourcePeerBehaviour(), 0, true, false},
                      SourceCase{"no_md5_from_source", 300000, With([](SourcePeerBehaviour& b) { b.bSendMd5 = false; }),
                                 0, true, false},
                      SourceCase{"wrong_block_md5", 300000, With([](SourcePeerBehaviour& b) { b.lBadMd5Pos = 65536; }),
                                 342, false, false},
                      SourceCase{"source_error", 300000, With([](SourcePeerBehaviour& b) { b.nRet = 314; }), 314, false,
                                 true},
                      SourceCase{"cut_and_resumed", 700000, With([](SourcePeerBehaviour& b) { b.lCutAtPos = 327680; }),
                                 0, true, false},
                      SourceCase{"source_shrinks", 700000,
                                 With([](SourcePeerBehaviour& b) { b.lShrinkFromPos = 262144; }), 335, false, true},
                      SourceCase{"unasked_blocks_dropped", 700000,
                                 With([](SourcePeerBehaviour& b) { b.nUnaskedBlocksPerReq = 1; }), 0, true, false},
                      SourceCase{"blocks_for_another_work_dropped", 700000,
                                 With([](SourcePeerBehaviour& b) { b.nForeignWorkId = 99; }), 0, true, false}),
    [](const ::testing::TestParamInfo<SourceCase>& row) { return row.param.pszName; });

TEST_F(FileDstE2ETest, DeadSourcePortAnswersCreateWith317AndForgetsTheWork)
{
    StartConnected();
    DstCreateOptions o = Options(31, "never.bin");
    // No listener is on this port, so the agent cannot reach a source and refuses the create with
    // 317.
    o.nPort = loopback::UnusedPort();
    ASSERT_TRUE(SendCreate(o));
    DstReport created;
    ASSERT_TRUE(WaitCreateReply(31, created));
    EXPECT_EQ(317, created.nRet);
    ASSERT_TRUE(SendQuery(31));
    DstReport query;
    // The predicate takes the first query reply for the work. It answers 300, as for an unknown
    // work, so the refused create left no work behind.
    ASSERT_TRUE(WaitFor<RspWorkFileDstQuery>(31, query, [](const DstReport&) { return true; }));
    EXPECT_EQ(300, query.nRet);
    EXPECT_EQ(4, query.nStatus);
}

TEST_F(FileDstE2ETest, StalledSourceIsAskedAgainThenFailsWith318)
{
    m_peer.SetFile(RandomContent(200000, 5));
    SourcePeerBehaviour b;
    // A stalled source takes requests but never answers them.
    b.bStall = true;
    m_peer.SetBehaviour(b);
    // The agent asks again after 1 second of silence and gives up after 6, giving at least one
    // re-request before the 318.
    m_config["file_trans_client_reget_timeout_second"] = "1";
    m_config["file_trans_client_reget_failed_timeout_second"] = "6";
    StartConnected();
    DstReport result;
    RunCommonTransfer(Options(41, "stall.bin"), result);
    EXPECT_EQ(318, result.nRet);
    const std::vector<PeerGetRequest> reqs = m_peer.Requests();
    ASSERT_GE(reqs.size(), 2u);
    // The re-request starts again at position 0 and asks for 5 blocks of 51200 bytes. That is
    // 256000 bytes, which covers the whole 200000-byte file.
    EXPECT_EQ(0u, reqs[1].lPos);
    EXPECT_EQ(5u, reqs[1].nGetNum);
    EXPECT_EQ(51200u, reqs[1].nGetSize);
}

// Three transfers whose windows together are three times the budget: a
// work that finds no room waits for it instead of failing, and all three
// complete.
TEST_F(FileDstE2ETest, TransfersShareASmallWindowBudgetAndAllComplete)
{
    const std::string strContent = RandomContent(3 * 1024 * 1024, 21);
    m_peer.SetFile(strContent);
    m_config["file_trans_client_window_budget_mb"] = "2";  // one window of 4 blocks of 512 KiB
    // Speed adjustment is switched off for this test.
    m_config["file_trans_client_enable_auto_adjust_speed"] = "0";
    StartConnected();
    // Each of the three works fetches the same 3 MiB file into its own name. Together they need
    // three windows against a budget of one.
    const std::vector<uint32_t> vecWorks = {61, 62, 63};
    for (uint32_t nWorkId : vecWorks) {
        ASSERT_TRUE(SendCreate(Options(nWorkId, "shared" + std::to_string(nWorkId) + ".bin")));
        DstReport created;
        ASSERT_TRUE(WaitCreateReply(nWorkId, created));
        ASSERT_EQ(0, created.nRet);
    }
    for (uint32_t nWorkId : vecWorks) {
        ASSERT_TRUE(SendSetAction(nWorkId));
    }
    for (uint32_t nWorkId : vecWorks) {
        DstReport result;
        ASSERT_TRUE(WaitResult(nWorkId, result)) << nWorkId;
        EXPECT_EQ(0, result.nRet) << nWorkId;
        EXPECT_TRUE(ReadWholeFile(m_strDstDir + "/shared" + std::to_string(nWorkId) + ".bin") == strContent);
    }
    // At least one "waits for room" line shows that the budget was really exceeded. Without it,
    // the three works might all have fit at once.
    EXPECT_GE(m_agent.CountLog("the work waits for room"), 1u);
}

TEST_F(FileDstE2ETest, TimeLimitEndsTheWorkWith324)
{
    m_peer.SetFile(RandomContent(200000, 5));
    SourcePeerBehaviour b;
    b.bStall = true;
    m_peer.SetBehaviour(b);
    StartConnected();
    DstCreateOptions o = Options(42, "late.bin");
    // A limit of 1 second against a source that never answers; the work ends with 324, the same
    // code as a timed-out command.
    o.nTimeout = 1;
    DstReport result;
    RunCommonTransfer(o, result);
    EXPECT_EQ(324, result.nRet);
}

// A set-action that arrives while the connection is still being made starts
// the transfer as soon as it is up, without waiting for the re-request.
TEST_F(FileDstE2ETest, SetActionBeforeConnectionStartsAtOnce)
{
    const std::string strContent = RandomContent(100000, 9);
    m_peer.SetFile(strContent);
    // A re-request interval of 600 seconds is far longer than any wait here. The fetch can only
    // complete in time if the early set-action starts it as soon as the connection is up.
    m_config["file_trans_client_reget_timeout_second"] = "600";
    StartConnected();
    DstCreateOptions o = Options(43, "early.bin");
    ASSERT_TRUE(SendCreate(o));
    ASSERT_TRUE(SendSetAction(43));
    DstReport result;
    ASSERT_TRUE(WaitResult(43, result));
    EXPECT_EQ(0, result.nRet);
    EXPECT_TRUE(ReadWholeFile(o.strDstPath) == strContent);
}

TEST_F(FileDstE2ETest, RepliesHonourNoStartAndNoDeleteReplyFlags)
{
    m_peer.SetFile(RandomContent(1000, 1));
    StartConnected();
    DstCreateOptions o = Options(44, "quiet.bin");
    // With both flags set, the start and the delete must go unanswered. The create reply is still
    // sent and awaited.
    o.nFlag = 0x40 | 0x80;
    DstReport result;
    ASSERT_TRUE(SendCreate(o));
    DstReport created;
    ASSERT_TRUE(WaitCreateReply(44, created));
    ASSERT_TRUE(SendSetAction(44));
    ASSERT_TRUE(WaitResult(44, result));
    ASSERT_TRUE(SendDelete(44));
    // A later query proves the delete was handled; neither reply came.
    ASSERT_TRUE(SendQuery(44));
    DstReport query;
    // Status 4 in a later query shows the delete was handled before the absent replies are
    // counted.
    ASSERT_TRUE(WaitFor<RspWorkFileDstQuery>(44, query, [](const DstReport& r) { return r.nStatus == 4; }));
    EXPECT_EQ(0u, m_server->CountPackets(Quv::rspWorkFileDstSetActionCid));
    EXPECT_EQ(0u, m_server->CountPackets(Quv::rspWorkFileDstDeleteCid));
}

TEST_F(FileDstE2ETest, UnknownWorkIsAnswered300)
{
    StartConnected();
    // Neither work was created. Both the set-action and the delete must still get a reply,
    // carrying 300.
    ASSERT_TRUE(SendSetAction(51));
    ASSERT_TRUE(SendDelete(52));
    DstReport r;
    ASSERT_TRUE(WaitSetActionReply(51, r));
    EXPECT_EQ(300, r.nRet);
    ASSERT_TRUE(WaitDeleteReply(52, r));
    EXPECT_EQ(300, r.nRet);
}

// Deleting an unfinished work removes the file it created, but a file that
// stood there before the work and was never written survives.
TEST_F(FileDstE2ETest, DeleteRemovesOnlyWhatTheWorkCreated)
{
    m_peer.SetFile(RandomContent(200000, 5));
    SourcePeerBehaviour b;
    b.bStall = true;
    m_peer.SetBehaviour(b);
    StartConnected();
    DstCreateOptions o = Options(53, "kept.bin");
    // The file is written before the create, so it stood there before the work.
    m_agent.WriteFile("dst/kept.bin", "precious");
    DstReport created;
    ASSERT_TRUE(SendCreate(o));
    ASSERT_TRUE(WaitCreateReply(53, created));
    ASSERT_TRUE(SendSetAction(53));
    // Waiting for the first request means the work has started against the stalled source before
    // it is deleted. Without the wait, the delete could arrive before the work had done anything.
    ASSERT_TRUE(m_peer.WaitForRequests(1, kWaitMs));
    ASSERT_TRUE(SendDelete(53));
    DstReport deleted;
    ASSERT_TRUE(WaitDeleteReply(53, deleted));
    EXPECT_EQ(0, deleted.nRet);
    // The content is unchanged, so the unfinished work neither wrote to the file nor removed it.
    EXPECT_EQ("precious", ReadWholeFile(o.strDstPath));
}

TEST_F(FileDstE2ETest, QueryReportsProgressAndTheLatestAppend)
{
    const std::string strContent = RandomContent(500000, 2);
    m_peer.SetFile(strContent);
    StartConnected();
    DstReport result;
    RunCommonTransfer(Options(54, "q.bin"), result);
    // Sent after the transfer ended, with append 777. The predicate picks the reply to this query
    // out of any earlier ones.
    ASSERT_TRUE(SendQuery(54, 777));
    DstReport query;
    ASSERT_TRUE(WaitFor<RspWorkFileDstQuery>(54, query, [](const DstReport& r) { return r.nAppend == 777; }));
    EXPECT_EQ(2, query.nStatus);
    EXPECT_EQ(0, query.nRet);
    EXPECT_EQ(strContent.size(), query.lOkSize);
    EXPECT_EQ(kFileRouteServerIp, query.nRouteServerIp);
}

// ---- naming, folders, modes and the "daemon" identity ----

TEST_F(FileDstE2ETest, DirectoryTargetTakesTheSourceNameOrTheFirstSourceName)
{
    const std::string strContent = RandomContent(1000, 4);
    m_peer.SetFile(strContent);
    StartConnected();
    DstReport result;
    // An empty target name makes the destination a folder; the file takes the last part of the
    // source path, "from_src.bin".
    DstCreateOptions o = Options(61, "");
    o.strSrcFile = "/a/b/from_src.bin";
    RunCommonTransfer(o, result);
    EXPECT_EQ(0, result.nRet);
    EXPECT_TRUE(ReadWholeFile(m_strDstDir + "/from_src.bin") == strContent);

    DstCreateOptions o2 = Options(62, "");
    // The list create names the file by its first source file instead. It is sent by hand because
    // that field belongs to the list form.
    o2.strFirstSrcFile = "/x/from_first.bin";
    ASSERT_TRUE(SendCreate2(o2));
    DstReport created;
    ASSERT_TRUE(WaitCreateReply(62, created));
    ASSERT_TRUE(SendSetAction(62));
    ASSERT_TRUE(WaitResult(62, result));
    EXPECT_EQ(0, result.nRet);
    EXPECT_TRUE(ReadWholeFile(m_strDstDir + "/from_first.bin") == strContent);
}

TEST_F(FileDstE2ETest, MissingFoldersNeedFlag2000AndAreCreated0755)
{
    m_peer.SetFile(RandomContent(1000, 4));
    StartConnected();
    DstReport result;
    DstCreateOptions o = Options(63, "new/deeper/f.bin");
    RunCommonTransfer(o, result);
    // Without flag 0x2000, a missing folder on the path fails the transfer with 320.
    EXPECT_EQ(320, result.nRet);
    DstCreateOptions o2 = Options(64, "new/deeper/f.bin");
    o2.nFlag = 0x2000;
    RunCommonTransfer(o2, result);
    EXPECT_EQ(0, result.nRet);
    // Exactly, under the agent's own umask (027).
    EXPECT_EQ(0755u, FileMode(m_strDstDir + "/new"));
    EXPECT_EQ(0755u, FileMode(m_strDstDir + "/new/deeper"));
}

TEST_F(FileDstE2ETest, CreatedFileNeverCarriesSetuidSetgidOrSticky)
{
    m_peer.SetFile(RandomContent(1000, 4));
    SourcePeerBehaviour b;
    // The source asks for setuid, setgid and sticky on top of 0755; the check requires all three
    // bits to be cleared.
    b.nAccessBit = 07755;
    m_peer.SetBehaviour(b);
    StartConnected();
    DstReport result;
    RunCommonTransfer(Options(65, "modes.bin"), result);
    EXPECT_EQ(0, result.nRet);
    EXPECT_EQ(0u, FileMode(m_strDstDir + "/modes.bin") & 07000u);
}

TEST_F(FileDstE2ETest, SymbolicLinkPlantedAtTheTargetIsNotFollowed)
{
    m_peer.SetFile(RandomContent(1000, 4));
    StartConnected();
    const std::string strVictim = m_agent.Root() + "/victim";
    m_agent.WriteFile("victim", "untouched");
    // The link points outside the destination folder; the agent must refuse the transfer with 320
    // and leave the target file unchanged.
    ASSERT_EQ(0, symlink(strVictim.c_str(), (m_strDstDir + "/link.bin").c_str()));
    DstReport result;
    RunCommonTransfer(Options(66, "link.bin"), result);
    EXPECT_EQ(320, result.nRet);
    EXPECT_EQ("untouched", ReadWholeFile(strVictim));
}

// With 0x8000 the file is written as "daemon": a new file belongs to it, and
// a folder it may not write is refused even when the early check passed.
TEST_F(FileDstE2ETest, DaemonFlagWritesAsDaemon)
{
    uint32_t nUid = 0;
    uint32_t nGid = 0;
    {
        // The ids are read before the agent starts so that ownership of the new file can be
        // compared against them.
        struct passwd* pw = getpwnam("daemon");
        ASSERT_NE(nullptr, pw) << "the host has no user daemon";
        nUid = pw->pw_uid;
        nGid = pw->pw_gid;
    }
    m_peer.SetFile(RandomContent(1000, 4));
    StartConnected();
    // daemon must be able to reach the folders at all.
    chmod(m_agent.Root().c_str(), 0755);
    chmod(m_strDstDir.c_str(), 0755);
    const std::string strOpen = m_strDstDir + "/open";
    mkdir(strOpen.c_str(), 0777);
    chmod(strOpen.c_str(), 0777);
    DstReport result;
    DstCreateOptions o = Options(67, "open/d.bin");
    o.nFlag = 0x8000;
    RunCommonTransfer(o, result);
    EXPECT_EQ(0, result.nRet);
    struct stat st;
    ASSERT_EQ(0, stat(o.strDstPath.c_str(), &st));
    EXPECT_EQ(nUid, st.st_uid);
    EXPECT_EQ(nGid, st.st_gid);

    // A root-owned 0755 folder: the early check answers 340.
    DstCreateOptions o2 = Options(68, "d2.bin");
    o2.nFlag = 0x8000;
    ASSERT_TRUE(SendCreate(o2));
    DstReport created;
    ASSERT_TRUE(WaitCreateReply(68, created));
    EXPECT_EQ(340, created.nRet);

    // A link planted where daemon may create: not followed, root's file untouched.
    const std::string strVictim = m_agent.Root() + "/victim";
    m_agent.WriteFile("victim", "untouched");
    ASSERT_EQ(0, symlink(strVictim.c_str(), (strOpen + "/l.bin").c_str()));
    DstCreateOptions o3 = Options(69, "open/l.bin");
    o3.nFlag = 0x8000;
    ASSERT_TRUE(SendCreate(o3));
    // The link itself is owned by root with mode 0777: the early check
    // passes, the open as daemon refuses to follow it.
    ASSERT_TRUE(WaitCreateReply(69, created));
    // Two outcomes are accepted: a refusal at create, or a failed transfer. In both, the file
    // behind the link must stay as it was.
    if (created.nRet == 0) {
        ASSERT_TRUE(SendSetAction(69));
        ASSERT_TRUE(WaitResult(69, result));
        EXPECT_NE(0, result.nRet);
    }
    EXPECT_EQ("untouched", ReadWholeFile(strVictim));
}

TEST_F(FileDstE2ETest, StateDumpOnSigusr1ListsTheWorks)
{
    m_peer.SetFile(RandomContent(1000, 4));
    StartConnected();
    DstReport result;
    RunCommonTransfer(Options(71, "dump.bin"), result);
    // The flag goes into the config file; the same SIGUSR1 that makes the agent reread its config,
    // as in the transit tests, then writes the dump.
    m_config["print_agent_info"] = "1";
    m_agent.WriteConfig(m_config);
    m_agent.Signal(SIGUSR1);
    std::string strDump;
    // The four write threads append their sections in any order.
    auto sections = [&strDump] {
        size_t nCount = 0;
        for (size_t n = strDump.find("[End] Write Thread Id:"); n != std::string::npos;
             n = strDump.find("[End] Write Thread Id:", n + 1)) {
            ++nCount;
        }
        return nCount;
    };
    test_support::PollUntil(
        [&] {
            strDump = m_agent.ReadFile("log/file_client_info");
            return sections() >= 4;
        },
        kWaitMs, 50);
    EXPECT_NE(std::string::npos, strDump.find("[Start Print File Trans Client Info]"));
    EXPECT_NE(std::string::npos, strDump.find("nWorkId: 71\n"));
    // Exactly four: one signal writes one section per thread, not more.
    EXPECT_EQ(4u, sections());
}

// ---- the transit cache: one download shared by several works ----

class FileTransitTest : public FileDstE2ETest {
protected:
    void SetUp() override
    {
        FileDstE2ETest::SetUp();
        m_strCacheFile = m_agent.Root() + "/cache/sub/shared.bin";
    }

    // All transit works point at the same cache file with flag 0x400 and the same size and modify
    // time, so the agent treats them as the same download. In these tests a create is answered 331
    // when it starts or joins a download and 330 when the file is already complete in the cache.
    DstCreateOptions TransitOptions(uint32_t nWorkId, size_t nSize)
    {
        DstCreateOptions o = Options(nWorkId, "");
        o.strDstPath = m_strCacheFile;
        o.nFlag = 0x400;
        o.lTotalSize = nSize;
        o.nModifyTime = 1700000000;
        return o;
    }

    // True only if the reply arrives in time and carries the expected code.
    bool WaitCreate(uint32_t nWorkId, int nExpect)
    {
        DstReport r;
        return WaitCreateReply(nWorkId, r) && r.nRet == nExpect;
    }

    std::string m_strCacheFile;
};

TEST_F(FileTransitTest, SecondDownloadJoinsTheFirstOverOneConnection)
{
    const std::string strContent = RandomContent(2 * 1024 * 1024, 12);
    m_peer.SetFile(strContent);
    SourcePeerBehaviour stall;
    stall.bStall = true;
    // The stall holds the first download so the second create can join it before any data flows.
    m_peer.SetBehaviour(stall);
    StartConnected();
    ASSERT_TRUE(SendCreate2(TransitOptions(81, strContent.size())));
    ASSERT_TRUE(WaitCreate(81, 331));
    ASSERT_TRUE(SendCreate2(TransitOptions(82, strContent.size())));
    ASSERT_TRUE(WaitCreate(82, 331));
    ASSERT_TRUE(m_peer.WaitForRequests(1, kWaitMs)) << "the first request must meet the stall";
    m_peer.SetBehaviour(SourcePeerBehaviour());
    // The stalled first request is answered by the periodic re-request.
    DstReport r81;
    DstReport r82;
    // The stalled request only gets a new answer through a re-request. A reload with a 1-second
    // interval makes one happen, and the reload back to 600 stops further re-requests.
    m_config["file_trans_client_reget_timeout_second"] = "1";
    m_agent.WriteConfig(m_config);
    m_agent.Signal(SIGUSR1);
    ASSERT_TRUE(m_peer.WaitForRequests(2, kTransferWaitMs));
    // One re-request is enough; slow blocks must not cause more.
    m_config["file_trans_client_reget_timeout_second"] = "600";
    m_agent.WriteConfig(m_config);
    m_agent.Signal(SIGUSR1);
    ASSERT_TRUE(WaitResult(81, r81));
    ASSERT_TRUE(WaitResult(82, r82));
    EXPECT_EQ(0, r81.nRet);
    EXPECT_EQ(0, r82.nRet);
    EXPECT_EQ(strContent.size(), r82.lOkSize);
    EXPECT_TRUE(ReadWholeFile(m_strCacheFile) == strContent);
    // One connection to the source shows the second work was served by the first work's download
    // rather than opening its own.
    EXPECT_EQ(1, m_peer.ConnectionCount());
    // Complete in the cache now: a third create is answered 330.
    ASSERT_TRUE(SendCreate2(TransitOptions(83, strContent.size())));
    EXPECT_TRUE(WaitCreate(83, 330));
}

TEST_F(FileTransitTest, DeletedMasterHandsOverToItsSlave)
{
    const std::string strContent = RandomContent(1024 * 1024, 13);
    m_peer.SetFile(strContent);
    SourcePeerBehaviour stall;
    stall.bStall = true;
    m_peer.SetBehaviour(stall);
    StartConnected();
    ASSERT_TRUE(SendCreate2(TransitOptions(84, strContent.size())));
    ASSERT_TRUE(WaitCreate(84, 331));
    ASSERT_TRUE(SendCreate2(TransitOptions(85, strContent.size())));
    ASSERT_TRUE(WaitCreate(85, 331));
    ASSERT_TRUE(m_peer.WaitForRequests(1, kWaitMs));
    m_peer.SetBehaviour(SourcePeerBehaviour());
    // Deleting the work that owns the download while it is stalled must hand the download to the
    // waiting work.
    ASSERT_TRUE(SendDelete(84));
    DstReport deleted;
    ASSERT_TRUE(WaitDeleteReply(84, deleted));
    EXPECT_EQ(0, deleted.nRet);
    DstReport result;
    ASSERT_TRUE(WaitResult(85, result));
    EXPECT_EQ(0, result.nRet);
    EXPECT_TRUE(ReadWholeFile(m_strCacheFile) == strContent);
    // Two connections: the work that takes over opens its own to finish the file.
    EXPECT_EQ(2, m_peer.ConnectionCount());
}

TEST_F(FileTransitTest, PromotedSlaveOfAnotherSourceFileDoesNotSplice)
{
    m_peer.SetFile(RandomContent(1024 * 1024, 14));
    SourcePeerBehaviour stall;
    stall.bStall = true;
    m_peer.SetBehaviour(stall);
    StartConnected();
    ASSERT_TRUE(SendCreate2(TransitOptions(86, 1024 * 1024)));
    ASSERT_TRUE(WaitCreate(86, 331));
    DstCreateOptions other = TransitOptions(87, 1024 * 1024);
    // A different modify time makes the second work a different source file aimed at the same
    // cache path.
    other.nModifyTime = 1700000999;
    ASSERT_TRUE(SendCreate2(other));
    ASSERT_TRUE(WaitCreate(87, 331));
    ASSERT_TRUE(SendDelete(86));
    DstReport result;
    ASSERT_TRUE(WaitResult(87, result));
    // After the first work is deleted, the second work may not continue the first one's partial
    // file; it ends with 335.
    EXPECT_EQ(335, result.nRet);
}

TEST_F(FileTransitTest, CacheLimitsAndPlaceAreEnforced)
{
    // A file of 5000 bytes cannot fit a cache of 1000 bytes and is refused with 333. A transit
    // target outside the cache folder is refused with 320.
    m_config["cache_max_size"] = "1000";
    StartConnected();
    ASSERT_TRUE(SendCreate2(TransitOptions(88, 5000)));
    EXPECT_TRUE(WaitCreate(88, 333));
    DstCreateOptions outside = TransitOptions(89, 10);
    outside.strDstPath = m_strDstDir + "/outside.bin";
    ASSERT_TRUE(SendCreate2(outside));
    EXPECT_TRUE(WaitCreate(89, 320));
}

// A file of the cache that the agent serves as a source (0x400) stays, with
// its file, while the cache would need its room for new transits: they are
// refused (333), and its destination gets the whole file. Once its source
// work has ended the cache makes room from it, and says so at INFO.
TEST_F(FileTransitTest, AFileServedFromTheCacheStaysUntilItsSourceWorkEnds)
{
    const int32_t kBlock = 4096;
    // 16 blocks of 4096 bytes make 65536 bytes. The cache limit of 98304 bytes leaves room for one
    // such file but not two.
    const size_t nSize = 16 * kBlock;
    const std::string strContent = RandomContent(nSize, 16);
    m_peer.SetFile(strContent);
    m_config["cache_max_size"] = std::to_string(nSize + nSize / 2);  // room for one file
    // The agent's own source server binds from a port known to be unused, so its listener does not
    // clash with other tests.
    m_config["file_trans_svr_begin_bind_port"] = std::to_string(loopback::UnusedPort());
    m_config["log_level"] = "INFO";
    StartConnected();
    ASSERT_TRUE(SendCreate2(TransitOptions(81, nSize)));
    ASSERT_TRUE(WaitCreate(81, 331));
    DstReport arrived;
    ASSERT_TRUE(WaitResult(81, arrived));
    ASSERT_EQ(0, arrived.nRet);

    // Registers the cached file as the source of work 500 with flag 0x400. The reply gives the
    // port the next peer connects to.
    ReqWorkFileSrcCreate served;
    SetRouting(served, 500);
    served.srcFile.ReSet(m_strCacheFile.data(), m_strCacheFile.size());
    served.dstIp = LoopbackIp();
    served.flag = 0x400;
    ASSERT_TRUE(m_server->Send(served, kFileAppend));
    WorkReply<RspWorkFileSrcCreate> registered;
    ASSERT_TRUE(m_server->WaitForReply(500, kWaitMs, registered));
    ASSERT_EQ(0, static_cast<int>(registered.msg.ret));
    CScriptedFilePeer next;
    ASSERT_TRUE(next.Connect(static_cast<uint16_t>(static_cast<int>(registered.msg.srcServerPort))));
    ASSERT_TRUE(next.SendGet(500, 600, 0, kBlock, 1));
    FileBlockReply first;
    // A first block served shows the source work is active before the cache is asked to make room.
    ASSERT_TRUE(next.ReadReply(first, kWaitMs));
    ASSERT_EQ(0, first.nRet);

    DstCreateOptions other = TransitOptions(82, nSize);
    other.strDstPath = m_agent.Root() + "/cache/sub/other.bin";
    ASSERT_TRUE(SendCreate2(other));
    // While work 500 serves the file, the new transit finds no room and is refused with 333.
    EXPECT_TRUE(WaitCreate(82, 333)) << "the file being served made room";
    std::string strFetched;
    // The refusal cost nothing: the served file still arrives whole.
    EXPECT_TRUE(next.FetchFile(500, kBlock, 4, strFetched));
    EXPECT_TRUE(strFetched == strContent);

    ReqWorkFileSrcDelete del;
    SetRouting(del, 500);
    ASSERT_TRUE(m_server->Send(del, kFileAppend));
    WorkReply<RspWorkFileSrcDelete> deleted;
    ASSERT_TRUE(m_server->WaitForReply(500, kWaitMs, deleted));
    ASSERT_EQ(0, static_cast<int>(deleted.msg.ret));
    // Work 83 reuses the same options under a new id. Once the source work is deleted, room is
    // made by removing the served file, and the create succeeds with 331.
    other.nWorkId = 83;
    ASSERT_TRUE(SendCreate2(other));
    EXPECT_TRUE(WaitCreate(83, 331));
    EXPECT_FALSE(PathExists(m_strCacheFile));
    // Exactly one eviction, logged once with the file's path, at the INFO level set above.
    EXPECT_EQ(1u, m_agent.CountLog("CFileTransCache::DeleteCacheBySizeMax("));
    EXPECT_EQ(1u, m_agent.CountLog("local file: " + m_strCacheFile));
}

// ---- limits ----

TEST_F(FileDstE2ETest, ConcurrencyLimitCountsKnownWorks)
{
    m_peer.SetFile(RandomContent(1000, 1));
    // A limit of one work. The finished work 91 still counts until it is deleted, so work 92 is
    // refused with 302. Once 91 is deleted, work 93 is accepted.
    m_config["file_trans_client_max_concurrent"] = "1";
    StartConnected();
    DstReport result;
    RunCommonTransfer(Options(91, "one.bin"), result);
    ASSERT_TRUE(SendCreate(Options(92, "two.bin")));
    DstReport created;
    ASSERT_TRUE(WaitCreateReply(92, created));
    EXPECT_EQ(302, created.nRet);
    ASSERT_TRUE(SendDelete(91));
    ASSERT_TRUE(WaitDeleteReply(91, created));
    ASSERT_TRUE(SendCreate(Options(93, "three.bin")));
    ASSERT_TRUE(WaitCreateReply(93, created));
    EXPECT_EQ(0, created.nRet);
}

TEST_F(FileDstE2ETest, ReceiveRateLimitHoldsAndAReloadLiftsIt)
{
    // 1 MiB per second against a 4 MiB file, fetched in requests of 64 KiB.
    const uint32_t nRate = 1024 * 1024;
    const std::string strContent = RandomContent(4 * nRate, 15);
    m_peer.SetFile(strContent);
    m_config["file_trans_enable_speed"] = "1";
    m_config["file_trans_client_max_recv_speed"] = std::to_string(nRate);
    m_config["file_trans_client_get_size_per_req"] = "65536";
    StartConnected();
    DstCreateOptions o = Options(94, "rate.bin");
    ASSERT_TRUE(SendCreate(o));
    DstReport created;
    ASSERT_TRUE(WaitCreateReply(94, created));
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendSetAction(94));
    // Half way the limit is lifted: the rest comes at once.
    const uint64_t lHalf = strContent.size() / 2;
    test_support::PollUntil(
        [&] {
            struct stat st;
            return stat(o.strDstPath.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= lHalf;
        },
        20000);
    const double dHalfSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // One refill of burst is allowed on top of the rate.
    EXPECT_LE((static_cast<double>(lHalf) - nRate) / dHalfSeconds, 1.1 * nRate);
    // Turning speed limiting off and reloading must let the second half through without the limit.
    // The final wait uses the default timeout.
    m_config["file_trans_enable_speed"] = "0";
    m_agent.WriteConfig(m_config);
    m_agent.Signal(SIGUSR1);
    DstReport result;
    ASSERT_TRUE(WaitResult(94, result));
    EXPECT_EQ(0, result.nRet);
    EXPECT_TRUE(ReadWholeFile(o.strDstPath) == strContent);
}

}  // namespace
