// CTest label: threaded
// The command executor reaches the work server only through its reply sink
// (the agent core's ICmdReplySink): a recording reporter in place of the agent
// core gets every reply, with the work's own routing and append in the query
// report, and the set-action reply with the route of its request.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_execute_manager.h"
#include "cmd_execute_reply_sink.h"
#include "cmd_execute_work.h"
#include "poll_until.h"

namespace {

class CRecordingReporter final : public ICmdReplySink {
public:
    struct Call {
        std::string strWhat;
        int nRet;
        uint32_t nWorkId;
        int nAppend;
    };

    void SendCmdToServerSetActionOk(uint32_t nWorkId, const CmdReplyRoute& route) override
    {
        Record({"set-action", 0, nWorkId, route.nAppend});
    }
    void SendCmdToServerSetActionFailed(int nRet, uint32_t nWorkId, const CmdReplyRoute& route) override
    {
        Record({"set-action", nRet, nWorkId, route.nAppend});
    }
    void SendCmdToServerQueryOk(const CommonWork& task) override
    {
        Record({"query", task.nErrno, task.nWorkId, task.nAppend});
    }
    void SendCmdToServerQueryFailed(int nRet, uint32_t nWorkId) override { Record({"query", nRet, nWorkId, 0}); }

    // Set-action replies come from the executor's start thread.
    std::vector<Call> WaitForCalls(size_t nCount)
    {
        test_support::PollUntil(
            [&] {
                std::lock_guard<std::mutex> guard(m_mutex);
                return m_vecCalls.size() >= nCount;
            },
            10000, 5);
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vecCalls;
    }

private:
    void Record(const Call& call)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vecCalls.push_back(call);
    }

    std::mutex m_mutex;
    std::vector<Call> m_vecCalls;
};

TEST(CmdExecuteReporterTest, RepliesGoThroughTheReporter)
{
    CRecordingReporter reporter;
    CCmdExecuteManager executor;
    executor.SetReplySink(&reporter);
    CommonWork work;
    work.nAppend = 5;
    work.strCmd = "true";
    ASSERT_EQ(0, executor.AddNewWork(7, work));

    ASSERT_EQ(0, executor.Start());

    executor.Query(7, 11);
    executor.Query(8, 12);
    executor.SetWorkAction(7, 2, CmdReplyRoute{13, 0, 0});

    const std::vector<CRecordingReporter::Call> calls = reporter.WaitForCalls(3);
    executor.Stop();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("query", calls[0].strWhat);
    EXPECT_EQ(7u, calls[0].nWorkId);
    EXPECT_EQ(11, calls[0].nAppend) << "a query's append replaces the create's";
    EXPECT_EQ(0, calls[0].nRet);
    EXPECT_EQ(300, calls[1].nRet);
    EXPECT_EQ(8u, calls[1].nWorkId);
    EXPECT_EQ("set-action", calls[2].strWhat);
    EXPECT_EQ(309, calls[2].nRet);
    EXPECT_EQ(13, calls[2].nAppend) << "the reply carries its request's route";
}

}  // namespace
