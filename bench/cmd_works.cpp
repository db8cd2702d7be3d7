// Command works through the real agent over loopback, against starting the
// same command directly with posix_spawn, in the same run.
//
// A minimal work server on 127.0.0.1 starts quv_work_agent in a temporary
// install tree. For 1, 10, 50 and 200 works of "true" in flight (create and
// set-action sent together, the next pair when a result comes back) until
// 1000 have finished, it prints works per second against bare starts of
// "/bin/sh -c true" with the same number in flight, and the ratio (target at
// least 0.95). A bare start does the work the agent does for a command:
// posix_spawn into a process group of its own with standard output and error
// on pipes, reading both to their end, and the wait. At 1 in flight it
// compares the median latency from set-action to result with that of one
// bare start to exit (target at most 1.15x). The agent and the bare starts
// take turns, three rounds of each, while the agent keeps running, so a
// change in the machine's load falls on both sides; each figure is the
// median of its three rounds, each ratio the median of the rounds' ratios.
// Last, it sends bursts of 200 create+set-action pairs, each followed at once
// by a query, and prints the median time to the query's answer (target under
// 5 ms): the agent answers while it starts commands.
//
// Usage: bench_cmd_works [path of quv_work_agent]
// (default: ../work/agent/quv_work_agent next to this binary's directory).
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
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_bench_support.h"
#include "asn_parse.h"
#include "quv_pkt.h"

namespace {

using agent_bench::DefaultAgentPath;
using agent_bench::ListenLoopback;
using agent_bench::MakeInstallTree;
using agent_bench::WriteAll;

const int kWorks = 1000;
const int kLevels[] = {1, 10, 50, 200};
const int kRounds = 3;
const int kMaxInFlight = 200;
const int kFirstWorkId = 1;
const int kBurst = 200;
const int kBursts = 20;
// Queries name ids from here on, which no work has: each is answered at once.
const int kFirstProbeId = 10000000;
typedef std::chrono::steady_clock Clock;

// Encodes a version-4 packet whose append is the work id around the body,
// which the packet then owns.
std::string EncodePacket(int nWorkId, Quv* pBody)
{
    QuvPacket packet;
    packet.version = 4;
    packet.append = nWorkId;
    packet.body = pBody;
    std::vector<char> buf(4096);
    char* pStart = nullptr;
    size_t nLen = 0;
    if (tovr_lib::SerializeToBuffer(pStart, nLen, buf.data(), buf.size(), packet) != 0) {
        return std::string();
    }
    return std::string(pStart, nLen);
}

std::string EncodeCreate(int nWorkId)
{
    Quv* pBody = new Quv;
    pBody->choiceId = Quv::reqWorkCmdCreateCid;
    ReqWorkCmdCreate* pReq = new ReqWorkCmdCreate;
    pReq->workId = nWorkId;
    pReq->flag = 0x1;  // quiet: the bench measures work, not logging
    pReq->timeout = 30;
    pReq->bufSize = 1024;
    pReq->execUser.ReSet("", 0);
    pReq->cmd.ReSet("true", 4);
    pReq->routeDstAgentId = 0;
    pReq->routeSrcServerIp = 0;
    pReq->routeSrcServerId = 0;
    pBody->reqWorkCmdCreate = pReq;
    return EncodePacket(nWorkId, pBody);
}

std::string EncodeQuery(int nWorkId)
{
    Quv* pBody = new Quv;
    pBody->choiceId = Quv::reqWorkCmdQueryCid;
    ReqWorkCmdQuery* pReq = new ReqWorkCmdQuery;
    pReq->workId = nWorkId;
    pReq->routeDstAgentId = 0;
    pReq->routeSrcServerIp = 0;
    pReq->routeSrcServerId = 0;
    pBody->reqWorkCmdQuery = pReq;
    return EncodePacket(nWorkId, pBody);
}

std::string EncodeSetAction(int nWorkId)
{
    Quv* pBody = new Quv;
    pBody->choiceId = Quv::reqWorkCmdSetActionCid;
    ReqWorkCmdSetAction* pReq = new ReqWorkCmdSetAction;
    pReq->workId = nWorkId;
    pReq->action = 1;
    pReq->routeDstAgentId = 0;
    pReq->routeSrcServerIp = 0;
    pReq->routeSrcServerId = 0;
    pBody->reqWorkCmdSetAction = pReq;
    return EncodePacket(nWorkId, pBody);
}

// Results seen by the reader thread: work id -> arrival time.
class CResults {
public:
    void Add(int nWorkId, Clock::time_point when)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_mapDone.emplace(nWorkId, when).second) {
            m_vecOrder.push_back(nWorkId);
            m_cond.notify_all();
        }
    }
    // Waits for results past the nSeen first; their ids in arrival order.
    std::vector<int> WaitNew(size_t nSeen, int nTimeoutMs)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_cond.wait_for(guard, std::chrono::milliseconds(nTimeoutMs), [&] { return m_vecOrder.size() > nSeen; });
        return std::vector<int>(m_vecOrder.begin() + static_cast<long>(std::min(nSeen, m_vecOrder.size())),
                                m_vecOrder.end());
    }
    Clock::time_point When(int nWorkId)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_mapDone[nWorkId];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<int, Clock::time_point> m_mapDone;
    std::vector<int> m_vecOrder;
};

void ReadPackets(int fd, CResults& results, int& nFailed)
{
    std::vector<char> buf(1 << 20);
    unsigned int nHave = 0;
    for (;;) {
        if (nHave == buf.size()) {
            buf.resize(buf.size() * 2);
        }
        ssize_t n = read(fd, buf.data() + nHave, buf.size() - nHave);
        if (n <= 0) {
            return;
        }
        nHave += static_cast<unsigned int>(n);
        const Clock::time_point now = Clock::now();
        tovr_lib::AsnCutResult cut = tovr_lib::CutAsnPackets(
            buf.data(), nHave, tovr_lib::asn_packet_complete, [&](const char* p, unsigned int nLen) {
                QuvPacket packet;
                size_t nUsed = 0;
                if (tovr_lib::ParseFromBuffer(packet, nUsed, p, nLen) != 0 || packet.body == nullptr) {
                    return;
                }
                if (packet.body->choiceId == Quv::rspWorkCmdQueryCid &&
                    static_cast<int>(packet.body->rspWorkCmdQuery->workId) >= kFirstProbeId) {
                    results.Add(static_cast<int>(packet.body->rspWorkCmdQuery->workId), now);
                } else if (packet.body->choiceId == Quv::rspWorkCmdQueryCid &&
                           static_cast<int>(packet.body->rspWorkCmdQuery->status) == 2) {
                    if (static_cast<int>(packet.body->rspWorkCmdQuery->ret) != 0) {
                        ++nFailed;
                    }
                    results.Add(static_cast<int>(packet.body->rspWorkCmdQuery->workId), now);
                } else if (packet.body->choiceId == Quv::rspWorkCmdSetActionCid &&
                           static_cast<int>(packet.body->rspWorkCmdSetAction->ret) != 0) {
                    ++nFailed;
                }
            });
        if (cut.nLastAnswer < 0) {
            fprintf(stderr, "bad stream from the agent\n");
            return;
        }
        nHave = cut.nRemain;
    }
}

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t nIndex = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(nIndex, values.size() - 1)];
}

double SecondsSince(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

double Median(std::vector<double> values)
{
    return Percentile(std::move(values), 0.5);
}

struct RunStats {
    size_t nDone = 0;
    double dSeconds = 0;
    std::vector<double> latenciesMs;
};

// Keeps nInFlight works going until nWorks have finished.
RunStats RunThroughAgent(int fd, CResults& results, int nFirstId, int nWorks, int nInFlight)
{
    RunStats stats;
    std::map<int, Clock::time_point> mapSent;
    int nNext = nFirstId;
    size_t nSeen = results.WaitNew(0, 0).size();
    const size_t nSeenBefore = nSeen;
    const Clock::time_point begin = Clock::now();
    auto sendOne = [&] {
        std::string strBytes = EncodeCreate(nNext) + EncodeSetAction(nNext);
        mapSent[nNext] = Clock::now();
        if (!WriteAll(fd, strBytes)) {
            fprintf(stderr, "write to the agent failed\n");
            exit(1);
        }
        ++nNext;
    };
    while (nNext < nFirstId + nInFlight) {
        sendOne();
    }
    while (stats.nDone < static_cast<size_t>(nWorks)) {
        std::vector<int> done = results.WaitNew(nSeen, 10000);
        if (done.empty()) {
            fprintf(stderr, "no result for 10 s after %zu works\n", nSeen - nSeenBefore);
            break;
        }
        for (int nWorkId : done) {
            stats.latenciesMs.push_back(
                std::chrono::duration<double, std::milli>(results.When(nWorkId) - mapSent[nWorkId]).count());
            ++nSeen;
            ++stats.nDone;
            if (nNext < nFirstId + nWorks) {
                sendOne();
            }
        }
    }
    stats.dSeconds = SecondsSince(begin);
    return stats;
}

// One bare start of "/bin/sh -c true" doing what the agent does for a work:
// its own process group, standard output and error on pipes that the parent
// reads to their end, and the wait for the exit.
class CDirectChild {
public:
    bool Start()
    {
        int fdOut[2];
        int fdErr[2];
        if (pipe2(fdOut, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(fdErr, O_CLOEXEC) != 0) {
            close(fdOut[0]);
            close(fdOut[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fdOut[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fdErr[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("true"),
                              nullptr};
        const int nRet = posix_spawn(&m_pid, "/bin/sh", &actions, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        close(fdOut[1]);
        close(fdErr[1]);
        m_fds[0] = fdOut[0];
        m_fds[1] = fdErr[0];
        if (nRet != 0) {
            errno = nRet;
            perror("posix_spawn");
            Close(0);
            Close(1);
            return false;
        }
        return true;
    }
    int Fd(int i) const { return m_fds[i]; }
    // Reads what the pipe holds; true once it is at its end (and closed).
    bool Drain(int i)
    {
        char buf[4096];
        ssize_t n = read(m_fds[i], buf, sizeof(buf));
        if (n > 0 || (n < 0 && errno == EINTR)) {
            return false;
        }
        Close(i);
        return true;
    }
    bool OutputsClosed() const { return m_fds[0] < 0 && m_fds[1] < 0; }
    void Wait() { waitpid(m_pid, nullptr, 0); }

private:
    void Close(int i)
    {
        close(m_fds[i]);
        m_fds[i] = -1;
    }
    pid_t m_pid = 0;
    int m_fds[2] = {-1, -1};
};

// Bare starts, nInFlight at a time, until kWorks have ended: the direct rate.
double DirectRate(int nInFlight)
{
    const Clock::time_point begin = Clock::now();
    std::vector<CDirectChild> children;
    int nStarted = 0;
    while (nStarted < kWorks || !children.empty()) {
        while (nStarted < kWorks && children.size() < static_cast<size_t>(nInFlight)) {
            children.emplace_back();
            if (!children.back().Start()) {
                return 0;
            }
            ++nStarted;
        }
        std::vector<pollfd> fds;
        for (const CDirectChild& child : children) {
            for (int i = 0; i < 2; ++i) {
                if (child.Fd(i) >= 0) {
                    fds.push_back(pollfd{child.Fd(i), POLLIN, 0});
                }
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        for (size_t c = 0, f = 0; c < children.size(); ++c) {
            for (int i = 0; i < 2; ++i) {
                if (children[c].Fd(i) >= 0 && fds[f++].revents != 0) {
                    children[c].Drain(i);
                }
            }
        }
        for (size_t c = 0; c < children.size();) {
            if (children[c].OutputsClosed()) {
                children[c].Wait();
                children[c] = children.back();
                children.pop_back();
            } else {
                ++c;
            }
        }
    }
    return kWorks / SecondsSince(begin);
}

// Bare starts one at a time, in milliseconds from start to exit: starting
// the command the cheapest way, the floor under any work's latency.
std::vector<double> DirectLatenciesMs()
{
    std::vector<double> latencies;
    for (int i = 0; i < kWorks; ++i) {
        const Clock::time_point begin = Clock::now();
        CDirectChild child;
        if (!child.Start()) {
            break;
        }
        pollfd fds[2];
        while (!child.OutputsClosed()) {
            nfds_t nCount = 0;
            for (int j = 0; j < 2; ++j) {
                if (child.Fd(j) >= 0) {
                    fds[nCount++] = pollfd{child.Fd(j), POLLIN, 0};
                }
            }
            poll(fds, nCount, -1);
            for (nfds_t j = 0; j < nCount; ++j) {
                if (fds[j].revents != 0) {
                    child.Drain(fds[j].fd == child.Fd(0) ? 0 : 1);
                }
            }
        }
        child.Wait();
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    return latencies;
}

// One level of works in flight, kRounds rounds; in each the agent and the
// bare starts take turns, the side that goes first alternating.
struct LevelFigures {
    std::vector<double> agentRates;
    std::vector<double> directRates;
    std::vector<double> rateRatios;
    std::vector<double> agentP50Ms;
    std::vector<double> agentP99Ms;
    // At 1 in flight: one bare start to exit, and the agent's p50 over it.
    std::vector<double> directP50Ms;
    std::vector<double> latencyRatios;
};

LevelFigures CompareAtLevel(int fd, CResults& results, int& nFirstId, int nInFlight, bool& bAllDone)
{
    LevelFigures figures;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        const bool bDirectFirst = nRound % 2 == 1;
        double dDirectRate = 0;
        std::vector<double> directMs;
        auto runDirect = [&] {
            dDirectRate = DirectRate(nInFlight);
            if (nInFlight == 1) {
                directMs = DirectLatenciesMs();
            }
        };
        if (bDirectFirst) {
            runDirect();
        }
        const RunStats agent = RunThroughAgent(fd, results, nFirstId, kWorks, nInFlight);
        nFirstId += kWorks;
        if (!bDirectFirst) {
            runDirect();
        }
        bAllDone = bAllDone && agent.nDone == static_cast<size_t>(kWorks);
        const double dAgentRate = static_cast<double>(agent.nDone) / agent.dSeconds;
        const double dAgentP50 = Percentile(agent.latenciesMs, 0.5);
        figures.agentRates.push_back(dAgentRate);
        figures.directRates.push_back(dDirectRate);
        figures.rateRatios.push_back(dDirectRate > 0 ? dAgentRate / dDirectRate : 0.0);
        figures.agentP50Ms.push_back(dAgentP50);
        figures.agentP99Ms.push_back(Percentile(agent.latenciesMs, 0.99));
        if (nInFlight == 1) {
            const double dDirectP50 = Percentile(directMs, 0.5);
            figures.directP50Ms.push_back(dDirectP50);
            figures.latencyRatios.push_back(dDirectP50 > 0 ? dAgentP50 / dDirectP50 : 0.0);
        }
    }
    return figures;
}

// Bursts of kBurst create+set-action pairs, each followed at once by a query
// of an id no work has; the times from the query to its answer, in ms. Waits
// for every burst's results before the next.
std::vector<double> QueryLatenciesDuringBursts(int fd, CResults& results, int nFirstId)
{
    std::vector<double> latencies;
    int nNext = nFirstId;
    size_t nSeen = results.WaitNew(0, 0).size();
    for (int nBurst = 0; nBurst < kBursts; ++nBurst) {
        std::string strBytes;
        for (int i = 0; i < kBurst; ++i, ++nNext) {
            strBytes += EncodeCreate(nNext) + EncodeSetAction(nNext);
        }
        const int nProbeId = kFirstProbeId + nBurst;
        const Clock::time_point sent = Clock::now();
        if (!WriteAll(fd, strBytes) || !WriteAll(fd, EncodeQuery(nProbeId))) {
            fprintf(stderr, "write to the agent failed\n");
            exit(1);
        }
        size_t nWanted = nSeen + kBurst + 1;
        while (nSeen < nWanted) {
            std::vector<int> done = results.WaitNew(nSeen, 10000);
            if (done.empty()) {
                fprintf(stderr, "no answer for 10 s in burst %d\n", nBurst);
                return latencies;
            }
            nSeen += done.size();
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(results.When(nProbeId) - sent).count());
    }
    return latencies;
}

}  // namespace

int main(int argc, char** argv)
{
    // Made absolute: the agent is started from inside its install tree.
    const std::string strGiven = argc > 1 ? argv[1] : DefaultAgentPath();
    char szAgent[PATH_MAX];
    if (realpath(strGiven.c_str(), szAgent) == nullptr || access(szAgent, X_OK) != 0) {
        fprintf(stderr, "agent binary not found: %s\n", strGiven.c_str());
        return 1;
    }
    const std::string strAgent = szAgent;
    signal(SIGPIPE, SIG_IGN);

    int nPort = 0;
    const int fdListen = ListenLoopback(nPort);
    if (fdListen < 0) {
        return 1;
    }
    const std::string strRoot = MakeInstallTree("quv_bench_cmd");
    if (strRoot.empty()) {
        return 1;
    }
    {
        std::ofstream config(strRoot + "/etc/config");
        config << "server_ip = 127.0.0.1\nserver_port = " << nPort << "\n"
               << "pid_file = " << strRoot << "/log/agent.pid\nlog_file = " << strRoot << "/log/agent\n"
               << "log_level = WARNING\nagent_id = 10.0.0.1\nheartbeat_second = 5\n"
               << "server_heartbeat_respond_second = 600\npublic_key_version = 1\n"
               << "session_key_update_second = 3600\n"
               << "task_max_concurrent = " << 2 * kMaxInFlight << "\ncache_dir = " << strRoot << "/cache/\n"
               << "restart_shell = /bin/true\n";
    }

    pid_t nAgent = fork();
    if (nAgent == 0) {
        if (chdir((strRoot + "/bin").c_str()) != 0) {
            _exit(126);
        }
        int fd = open((strRoot + "/log/console.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        signal(SIGPIPE, SIG_DFL);
        execl(strAgent.c_str(), strAgent.c_str(), "../etc/config", "foreground", static_cast<char*>(nullptr));
        _exit(127);
    }
    struct pollfd waitAccept = {fdListen, POLLIN, 0};
    int fd = poll(&waitAccept, 1, 10000) == 1 ? accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd < 0) {
        fprintf(stderr, "the agent did not connect; see %s/log\n", strRoot.c_str());
        kill(nAgent, SIGKILL);
        waitpid(nAgent, nullptr, 0);
        return 1;
    }
    int nOne = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));

    CResults results;
    int nFailed = 0;
    std::thread reader(ReadPackets, fd, std::ref(results), std::ref(nFailed));

    int nFirstId = kFirstWorkId;
    std::vector<LevelFigures> levels;
    bool bAllDone = true;
    for (int nInFlight : kLevels) {
        levels.push_back(CompareAtLevel(fd, results, nFirstId, nInFlight, bAllDone));
    }
    const std::vector<double> queryMs = QueryLatenciesDuringBursts(fd, results, nFirstId);

    kill(nAgent, SIGINT);
    shutdown(fd, SHUT_RDWR);
    reader.join();
    close(fd);
    close(fdListen);
    int nStatus = 0;
    waitpid(nAgent, &nStatus, 0);

    printf("failures reported by the agent: %d\n", nFailed);
    printf("%d rounds at each level, agent and bare starts taking turns; medians of the rounds\n", kRounds);
    printf("%-10s %14s %14s %8s %18s\n", "in flight", "agent works/s", "spawn works/s", "ratio", "agent p50/p99 ms");
    for (size_t i = 0; i < levels.size(); ++i) {
        const LevelFigures& level = levels[i];
        printf("%-10d %14.0f %14.0f %8.2f %8.2f / %-8.2f\n", kLevels[i], Median(level.agentRates),
               Median(level.directRates), Median(level.rateRatios), Median(level.agentP50Ms), Median(level.agentP99Ms));
    }
    const LevelFigures& alone = levels[0];
    printf("1 in flight, p50 set-action to result %.3f ms, posix_spawn to exit %.3f ms: %.2fx (target at most 1.15)\n",
           Median(alone.agentP50Ms), Median(alone.directP50Ms), Median(alone.latencyRatios));
    printf("query during a burst of %d starts: p50 %.2f ms, p99 %.2f ms over %zu bursts (target p50 under 5 ms)\n",
           kBurst, Percentile(queryMs, 0.5), Percentile(queryMs, 0.99), queryMs.size());

    std::string strRemove = "rm -rf '" + strRoot + "'";
    if (system(strRemove.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", strRoot.c_str());
    }
    return bAllDone && queryMs.size() == static_cast<size_t>(kBursts) ? 0 : 1;
}
