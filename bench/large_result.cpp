// A 16 MiB command result through the real agent over loopback, against a
// plain pipe read of the same bytes in the same run.
//
// A minimal work server on 127.0.0.1 starts quv_work_agent in a temporary
// install tree and runs "head -c 16777216 /dev/zero" as a work with a 16 MiB
// result buffer, several times, deleting each work once its report is in.
// Each run through the agent is paired with posix_spawn of the same command
// with its output read from a pipe into a buffer, the two taking turns at
// going first, while the agent keeps running. It prints the medians of the
// time from set-action to the last byte of the report read (the server reads
// it in place, as the plain read does) and of the plain read, and the median
// of the pairs' ratios (target at most 2x); and the agent's peak resident
// memory above its size before the first work, against the result size
// (target under 2x).
//
// Usage: bench_large_result [path of quv_work_agent]
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent_bench_support.h"
#include "asn_parse.h"
#include "quv_pkt.h"

namespace {

using agent_bench::DefaultAgentPath;
using agent_bench::ListenLoopback;
using agent_bench::MakeInstallTree;
using agent_bench::WriteAll;

const uint32_t kResultBytes = 16u << 20;
const int kRuns = 9;
const char* const kCommand = "head -c 16777216 /dev/zero";
typedef std::chrono::steady_clock Clock;

template <class Req>
std::string Encode(int nWorkId, Quv::ChoiceIdEnum choiceId, Req* pReq, Req* Quv::*pMember)
{
    QuvPacket packet;
    packet.version = 4;
    packet.append = nWorkId;
    packet.body = new Quv;
    packet.body->choiceId = choiceId;
    packet.body->*pMember = pReq;
    std::vector<char> buf(4096);
    char* pStart = nullptr;
    size_t nLen = 0;
    return tovr_lib::SerializeToBuffer(pStart, nLen, buf.data(), buf.size(), packet) == 0 ? std::string(pStart, nLen)
                                                                                          : std::string();
}

std::string CreateAndStart(int nWorkId)
{
    ReqWorkCmdCreate* pCreate = new ReqWorkCmdCreate;
    pCreate->workId = nWorkId;
    pCreate->flag = 0x1;
    pCreate->timeout = 60;
    pCreate->bufSize = static_cast<int>(kResultBytes);
    pCreate->execUser.ReSet("", 0);
    pCreate->cmd.ReSet(kCommand);
    pCreate->routeDstAgentId = 0;
    pCreate->routeSrcServerIp = 0;
    pCreate->routeSrcServerId = 0;
    ReqWorkCmdSetAction* pStart = new ReqWorkCmdSetAction;
    pStart->workId = nWorkId;
    pStart->action = 1;
    pStart->routeDstAgentId = 0;
    pStart->routeSrcServerIp = 0;
    pStart->routeSrcServerId = 0;
    return Encode(nWorkId, Quv::reqWorkCmdCreateCid, pCreate, &Quv::reqWorkCmdCreate) +
           Encode(nWorkId, Quv::reqWorkCmdSetActionCid, pStart, &Quv::reqWorkCmdSetAction);
}

// The server forgets each result once it has it, as a work server does.
std::string Delete(int nWorkId)
{
    ReqWorkCmdDelete* pDelete = new ReqWorkCmdDelete;
    pDelete->workId = nWorkId;
    pDelete->routeDstAgentId = 0;
    pDelete->routeSrcServerIp = 0;
    pDelete->routeSrcServerId = 0;
    return Encode(nWorkId, Quv::reqWorkCmdDeleteCid, pDelete, &Quv::reqWorkCmdDelete);
}

// Bytes received from the agent, read straight into a buffer that grows to
// the length a packet's header announces, as a work server reading a large
// report would (the plain pipe read also fills its buffer in place).
struct Received {
    std::vector<char> bytes;
    size_t nHave = 0;
};

// Reads packets until the finished report of the work has come; its stdOut
// size, or -1 when the stream ended or broke. whenComplete gets the time its
// last byte was read: decoding it is the server's own work.
long WaitReport(int fd, int nWorkId, Received& in, Clock::time_point& whenComplete)
{
    Clock::time_point readAt = Clock::now();
    for (;;) {
        for (;;) {
            const unsigned int nHave = static_cast<unsigned int>(in.nHave);
            int nLen = tovr_lib::asn_packet_complete(in.bytes.data(), nHave);
            if (nLen < 0) {
                return -1;
            }
            if (nLen == 0) {
                const uint64_t nAnnounced =
                    tovr_lib::AsnAnnouncedPacketLength(reinterpret_cast<const unsigned char*>(in.bytes.data()), nHave);
                in.bytes.resize(std::max<size_t>({in.bytes.size(), nAnnounced, 1 << 16}));
                break;
            }
            QuvPacket packet;
            size_t nUsed = 0;
            const bool bOk = tovr_lib::ParseFromBuffer(packet, nUsed, in.bytes.data(), static_cast<size_t>(nLen)) == 0;
            memmove(in.bytes.data(), in.bytes.data() + nLen, in.nHave - static_cast<size_t>(nLen));
            in.nHave -= static_cast<size_t>(nLen);
            if (bOk && packet.body != nullptr && packet.body->choiceId == Quv::rspWorkCmdQueryCid &&
                static_cast<int>(packet.body->rspWorkCmdQuery->workId) == nWorkId &&
                static_cast<int>(packet.body->rspWorkCmdQuery->status) == 2) {
                whenComplete = readAt;
                return static_cast<long>(packet.body->rspWorkCmdQuery->stdOut.octetLen);
            }
        }
        if (in.nHave == in.bytes.size()) {
            in.bytes.resize(in.bytes.size() * 2);
        }
        ssize_t n = read(fd, in.bytes.data() + in.nHave, in.bytes.size() - in.nHave);
        if (n <= 0) {
            return -1;
        }
        in.nHave += static_cast<size_t>(n);
        readAt = Clock::now();
    }
}

// The same command through posix_spawn, its output read from a pipe into a
// buffer of the result's size; seconds.
double PlainPipeSeconds()
{
    int fds[2];
    if (pipe(fds) != 0) {
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(kCommand), nullptr};
    const Clock::time_point begin = Clock::now();
    std::vector<char> result(kResultBytes);
    pid_t pid = 0;
    posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    close(fds[1]);
    size_t nHave = 0;
    ssize_t n;
    while (nHave < result.size() && (n = read(fds[0], result.data() + nHave, result.size() - nHave)) > 0) {
        nHave += static_cast<size_t>(n);
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

long StatusKiB(pid_t pid, const char* pszField)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    const size_t nLen = strlen(pszField);
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, nLen, pszField) == 0) {
            return std::stol(strLine.substr(nLen));
        }
    }
    return -1;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string strGiven = argc > 1 ? argv[1] : DefaultAgentPath();
    char szAgent[PATH_MAX];
    if (realpath(strGiven.c_str(), szAgent) == nullptr) {
        fprintf(stderr, "agent binary not found: %s\n", strGiven.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    int nPort = 0;
    const int fdListen = ListenLoopback(nPort);
    if (fdListen < 0) {
        return 1;
    }
    const std::string strRoot = MakeInstallTree("quv_bench_large");
    if (strRoot.empty()) {
        return 1;
    }
    {
        std::ofstream config(strRoot + "/etc/config");
        config << "server_ip = 127.0.0.1\nserver_port = " << nPort << "\npid_file = " << strRoot
               << "/log/agent.pid\nlog_file = " << strRoot << "/log/agent\nlog_level = WARNING\n"
               << "agent_id = 10.0.0.1\nheartbeat_second = 5\nserver_heartbeat_respond_second = 600\n"
               << "public_key_version = 1\ncache_dir = " << strRoot << "/cache/\nrestart_shell = /bin/true\n";
    }
    pid_t nAgent = fork();
    if (nAgent == 0) {
        if (chdir((strRoot + "/bin").c_str()) != 0) {
            _exit(126);
        }
        signal(SIGPIPE, SIG_DFL);
        execl(szAgent, szAgent, "../etc/config", "foreground", static_cast<char*>(nullptr));
        _exit(127);
    }
    pollfd waitAccept = {fdListen, POLLIN, 0};
    int fd = poll(&waitAccept, 1, 10000) == 1 ? accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd < 0) {
        fprintf(stderr, "the agent did not connect\n");
        kill(nAgent, SIGKILL);
        return 1;
    }
    int nOne = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
    usleep(300000);  // let start-up settle before the baseline
    const long nBaseKiB = StatusKiB(nAgent, "VmRSS:");

    std::vector<double> agentSeconds;
    std::vector<double> plainSeconds;
    std::vector<double> ratios;
    bool bOk = true;
    for (int i = 0; i < kRuns && bOk; ++i) {
        const bool bPlainFirst = i % 2 == 1;
        double dPlain = bPlainFirst ? PlainPipeSeconds() : 0;
        Received in;  // fresh, as the plain read's buffer is
        const Clock::time_point begin = Clock::now();
        Clock::time_point received;
        bOk = WriteAll(fd, CreateAndStart(100 + i)) && WaitReport(fd, 100 + i, in, received) == kResultBytes;
        const double dAgent = std::chrono::duration<double>(received - begin).count();
        bOk = bOk && WriteAll(fd, Delete(100 + i));
        if (!bPlainFirst) {
            dPlain = PlainPipeSeconds();
        }
        agentSeconds.push_back(dAgent);
        plainSeconds.push_back(dPlain);
        ratios.push_back(dPlain > 0 ? dAgent / dPlain : 0.0);
    }
    const long nPeakKiB = StatusKiB(nAgent, "VmHWM:");
    const long nAfterKiB = StatusKiB(nAgent, "VmRSS:");
    kill(nAgent, SIGINT);
    close(fd);
    close(fdListen);
    waitpid(nAgent, nullptr, 0);

    const double dGrowthMiB = (nPeakKiB - nBaseKiB) / 1024.0;
    printf(
        "16 MiB result, %d runs taking turns: agent %.1f ms, plain pipe read %.1f ms (medians); median ratio %.2fx "
        "(target at most 2)\n",
        kRuns, Median(agentSeconds) * 1000, Median(plainSeconds) * 1000, Median(ratios));
    printf(
        "agent rss: %.1f MiB before, peak %.1f MiB, %.1f MiB after; peak growth %.1f MiB = %.2fx the result "
        "(target under 2)\n",
        nBaseKiB / 1024.0, nPeakKiB / 1024.0, nAfterKiB / 1024.0, dGrowthMiB, dGrowthMiB / 16.0);
    std::string strRemove = "rm -rf '" + strRoot + "'";
    if (system(strRemove.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", strRoot.c_str());
    }
    return bOk ? 0 : 1;
}
