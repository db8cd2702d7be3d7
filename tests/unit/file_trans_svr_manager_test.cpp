// The source manager on its own, with a recording reporter in place of the
// agent core: what the core's de-duplication normally hides (a second
// registration of a live work id) and a work that stays after a failed
// listener start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn_parse.h"
#include "file_only_reporter.h"
#include "file_trans_svr_manager.h"
#include "loopback.h"
#include "temp_dir.h"

namespace {

// Decodes every packet the manager sends to the work server.
class CDecodingReporter : public CFileOnlyReporter {
public:
    struct Reply {
        int nChoiceId;
        int nRet;
        uint32_t nWorkId;
    };

    void SendEncodedToServer(const char* pData, uint32_t nLen) override
    {
        QuvPacket packet;
        size_t nUsed = 0;
        ASSERT_EQ(0, tovr_lib::ParseFromBuffer(packet, nUsed, pData, nLen));
        Reply reply = {static_cast<int>(packet.body->choiceId), -1, 0};
        if (packet.body->choiceId == Quv::rspWorkFileSrcCreateCid) {
            reply.nRet = packet.body->rspWorkFileSrcCreate->ret;
            reply.nWorkId = static_cast<uint32_t>(static_cast<int>(packet.body->rspWorkFileSrcCreate->workId));
        } else if (packet.body->choiceId == Quv::rspWorkFileSrcDeleteCid) {
            reply.nRet = packet.body->rspWorkFileSrcDelete->ret;
            reply.nWorkId = static_cast<uint32_t>(static_cast<int>(packet.body->rspWorkFileSrcDelete->workId));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecReplies.push_back(reply);
        m_cond.notify_all();
    }

    bool WaitCount(size_t nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_vecReplies.size() >= nCount; });
    }
    Reply At(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecReplies.at(i);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Reply> m_vecReplies;
};

class FileTransSvrManagerTest : public quv_test::TempDirTest {
protected:
    void StartManager(const std::string& strBeginPort)
    {
        quv_test::WriteWholeFile(PathOf("config"), "file_trans_svr_bind_eth = 127.0.0.1\n"
                                                   "file_trans_svr_bind_ip = 127.0.0.1\n"
                                                   "file_trans_svr_begin_bind_port = " +
                                                       strBeginPort + "\n");
        manager_.SetCfgFile(PathOf("config"));
        manager_.SetWorkReporter(&reporter_);
        ASSERT_EQ(0, manager_.Start());
    }

    int Register(uint32_t nWorkId, const std::string& strPath, int nAppend)
    {
        ReqWorkFileSrcCreate req;
        req.workId = static_cast<int>(nWorkId);
        req.srcFile.ReSet(strPath.data(), strPath.size());
        return manager_.CreateTransSvr(req, "", nAppend);
    }

    CDecodingReporter reporter_;
    CFileTransSvrManager manager_;
};

TEST_F(FileTransSvrManagerTest, ALiveWorkIdIsRefused323)
{
    StartManager(std::to_string(loopback::UnusedPort()));
    quv_test::WriteWholeFile(PathOf("src"), "data");
    EXPECT_EQ(0, Register(1, PathOf("src"), 7));
    EXPECT_EQ(0, Register(1, PathOf("src"), 8));
    ASSERT_TRUE(reporter_.WaitCount(2));
    EXPECT_EQ(0, reporter_.At(0).nRet);
    EXPECT_EQ(323, reporter_.At(1).nRet);
    EXPECT_EQ(1u, reporter_.At(1).nWorkId);
}

TEST_F(FileTransSvrManagerTest, AWorkStaysAfterAFailedListenerStart)
{
    StartManager("1024");
    quv_test::WriteWholeFile(PathOf("src"), "data");
    EXPECT_EQ(0, Register(3, PathOf("src"), 1));
    ReqWorkFileSrcDelete del;
    del.workId = 3;
    EXPECT_EQ(0, manager_.DeleteTransSvr(del, 2));
    ASSERT_TRUE(reporter_.WaitCount(2));
    EXPECT_EQ(313, reporter_.At(0).nRet);
    EXPECT_EQ(Quv::rspWorkFileSrcDeleteCid, reporter_.At(1).nChoiceId);
    EXPECT_EQ(0, reporter_.At(1).nRet);
}

}  // namespace
