// The command executor reaches the work server only through CWorkReporter:
// a recording reporter in place of the agent core gets every reply, with the
// work's own routing and append in the query report.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_execute_manager.h"
#include "cmd_execute_work.h"
#include "work_reporter.h"

namespace {

class CRecordingReporter : public CWorkReporter {
public:
    struct Call {
        std::string strWhat;
        int nRet;
        uint32_t nWorkId;
        int nAppend;
    };

    void SendCmdToServerSetActionOk(uint32_t nWorkId) override { m_vecCalls.push_back({"set-action", 0, nWorkId, 0}); }
    void SendCmdToServerSetActionFailed(int nRet, uint32_t nWorkId) override
    {
        m_vecCalls.push_back({"set-action", nRet, nWorkId, 0});
    }
    void SendCmdToServerQueryOk(const CommonWork& task) override
    {
        m_vecCalls.push_back({"query", task.nErrno, task.nWorkId, task.nAppend});
    }
    void SendCmdToServerQueryFailed(int nRet, uint32_t nWorkId) override
    {
        m_vecCalls.push_back({"query", nRet, nWorkId, 0});
    }
    void SendEncodedToServer(const char*, uint32_t) override { m_vecCalls.push_back({"encoded", 0, 0, 0}); }

    std::vector<Call> m_vecCalls;
};

TEST(CmdExecuteReporterTest, RepliesGoThroughTheReporter)
{
    CRecordingReporter reporter;
    CCmdExecuteManager executor;
    executor.SetWorkReporter(&reporter);
    CommonWork work;
    work.nAppend = 5;
    work.strCmd = "true";
    ASSERT_EQ(0, executor.AddNewWork(7, work));

    executor.Query(7, 11);
    executor.Query(8, 12);
    executor.SetWorkAction(7, 2, 13);

    ASSERT_EQ(3u, reporter.m_vecCalls.size());
    EXPECT_EQ("query", reporter.m_vecCalls[0].strWhat);
    EXPECT_EQ(7u, reporter.m_vecCalls[0].nWorkId);
    EXPECT_EQ(11, reporter.m_vecCalls[0].nAppend) << "a query's append replaces the create's";
    EXPECT_EQ(0, reporter.m_vecCalls[0].nRet);
    EXPECT_EQ(300, reporter.m_vecCalls[1].nRet);
    EXPECT_EQ(8u, reporter.m_vecCalls[1].nWorkId);
    EXPECT_EQ("set-action", reporter.m_vecCalls[2].strWhat);
    EXPECT_EQ(309, reporter.m_vecCalls[2].nRet);
}

}  // namespace
