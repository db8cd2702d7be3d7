// Command works end to end: the user a command runs as, user names that
// must not reach "su", and the encrypted create and set-action.
#include <sys/stat.h>

#include <cstring>

#include "cmd_work_e2e_support.h"

namespace {

class CmdUserTest : public CmdWorkTest {
protected:
    void SetUp() override
    {
        CmdWorkTest::SetUp();
        QUV_SKIP_UNLESS_TEST_USER();
    }
};

TEST_F(CmdUserTest, CommandRunsAsTheNamedUser)
{
    struct {
        const char* pszUser;
        std::string strOut;
    } const cases[] = {
        {"", "root\n"},
        {"root", "root\n"},
        {kTestUser, std::string(kTestUser) + "\n"},
    };
    StartConnected();
    uint32_t nWorkId = 100;
    for (const auto& c : cases) {
        CmdCreateOptions options;
        options.strUser = c.pszUser;
        CmdReport report = Run(nWorkId++, "id -un; echo to-stderr >&2", options);
        EXPECT_EQ(0, report.nRet) << c.pszUser;
        EXPECT_EQ(0, report.nExitCode) << c.pszUser;
        EXPECT_EQ(c.strOut, report.strOut) << c.pszUser;
        EXPECT_EQ("to-stderr\n", report.strErr) << c.pszUser;
    }
}

// A name from the network that "su" would read as an option (so that "-s"
// would run the command as root) or that names no account is refused at the
// start: the command never runs and the work stays created.
TEST_F(CmdUserTest, UserNamesThatSuMustNotSeeAreRefused)
{
    const std::string strMark = "/tmp/quv_e2e_user_mark_" + std::to_string(getpid());
    unlink(strMark.c_str());
    const char* const users[] = {"-s", "-", "--login", "-c", "no_such_quv_user", "quvtest\n-s"};
    StartConnected();
    uint32_t nWorkId = 110;
    for (const char* pszUser : users) {
        CmdCreateOptions options;
        options.strUser = pszUser;
        ASSERT_EQ(0, Create(nWorkId, "touch " + strMark, options)) << pszUser;
        EXPECT_EQ(305, SetAction(nWorkId)) << pszUser;
        CmdReport report = Query(nWorkId);
        EXPECT_EQ(305, report.nRet) << pszUser;
        EXPECT_EQ(0, report.nStatus) << pszUser;
        ++nWorkId;
    }
    // Starts run one after another on one thread: a refused command started
    // anyway would have had the whole of a later command's run to leave its
    // mark.
    EXPECT_EQ(0, Run(nWorkId, "true").nExitCode);
    struct stat st;
    EXPECT_NE(0, stat(strMark.c_str(), &st)) << "a refused command ran";
    unlink(strMark.c_str());
    EXPECT_TRUE(m_agent.WaitForLog("the user can not run a command on this host, work id: 110", kWaitMs));
}

TEST_F(CmdUserTest, EncryptedCreateAndSetActionRunTheCommand)
{
    StartConnected();
    ASSERT_TRUE(m_server->WaitForKeyConfirmed(1, kWaitMs));
    const std::string strKey = m_server->IssuedKey(1);

    ReqWorkCmdCreateEncData inner;
    inner.flag = 0x4;
    inner.timeout = 20;
    inner.bufSize = 4;
    inner.execUser.ReSet(kTestUser, strlen(kTestUser));
    const std::string strCmd = "id -un; echo dropped >&2";
    inner.cmd.ReSet(strCmd.data(), strCmd.size());
    const std::string strCreate = AesEncryptForTest(strKey, EncodeInner(inner));
    ReqWorkCmdCreateEnc create;
    create.encData.ReSet(strCreate.data(), strCreate.size());
    create.keySn = 1;
    create.routeDstAgentId = kRouteAgentId;
    create.routeSrcServerIp = kRouteServerIp;
    create.routeSrcServerId = kRouteServerId;
    create.workId = 120;
    size_t nFrom = m_server->PacketLogSize();
    ASSERT_TRUE(m_server->Send(create, 61));
    WorkReply<RspWorkCmdCreate> created;
    ASSERT_TRUE(m_server->WaitForReply(120, kWaitMs, created, nFrom));
    EXPECT_EQ(0, static_cast<int>(created.msg.ret));

    struct {
        int nAction;
        int nRet;
    } const actions[] = {{2, 309}, {1, 0}};
    for (const auto& a : actions) {
        ReqWorkCmdSetActionEncData action;
        action.action = a.nAction;
        const std::string strAction = AesEncryptForTest(strKey, EncodeInner(action));
        ReqWorkCmdSetActionEnc start;
        start.encData.ReSet(strAction.data(), strAction.size());
        start.keySn = 1;
        start.routeDstAgentId = kRouteAgentId;
        start.routeSrcServerIp = kRouteServerIp;
        start.routeSrcServerId = kRouteServerId;
        start.workId = 120;
        nFrom = m_server->PacketLogSize();
        ASSERT_TRUE(m_server->Send(start, 62));
        WorkReply<RspWorkCmdSetAction> started;
        ASSERT_TRUE(m_server->WaitForReply(120, kWaitMs, started, nFrom)) << a.nAction;
        EXPECT_EQ(a.nRet, static_cast<int>(started.msg.ret)) << a.nAction;
    }
    CmdReport report;
    ASSERT_TRUE(WaitResult(120, report));
    EXPECT_EQ(0, report.nRet);
    EXPECT_EQ(std::string(kTestUser).substr(0, 4), report.strOut);
    EXPECT_EQ("", report.strErr);
    EXPECT_EQ(62, report.nAppend);
}

}  // namespace
