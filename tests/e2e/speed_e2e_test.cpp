// quv_speed end to end: the real binary against a bandwidth-test server on
// 127.0.0.1 (the scripted work server plus a thread that answers each
// ReqTestSpeedGet the way the case asks). Sizes are a few kilobytes and
// time-outs short, so every run ends within seconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asn_parse.h"
#include "poll_until.h"
#include "scripted_work_server.h"

namespace {

const char* const kUsage =
    "USAGE: ./quv_speed [server_ip] [server_port] [file_size(MB)] [packet_size(MB)] [packet_retry_time] "
    "[packet_timeout(ms)]";
// Only catches hangs: every run here needs a few seconds at most on a quiet
// machine.
const int kRunBoundMs = test_support::kMachineWorkDeadlineMs;

struct SpeedRun {
    bool bExited = false;
    int nStatus = -1;
    std::string strOut;
    std::string strErr;
};

// Reads both pipes to their end, or until the deadline; false on time-out.
bool ReadBoth(int fdOut, int fdErr, std::string& strOut, std::string& strErr,
              std::chrono::steady_clock::time_point deadline)
{
    pollfd pfds[2] = {{fdOut, POLLIN, 0}, {fdErr, POLLIN, 0}};
    std::string* targets[2] = {&strOut, &strErr};
    char buf[4096];
    while (pfds[0].fd >= 0 || pfds[1].fd >= 0) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0) {
            return false;
        }
        if (poll(pfds, 2, static_cast<int>(nLeft)) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (pfds[i].fd >= 0 && pfds[i].revents != 0) {
                const ssize_t n = read(pfds[i].fd, buf, sizeof(buf));
                if (n <= 0) {
                    pfds[i].fd = -1;
                } else {
                    targets[i]->append(buf, static_cast<size_t>(n));
                }
            }
        }
    }
    return true;
}

// Runs quv_speed with the arguments, capturing standard output and error;
// kills it when it outlives the bound.
SpeedRun RunSpeed(const std::vector<std::string>& vecArgs)
{
    SpeedRun run;
    int fds[2];
    int errFds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return run;
    }
    if (pipe2(errFds, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUV_SPEED_BINARY));
    for (const std::string& strArg : vecArgs) {
        argv.push_back(const_cast<char*>(strArg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(errFds[1], STDERR_FILENO);
        execv(QUV_SPEED_BINARY, argv.data());
        _exit(127);
    }
    close(fds[1]);
    close(errFds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunBoundMs);
    if (!ReadBoth(fds[0], errFds[0], run.strOut, run.strErr, deadline)) {
        kill(pid, SIGKILL);
    }
    close(fds[0]);
    close(errFds[0]);
    int nWait = 0;
    waitpid(pid, &nWait, 0);
    if (WIFEXITED(nWait)) {
        run.bExited = true;
        run.nStatus = WEXITSTATUS(nWait);
    }
    return run;
}

// How the test server answers a request.
// Twice answers every request two times, so a stale answer to the previous
// packet always stands in front of the next packet's answer.
// FirstOnly answers the first packet alone.
enum class AnswerMode { Echo, Twice, WrongTaskId, OtherMessage, Silent, FirstOnly };

std::string EncodeAnswer(int32_t nTaskId)
{
    RspTestSpeedGet answer;
    answer.taskId = nTaskId;
    answer.retSize = 0;
    QuvPacket packet;
    packet.version = 4;
    packet.append = 0;
    packet.body = new Quv;
    packet.body->choiceId = Quv::rspTestSpeedGetCid;
    packet.body->rspTestSpeedGet = &answer;
    std::vector<char> buf(1 << 16);
    char* pStart = nullptr;
    size_t nLen = 0;
    const int nRet = tovr_lib::SerializeToBuffer(pStart, nLen, buf.data(), buf.size(), packet);
    packet.body->rspTestSpeedGet = nullptr;
    return nRet == 0 ? std::string(pStart, nLen) : std::string();
}

// The bandwidth-test server: records every request and answers as told.
class CSpeedTestServer {
public:
    explicit CSpeedTestServer(AnswerMode mode) : m_mode(mode), m_bRun(true), m_thread([this] { Answer(); }) {}
    ~CSpeedTestServer()
    {
        m_bRun = false;
        m_thread.join();
    }
    uint16_t Port() const { return m_server.Port(); }

    // Task id and size of every request received, in order.
    std::vector<std::pair<int32_t, int32_t>> Requests()
    {
        std::vector<std::pair<int32_t, int32_t>> vecOut;
        for (const ReceivedPacket& received : m_server.Packets()) {
            QuvPacket packet;
            size_t nUsed = 0;
            if (received.nChoiceId == Quv::reqTestSpeedGetCid &&
                tovr_lib::ParseFromBuffer(packet, nUsed, received.strBytes.data(), received.strBytes.size()) == 0) {
                vecOut.emplace_back(packet.body->reqTestSpeedGet->taskId.value,
                                    packet.body->reqTestSpeedGet->getSize.value);
            }
        }
        return vecOut;
    }

private:
    void Answer()
    {
        size_t nFrom = 0;
        while (m_bRun) {
            ReceivedPacket received;
            size_t nIndex = 0;
            if (!m_server.WaitForPacket(Quv::reqTestSpeedGetCid, 50, &received, nFrom, &nIndex)) {
                continue;
            }
            nFrom = nIndex + 1;
            QuvPacket packet;
            size_t nUsed = 0;
            ASSERT_EQ(0, tovr_lib::ParseFromBuffer(packet, nUsed, received.strBytes.data(), received.strBytes.size()));
            const int32_t nTaskId = packet.body->reqTestSpeedGet->taskId.value;
            if (m_mode == AnswerMode::Echo || (m_mode == AnswerMode::FirstOnly && nTaskId == 0)) {
                m_server.SendRaw(EncodeAnswer(nTaskId));
            } else if (m_mode == AnswerMode::Twice) {
                m_server.SendRaw(EncodeAnswer(nTaskId) + EncodeAnswer(nTaskId));
            } else if (m_mode == AnswerMode::WrongTaskId) {
                m_server.SendRaw(EncodeAnswer(nTaskId + 1000));
            } else if (m_mode == AnswerMode::OtherMessage) {
                RspWorkAgentHeartbeat other;
                m_server.Send(other, 0);
            }
        }
    }

    CScriptedWorkServer m_server;
    const AnswerMode m_mode;
    std::atomic<bool> m_bRun;
    std::thread m_thread;
};

bool EndsWithRate(const std::string& strOut, const std::string& strRate)
{
    const std::string strTail = "succeed rate: " + strRate + "\n";
    return strOut.size() >= strTail.size() &&
           strOut.compare(strOut.size() - strTail.size(), strTail.size(), strTail) == 0;
}

TEST(SpeedE2E, AnyOptionPrintsUsageAndSucceeds)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-v"}, {"-x"}, {"127.0.0.1", "2000", "1", "1", "-1"},  // a negative number reads as an option
    };
    for (const auto& args : cases) {
        SpeedRun run = RunSpeed(args);
        EXPECT_TRUE(run.bExited);
        EXPECT_EQ(0, run.nStatus) << args.back();
        EXPECT_EQ(std::string(kUsage) + "\n", run.strOut) << args.back();
    }
}

TEST(SpeedE2E, BadArgumentsAreRefusedWithTheirMessage)
{
    struct Case {
        std::vector<std::string> args;
        const char* pMessage;
    };
    const std::vector<Case> cases = {
        {{"127.0.0.1", "2000", "1", "1", "1", "1", "extra"}, kUsage},
        {{"256.1.1.1"}, "the server_ip param is error"},
        {{"localhost"}, "the server_ip param is error"},
        {{"127.0.0.1", "1023"}, "the server_port param is error"},
        {{"127.0.0.1", "65536"}, "the server_port param is error"},
        {{"127.0.0.1", "port"}, "the server_port param is error"},
        {{"127.0.0.1", "2000", "0"}, "the file_size param is error"},
        {{"127.0.0.1", "2000", "2048", "1"}, "the file_size param is error"},
        {{"127.0.0.1", "2000", "10", "5.01"}, "the packet_size[0~5MB] param is error"},
        {{"127.0.0.1", "2000", "1", "2"}, "the packet_size[0~5MB] param is error"},
        {{"127.0.0.1", "2000", "1", "0"}, "the packet_size[0~5MB] param is error"},
    };
    for (const Case& c : cases) {
        SpeedRun run = RunSpeed(c.args);
        EXPECT_TRUE(run.bExited);
        EXPECT_EQ(255, run.nStatus) << c.pMessage;
        EXPECT_NE(std::string::npos, run.strOut.find(std::string("):") + c.pMessage + "\n")) << run.strOut;
        EXPECT_EQ(0u, run.strOut.find("Error")) << run.strOut;
    }
}

// A run in which no packet came back measured nothing: it ends with this
// status and the reason on standard error.
const int kNothingMeasured = 2;

std::string NothingMeasured(uint16_t nPort, const char* pszReason)
{
    return "quv_speed: no packet came back from 127.0.0.1:" + std::to_string(nPort) + ": " + pszReason + "\n";
}

TEST(SpeedE2E, BoundaryValuesAreAccepted)
{
    // No attempts: the run needs no server, ends at once and measures nothing.
    const std::vector<std::vector<std::string>> cases = {
        {"127.0.0.1", "1024", "5", "5", "0", "0"},
        {"127.0.0.1", "65535", "0.01", "0.01", "0", "0"},
    };
    for (const auto& args : cases) {
        SpeedRun run = RunSpeed(args);
        EXPECT_TRUE(run.bExited);
        EXPECT_EQ(kNothingMeasured, run.nStatus) << args[1];
        EXPECT_TRUE(EndsWithRate(run.strOut, "0.00%")) << run.strOut;
        EXPECT_EQ(
            NothingMeasured(static_cast<uint16_t>(std::stoi(args[1])), "no request was sent (packet_retry_time 0)"),
            run.strErr);
    }
}

TEST(SpeedE2E, FullRunCountsEveryAnsweredPacket)
{
    CSpeedTestServer server(AnswerMode::Echo);
    // 0.0105 MB in packets of 0.004 MB: two whole packets, the rest is not asked for.
    SpeedRun run = RunSpeed({"127.0.0.1", std::to_string(server.Port()), "0.0105", "0.004", "3", "5000"});
    ASSERT_TRUE(run.bExited);
    EXPECT_EQ(0, run.nStatus);
    EXPECT_EQ("", run.strErr);
    EXPECT_NE(std::string::npos, run.strOut.find("\rserver_ip: 127.0.0.1       | file_size:  0.01MB | "
                                                 "packet_size:  0.00MB | bandwidth: "))
        << run.strOut;
    EXPECT_TRUE(EndsWithRate(run.strOut, "100.00%")) << run.strOut;
    const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 4194}, {1, 4194}};
    EXPECT_EQ(expected, server.Requests());
}

TEST(SpeedE2E, LateAnswerToAnEarlierPacketDoesNotCostTheAttempt)
{
    CSpeedTestServer server(AnswerMode::Twice);
    SpeedRun run = RunSpeed({"127.0.0.1", std::to_string(server.Port()), "0.003", "0.001", "3", "5000"});
    ASSERT_TRUE(run.bExited);
    EXPECT_EQ(0, run.nStatus);
    EXPECT_TRUE(EndsWithRate(run.strOut, "100.00%")) << run.strOut;
    // Each packet fetched once: the duplicate of packet n is dropped while n+1 is awaited.
    const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 1048}, {1, 1048}, {2, 1048}};
    EXPECT_EQ(expected, server.Requests());
}

TEST(SpeedE2E, UnansweredPacketsAreRetriedAndCountAsFailed)
{
    struct Case {
        AnswerMode mode;
        const char* pName;
    };
    const std::vector<Case> cases = {
        {AnswerMode::Silent, "silent"},
        {AnswerMode::WrongTaskId, "wrong task id"},
        {AnswerMode::OtherMessage, "other message"},
    };
    for (const Case& c : cases) {
        CSpeedTestServer server(c.mode);
        SpeedRun run = RunSpeed({"127.0.0.1", std::to_string(server.Port()), "0.002", "0.001", "2", "200"});
        ASSERT_TRUE(run.bExited) << c.pName;
        EXPECT_EQ(kNothingMeasured, run.nStatus) << c.pName;
        EXPECT_EQ(NothingMeasured(server.Port(), "the server sent no matching answer"), run.strErr) << c.pName;
        EXPECT_TRUE(EndsWithRate(run.strOut, "0.00%")) << c.pName << ": " << run.strOut;
        const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 1048}, {0, 1048}, {1, 1048}, {1, 1048}};
        EXPECT_EQ(expected, server.Requests()) << c.pName;
    }
}

TEST(SpeedE2E, StatusLineDuringTheFirstPacketShowsFullRate)
{
    // The third attempt starts about 1.2 s in, past the one-second mark,
    // while no packet is done yet.
    CSpeedTestServer server(AnswerMode::Silent);
    SpeedRun run = RunSpeed({"127.0.0.1", std::to_string(server.Port()), "0.001", "0.001", "3", "600"});
    ASSERT_TRUE(run.bExited);
    EXPECT_EQ(kNothingMeasured, run.nStatus);
    EXPECT_NE(std::string::npos, run.strOut.find("succeed rate: 100.00%\r")) << run.strOut;
    EXPECT_TRUE(EndsWithRate(run.strOut, "0.00%")) << run.strOut;
}

TEST(SpeedE2E, ClosedPortMeasuresNothingAndSaysWhy)
{
    const uint16_t nPort = loopback::UnusedPort();
    SpeedRun run = RunSpeed({"127.0.0.1", std::to_string(nPort), "0.002", "0.001", "2", "100"});
    ASSERT_TRUE(run.bExited);
    EXPECT_EQ(kNothingMeasured, run.nStatus);
    EXPECT_TRUE(EndsWithRate(run.strOut, "0.00%")) << run.strOut;
    EXPECT_EQ(NothingMeasured(nPort, "the server could not be reached"), run.strErr);
}

TEST(SpeedE2E, OnePacketBackIsAMeasurement)
{
    CSpeedTestServer server(AnswerMode::FirstOnly);
    // The first answer comes within the packet time-out however slow the
    // machine; the second packet, never answered, costs that time.
    SpeedRun run = RunSpeed({"127.0.0.1", std::to_string(server.Port()), "0.002", "0.001", "1", "10000"});
    ASSERT_TRUE(run.bExited);
    EXPECT_EQ(0, run.nStatus);
    EXPECT_EQ("", run.strErr);
    EXPECT_TRUE(EndsWithRate(run.strOut, "50.00%")) << run.strOut;
}

}  // namespace
