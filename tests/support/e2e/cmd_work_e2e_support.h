// The work server's side of command works for end-to-end tests: sends the
// create, set-action, query and delete requests and waits for the agent's
// answer to the same work id.
//
// Thread ownership: used by the test thread only.
#ifndef QUV_E2E_CMD_WORK_SUPPORT_H
#define QUV_E2E_CMD_WORK_SUPPORT_H

#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "poll_until.h"

// Routing of every request the tests send, and what replies carry back.
const int kRouteAgentId = 0x0100000A;
const int kRouteServerIp = 0x0200007F;
const int kRouteServerId = 55;

// An account with a login shell that the tests may run commands as.
const char* const kTestUser = "quvtest";

struct CmdCreateOptions {
    uint32_t nFlag = 0;
    int nTimeout = 20;
    int nBufSize = 4096;
    std::string strUser;
};

// One RspWorkCmdQuery as the server saw it.
struct CmdReport {
    int nRet = -1;
    int nWorkId = -1;
    int nStatus = -1;
    int nBeginTime = 0;
    int nEndTime = 0;
    int nExitCode = -1;
    std::string strOut;
    std::string strErr;
    int nAppend = 0;
    int nRouteServerIp = 0;
    int nRouteServerId = 0;
    int nRouteAgentId = 0;
};

inline CmdReport ToReport(const RspWorkCmdQuery& rsp, int nAppend)
{
    CmdReport report;
    report.nRet = static_cast<int>(rsp.ret);
    report.nWorkId = static_cast<int>(rsp.workId);
    report.nStatus = static_cast<int>(rsp.status);
    report.nBeginTime = static_cast<int>(rsp.beginTime);
    report.nEndTime = static_cast<int>(rsp.endTime);
    report.nExitCode = static_cast<int>(rsp.exitCode);
    report.strOut = OctsToString(rsp.stdOut);
    report.strErr = OctsToString(rsp.stdErr);
    report.nAppend = nAppend;
    report.nRouteServerIp = static_cast<int>(rsp.routeDstServerIp);
    report.nRouteServerId = static_cast<int>(rsp.routeDstServerId);
    report.nRouteAgentId = static_cast<int>(rsp.routeSrcAgentId);
    return report;
}

// Makes sure the test account exists (tests run as root); false when it
// cannot be had. Tests running in parallel may create it at the same moment:
// useradd then fails because the account exists or its files are locked, so
// the account itself is the answer, asked again until a deadline.
inline bool EnsureTestUser()
{
    const std::string strCmd = std::string("useradd -m -s /bin/sh ") + kTestUser + " >/dev/null 2>&1";
    return test_support::PollUntil([&strCmd] { return getpwnam(kTestUser) != nullptr || system(strCmd.c_str()) == 0; },
                                   10000, 50);
}

// Commands run as another user through "su", which switches users without a
// password only for root: tests of it skip when not run as root.
#define QUV_SKIP_UNLESS_TEST_USER()                                                               \
    do {                                                                                          \
        if (geteuid() != 0) {                                                                     \
            GTEST_SKIP() << "needs root: \"su\" switches users without a password only for root"; \
        }                                                                                         \
        if (!EnsureTestUser()) {                                                                  \
            GTEST_SKIP() << "the account " << kTestUser << " cannot be made";                     \
        }                                                                                         \
    } while (0)

// Whether the process has ended (gone, or a zombie nobody reaped yet);
// adopted orphans of this test process are reaped on the way.
inline bool ProcessGone(pid_t pid)
{
    int nStatus = 0;
    if (waitpid(pid, &nStatus, WNOHANG) == pid) {
        return true;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string strStat;
    std::getline(in, strStat);
    const size_t nPos = strStat.rfind(')');
    return strStat.empty() || (nPos != std::string::npos && nPos + 2 < strStat.size() && strStat[nPos + 2] == 'Z');
}

inline bool WaitProcessGone(pid_t pid, int nTimeoutMs)
{
    return test_support::PollUntil([pid] { return ProcessGone(pid); }, nTimeoutMs);
}

inline std::vector<pid_t> PidsIn(const std::string& strText)
{
    std::vector<pid_t> pids;
    std::istringstream in(strText);
    long nPid = 0;
    while (in >> nPid) {
        pids.push_back(static_cast<pid_t>(nPid));
    }
    return pids;
}

class CmdWorkTest : public AgentE2ETest {
protected:
    // The work and the routing every request of the tests carries.
    template <class Req>
    static void Route(Req& req, uint32_t nWorkId)
    {
        req.workId = static_cast<int>(nWorkId);
        req.routeDstAgentId = kRouteAgentId;
        req.routeSrcServerIp = kRouteServerIp;
        req.routeSrcServerId = kRouteServerId;
    }

    // The ret of the reply of type Rsp about the work at or after index
    // nFrom of the server's log, or -1 when none came.
    template <class Rsp>
    int ReplyRet(uint32_t nWorkId, size_t nFrom)
    {
        WorkReply<Rsp> reply;
        return m_server->WaitForReply(nWorkId, kWaitMs, reply, nFrom) ? static_cast<int>(reply.msg.ret) : -1;
    }

    bool SendCreate(uint32_t nWorkId, const std::string& strCmd, const CmdCreateOptions& options = CmdCreateOptions(),
                    int nAppend = 100)
    {
        ReqWorkCmdCreate req;
        Route(req, nWorkId);
        req.flag = static_cast<int>(options.nFlag);
        req.timeout = options.nTimeout;
        req.bufSize = options.nBufSize;
        req.execUser.ReSet(options.strUser.data(), options.strUser.size());
        req.cmd.ReSet(strCmd.data(), strCmd.size());
        return m_server->Send(req, nAppend);
    }

    // The ret of the create reply, or -1 when none came.
    int Create(uint32_t nWorkId, const std::string& strCmd, const CmdCreateOptions& options = CmdCreateOptions(),
               int nAppend = 100)
    {
        const size_t nFrom = m_server->PacketLogSize();
        return SendCreate(nWorkId, strCmd, options, nAppend) ? ReplyRet<RspWorkCmdCreate>(nWorkId, nFrom) : -1;
    }

    int SetAction(uint32_t nWorkId, int nAction = 1, int nAppend = 200)
    {
        const size_t nFrom = m_server->PacketLogSize();
        ReqWorkCmdSetAction req;
        Route(req, nWorkId);
        req.action = nAction;
        return m_server->Send(req, nAppend) ? ReplyRet<RspWorkCmdSetAction>(nWorkId, nFrom) : -1;
    }

    bool SendDelete(uint32_t nWorkId, int nAppend = 300)
    {
        ReqWorkCmdDelete req;
        Route(req, nWorkId);
        return m_server->Send(req, nAppend);
    }

    int Delete(uint32_t nWorkId, int nAppend = 300)
    {
        const size_t nFrom = m_server->PacketLogSize();
        return SendDelete(nWorkId, nAppend) ? ReplyRet<RspWorkCmdDelete>(nWorkId, nFrom) : -1;
    }

    // The query's answer; nRet -1 when none came.
    CmdReport Query(uint32_t nWorkId, int nAppend = 400)
    {
        const size_t nFrom = m_server->PacketLogSize();
        ReqWorkCmdQuery req;
        Route(req, nWorkId);
        if (!m_server->Send(req, nAppend)) {
            return CmdReport();
        }
        // The answer carries the query's append; a report of the work sent
        // just before the query (a resend, a last report) is passed over.
        WorkReply<RspWorkCmdQuery> reply;
        const bool bAnswered = m_server->WaitForReply(nWorkId, kWaitMs, reply, nFrom,
                                                      [nAppend](const auto& r) { return r.packet.nAppend == nAppend; });
        return bAnswered ? ToReport(reply.msg, nAppend) : CmdReport();
    }

    // Waits for a report of the work in a final state (2 finished or 3
    // deleted) at or after index nFrom of the server's log.
    bool WaitResult(uint32_t nWorkId, CmdReport& report, int nTimeoutMs = kWaitMs, size_t nFrom = 0)
    {
        WorkReply<RspWorkCmdQuery> reply;
        if (!m_server->WaitForReply(nWorkId, nTimeoutMs, reply, nFrom,
                                    [](const auto& r) { return r.msg.status == 2 || r.msg.status == 3; })) {
            return false;
        }
        report = ToReport(reply.msg, reply.packet.nAppend);
        return true;
    }

    // Runs one command to its end: create, start, result.
    CmdReport Run(uint32_t nWorkId, const std::string& strCmd, const CmdCreateOptions& options = CmdCreateOptions())
    {
        CmdReport report;
        EXPECT_EQ(0, Create(nWorkId, strCmd, options)) << strCmd;
        EXPECT_EQ(0, SetAction(nWorkId)) << strCmd;
        EXPECT_TRUE(WaitResult(nWorkId, report)) << strCmd;
        return report;
    }

    // Every report of the work the server has received so far.
    std::vector<CmdReport> Reports(uint32_t nWorkId)
    {
        std::vector<CmdReport> reports;
        for (const ReceivedPacket& packet : m_server->Packets()) {
            RspWorkCmdQuery rsp;
            if (packet.nChoiceId == Quv::rspWorkCmdQueryCid && DecodeBody(packet, rsp) &&
                static_cast<uint32_t>(static_cast<int>(rsp.workId)) == nWorkId) {
                reports.push_back(ToReport(rsp, packet.nAppend));
            }
        }
        return reports;
    }
};

#endif
