// CTest label: threaded
// The command executor's life cycle on an injected clock: time limits,
// repeated and final reports, and the clean-up of works never started, each
// at its moment on the test's clock instead of after real minutes. The
// commands are real processes; the replies go to a recorder.
#include "cmd_execute_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "poll_until.h"
#include "temp_dir.h"

namespace {

const int kWaitMs = 10000;

struct Report {
    uint32_t nWorkId;
    int nRet;
    uint32_t nStatus;
    std::string strOut;
    std::string strErr;
};

// Records what the executor sends; any thread.
class CRecordingSink final : public ICmdReplySink {
public:
    void SendCmdToServerQueryOk(const CommonWork& task) override
    {
        Report report{task.nWorkId, task.nErrno, task.nStatus,
                      std::string(task.pStdOut ? task.pStdOut->Data() : "", task.nUsedOutSize),
                      std::string(task.pStdErr ? task.pStdErr->Data() : "", task.nUsedErrSize)};
        Add([&] { m_reports.push_back(report); });
    }
    void SendCmdToServerQueryFailed(int nRet, uint32_t nWorkId) override
    {
        Add([&] { m_reports.push_back(Report{nWorkId, nRet, 4, "", ""}); });
    }
    void SendCmdToServerSetActionOk(uint32_t nWorkId, const CmdReplyRoute&) override
    {
        Add([&] { m_starts.emplace_back(nWorkId, 0); });
    }
    void SendCmdToServerSetActionFailed(int nRet, uint32_t nWorkId, const CmdReplyRoute&) override
    {
        Add([&] { m_starts.emplace_back(nWorkId, nRet); });
    }

    // Waits until at least nCount reports for the work came; they all, in order.
    std::vector<Report> WaitReports(uint32_t nWorkId, size_t nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::vector<Report> found;
        m_cond.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            found.clear();
            for (const Report& report : m_reports) {
                if (report.nWorkId == nWorkId) {
                    found.push_back(report);
                }
            }
            return found.size() >= nCount;
        });
        return found;
    }
    // The nth set-action result for the work; -1 when none came in time.
    int WaitStart(uint32_t nWorkId, size_t nNth = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        int nRet = -1;
        m_cond.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            size_t nSeen = 0;
            for (const auto& start : m_starts) {
                if (start.first == nWorkId && ++nSeen == nNth) {
                    nRet = start.second;
                    return true;
                }
            }
            return false;
        });
        return nRet;
    }

private:
    template <class F>
    void Add(F add)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        add();
        m_cond.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Report> m_reports;
    std::vector<std::pair<uint32_t, int>> m_starts;
};

class CmdExecuteManagerTest : public quv_test::TempDirTest {
protected:
    void SetUp() override
    {
        quv_test::TempDirTest::SetUp();
        // The result files go to ../log from the working directory.
        ASSERT_EQ(0, mkdir(PathOf("bin").c_str(), 0755));
        ASSERT_EQ(0, mkdir(PathOf("log").c_str(), 0755));
        char szCwd[4096];
        ASSERT_NE(nullptr, getcwd(szCwd, sizeof(szCwd)));
        m_strOldCwd = szCwd;
        ASSERT_EQ(0, chdir(PathOf("bin").c_str()));
        quv_test::WriteWholeFile(PathOf("config"),
                                 "task_default_timeout_second = 60\n"
                                 "task_finish_keep_second_before_auto_delete = 7200\n"
                                 "task_not_begin_keep_second_before_auto_delete = 300\n"
                                 "task_auto_delete_test_second = 60\n"
                                 "task_finish_send_result_dis_second_before_auto_delete = 300\n");
        m_manager.SetCfgFile(PathOf("config"));
        m_manager.SetReplySink(&m_sink);
        m_manager.SetClock(m_clock);
        ASSERT_EQ(0, m_manager.Start());
    }
    void TearDown() override
    {
        m_manager.Stop();
        ASSERT_EQ(0, chdir(m_strOldCwd.c_str()));
        quv_test::TempDirTest::TearDown();
    }

    void AddWork(uint32_t nWorkId, const std::string& strCmd, int nTimeoutSecond)
    {
        CommonWork work;
        work.nTimeoutSecond = nTimeoutSecond;
        work.nBufOutSize = 4096;
        work.nBufErrSize = 4096;
        work.strCmd = strCmd;
        ASSERT_EQ(0, m_manager.AddNewWork(nWorkId, work));
    }
    void StartWork(uint32_t nWorkId)
    {
        m_manager.SetWorkAction(nWorkId, 1, CmdReplyRoute{7, 0, 0});
        ASSERT_EQ(0, m_sink.WaitStart(nWorkId));
    }
    // Moves the clock and lets the executor look at it.
    void Advance(int64_t nSeconds)
    {
        m_clock.Advance(nSeconds);
        m_manager.Wake();
    }
    // Queries until the executor has forgotten the work.
    bool WaitForgotten(uint32_t nWorkId)
    {
        return test_support::PollUntil(
            [&] {
                const size_t nBefore = m_sink.WaitReports(nWorkId, 0).size();
                m_manager.Query(nWorkId, 9);
                std::vector<Report> reports = m_sink.WaitReports(nWorkId, nBefore + 1);
                return !reports.empty() && reports.back().nRet == 300 && reports.back().nStatus == 4;
            },
            kWaitMs, 10);
    }

    CFakeClock m_clock;
    CRecordingSink m_sink;
    CCmdExecuteManager m_manager;
    std::string m_strOldCwd;
};

TEST_F(CmdExecuteManagerTest, TimeLimitEndsTheWorkWhenTheClockReachesIt)
{
    AddWork(1, "echo started; exec sleep 300", 3600);
    StartWork(1);
    Advance(3599);
    Advance(1);
    std::vector<Report> reports = m_sink.WaitReports(1, 1);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(324, reports[0].nRet);
    EXPECT_EQ(2u, reports[0].nStatus);
    EXPECT_EQ("the work is timeout\n", reports[0].strErr);
}

TEST_F(CmdExecuteManagerTest, FinishedResultIsRepeatedThenReportedLastAndForgotten)
{
    AddWork(2, "echo done", 60);
    StartWork(2);
    ASSERT_EQ(1u, m_sink.WaitReports(2, 1).size());  // at its end
    // One step: a pass the executor made at 299 would start the clean-up
    // period afresh there, and 300 would not be due yet.
    Advance(300);  // one resend interval after the end
    std::vector<Report> reports = m_sink.WaitReports(2, 2);
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ("done\n", reports[1].strOut);
    Advance(6900);  // past the keep time: one last report, then gone
    reports = m_sink.WaitReports(2, 3);
    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ(2u, reports[2].nStatus);
    EXPECT_TRUE(WaitForgotten(2));
    EXPECT_EQ(4u, m_sink.WaitReports(2, 0).size()) << "only the failed query followed";
}

TEST_F(CmdExecuteManagerTest, DeletedFinishedWorkIsForgottenAtOnceHoweverOftenItWasStarted)
{
    // A repeated set-action finds the work started and is answered as done;
    // neither start may keep the record (and its result) past the delete.
    for (uint32_t nStarts : {1u, 2u, 3u}) {
        const uint32_t nWorkId = 10 + nStarts;
        AddWork(nWorkId, "echo done", 60);
        for (uint32_t i = 0; i < nStarts; ++i) {
            m_manager.SetWorkAction(nWorkId, 1, CmdReplyRoute{7, 0, 0});
        }
        for (uint32_t i = 1; i <= nStarts; ++i) {
            ASSERT_EQ(0, m_sink.WaitStart(nWorkId, i)) << nStarts << " starts";
        }
        ASSERT_EQ(2u, m_sink.WaitReports(nWorkId, 1).front().nStatus);
        uint32_t nFlag = 0;
        ASSERT_EQ(0, m_manager.DeleteWork(nFlag, nWorkId));
        m_manager.Query(nWorkId, 9);
        const std::vector<Report> reports = m_sink.WaitReports(nWorkId, 2);
        ASSERT_EQ(2u, reports.size());
        EXPECT_EQ(300, reports.back().nRet) << nStarts << " starts: the deleted work still answers";
    }
}

TEST_F(CmdExecuteManagerTest, WorkNeverStartedIsForgottenAfterItsKeepTime)
{
    AddWork(3, "true", 60);
    Advance(299);
    m_manager.Query(3, 9);
    EXPECT_EQ(0u, m_sink.WaitReports(3, 1).front().nStatus);  // still created
    Advance(61);
    EXPECT_TRUE(WaitForgotten(3));
}

}  // namespace
