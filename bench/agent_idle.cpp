// Idle cost of the running quv_work_agent: the real binary, connected to a
// loopback server that only answers heartbeats (one every 10 s), for a given
// time (four heartbeats by default). Prints the CPU seconds used and the peak
// resident set size, and per thread (in the order the agent made them, the
// main thread first) its CPU time and wake-ups per second (voluntary context
// switches), and the wake-ups of all threads together.
//
//   bench_agent_idle <path to quv_work_agent> [seconds]
#define OPENSSL_SUPPRESS_DEPRECATED
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_bench_support.h"
#include "asn_parse.h"
#include "quv_pkt.h"
#include "test_crypto.h"

namespace {

const int kHeartbeatSecond = 10;

// Encodes one heartbeat answer once; the server sends the same bytes for every heartbeat request.
std::string HeartbeatAnswer()
{
    RspWorkAgentHeartbeat rsp;
    QuvPacket packet;
    packet.version = 4;
    packet.append = 0;
    packet.body = new Quv;
    packet.body->choiceId = Quv::rspWorkAgentHeartbeatCid;
    // The body borrows the local rsp only while serializing and is reset to null afterwards, so
    // the packet no longer refers to rsp when both go out of scope.
    packet.body->rspWorkAgentHeartbeat = &rsp;
    std::vector<char> buf(256);
    char* pStart = nullptr;
    size_t nLen = 0;
    tovr_lib::SerializeToBuffer(pStart, nLen, buf.data(), buf.size(), packet);
    packet.body->rspWorkAgentHeartbeat = nullptr;
    // The result is copied out of buf, whose storage goes away on return; pStart and nLen give
    // where the serializer put the encoding in it.
    return std::string(pStart, nLen);
}

// Accepts connections and answers every heartbeat; ignores everything else.
void ServeHeartbeats(int fdListen, std::atomic<bool>& bRun, std::atomic<int>& nHeartbeats)
{
    const std::string strAnswer = HeartbeatAnswer();
    std::vector<int> conns;
    std::vector<std::string> buffers;
    while (bRun) {
        // Rebuilt each pass: entry 0 is the listener, and entry i above 0 is conns[i - 1], with
        // its pending bytes in buffers[i - 1].
        std::vector<pollfd> fds{{fdListen, POLLIN, 0}};
        for (int fd : conns) {
            fds.push_back({fd, POLLIN, 0});
        }
        // The 100 ms timeout bounds how long stopping takes; a timeout or error just rechecks
        // bRun.
        if (poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buf[65536];
            ssize_t n = read(conns[i - 1], buf, sizeof(buf));
            if (n <= 0) {
                continue;
            }
            // Bytes pile up per connection until they hold whole packets, since a packet may
            // arrive over several reads.
            std::string& pending = buffers[i - 1];
            pending.append(buf, static_cast<size_t>(n));
            for (;;) {
                // A positive result is taken as the length of one whole packet at the front of
                // pending; otherwise the loop waits for more bytes.
                int nLen = tovr_lib::asn_packet_complete(pending.data(), static_cast<unsigned int>(pending.size()));
                if (nLen <= 0) {
                    break;
                }
                QuvPacket packet;
                size_t nUsed = 0;
                // Only a parsed heartbeat request is counted and answered; any other packet is
                // dropped, and its bytes are erased all the same.
                if (tovr_lib::ParseFromBuffer(packet, nUsed, pending.data(), static_cast<size_t>(nLen)) == 0 &&
                    packet.body != nullptr && packet.body->choiceId == Quv::reqWorkAgentHeartbeatCid) {
                    ++nHeartbeats;
                    ssize_t w = send(conns[i - 1], strAnswer.data(), strAnswer.size(), MSG_NOSIGNAL);
                    (void)w;
                }
                pending.erase(0, static_cast<size_t>(nLen));
            }
        }
        // New connections join only after the pass, so the indices of fds built this pass still
        // match conns.
        if (fds[0].revents & POLLIN) {
            int fd = accept(fdListen, nullptr, nullptr);
            if (fd >= 0) {
                conns.push_back(fd);
                buffers.emplace_back();
            }
        }
    }
    for (int fd : conns) {
        close(fd);
    }
}

void WriteFile(const std::string& strPath, const std::string& strText)
{
    std::ofstream out(strPath, std::ios::trunc);
    out << strText;
}

// utime + stime in seconds of a process ("/proc/<pid>") or one of its
// threads ("/proc/<pid>/task/<tid>").
double CpuSecondsOf(const std::string& strProcDir)
{
    std::ifstream in(strProcDir + "/stat");
    std::string strStat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks, so fields are read from after the last ')'
    // and the blank that follows it, starting at field 3.
    std::istringstream fields(strStat.substr(strStat.rfind(')') + 2));
    std::string strField;
    unsigned long long nUser = 0;
    unsigned long long nSystem = 0;
    // utime and stime are fields 14 and 15, in clock ticks; 250 ticks at 100 per second give 2.5
    // s.
    for (int i = 3; i <= 15 && fields >> strField; ++i) {
        if (i == 14) {
            nUser = std::stoull(strField);
        } else if (i == 15) {
            nSystem = std::stoull(strField);
        }
    }
    return static_cast<double>(nUser + nSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(pid_t pid)
{
    return CpuSecondsOf("/proc/" + std::to_string(pid));
}

long VoluntarySwitches(const std::string& strProcDir)
{
    std::ifstream in(strProcDir + "/status");
    std::string strLine;
    while (std::getline(in, strLine)) {
        // Compared at the line's start, so nonvoluntary_ctxt_switches does not match; stol skips
        // the blanks after the colon.
        if (strLine.compare(0, 24, "voluntary_ctxt_switches:") == 0) {
            return std::stol(strLine.substr(24));
        }
    }
    // Returns 0 when the file or the line is not there, as for a thread that has ended.
    return 0;
}

// What each thread used: CPU seconds and voluntary context switches, which
// idle are its wake-ups.
struct ThreadUse {
    double fCpu = 0;
    long nSwitches = 0;
};

// By thread id, which is the order the agent made its threads in.
std::map<long, ThreadUse> ThreadsUse(pid_t pid)
{
    std::map<long, ThreadUse> threads;
    const std::string strTasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* pDir = opendir(strTasks.c_str());
    if (pDir == nullptr) {
        return threads;
    }
    while (dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') {
            continue;
        }
        const std::string strDir = strTasks + "/" + pEntry->d_name;
        ThreadUse& use = threads[atol(pEntry->d_name)];
        use.fCpu = CpuSecondsOf(strDir);
        use.nSwitches = VoluntarySwitches(strDir);
    }
    closedir(pDir);
    return threads;
}

// Peak resident set size in KiB.
long PeakRssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, 6, "VmHWM:") == 0) {
            // stol stops before the unit, which is kB; the -1 below means there is no VmHWM line.
            return std::stol(strLine.substr(6));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <path to quv_work_agent> [seconds]\n", argv[0]);
        return 2;
    }
    char szAgent[PATH_MAX];
    if (realpath(argv[1], szAgent) == nullptr) {
        perror(argv[1]);
        return 2;
    }
    const std::string strAgent = szAgent;
    // At least three heartbeats by default.
    const int nSeconds = argc > 2 ? atoi(argv[2]) : 4 * kHeartbeatSecond;

    int nPort = 0;
    const int fdListen = agent_bench::ListenLoopback(nPort);
    if (fdListen < 0) {
        return 1;
    }
    const std::string strRoot = agent_bench::MakeInstallTree("quv_bench");
    if (strRoot.empty()) {
        return 1;
    }
    std::atomic<bool> bRun(true);
    std::atomic<int> nHeartbeats(0);
    // Runs before the agent starts, so its first connection and heartbeat are answered.
    std::thread server(ServeHeartbeats, fdListen, std::ref(bRun), std::ref(nHeartbeats));

    // The key and config the agent reads: the loopback port, the tree's pid, log and cache paths,
    // and the 10 s heartbeat.
    WriteFile(strRoot + "/etc/publickey.pem", CTestRsaKeyPair().PublicKeyPem());
    WriteFile(strRoot + "/etc/config", "server_ip = 127.0.0.1\nserver_port = " + std::to_string(nPort) +
                                           "\npid_file = " + strRoot + "/log/agent.pid\nlog_file = " + strRoot +
                                           "/log/agent\nlog_level = INFO\nagent_id = 127.0.0.1\nheartbeat_second = " +
                                           std::to_string(kHeartbeatSecond) +
                                           "\n"
                                           "public_key_version = 1\ncache_dir = " +
                                           strRoot + "/cache/\nfile_trans_svr_bind_ip = 127.0.0.1\n");

    pid_t pid = fork();
    if (pid == 0) {
        // In the child, the working directory becomes bin so the relative ../etc/config resolves
        // into the tree. Exit 126 for a failed chdir and 127 for a failed exec tell the two apart.
        if (chdir((strRoot + "/bin").c_str()) != 0) {
            _exit(126);
        }
        execl(strAgent.c_str(), strAgent.c_str(), "../etc/config", "foreground", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Let start-up and the first exchanges settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Baselines are taken after the settling time; the CPU and per-thread figures below are
    // differences over nSeconds.
    const double fCpuStart = CpuSeconds(pid);
    const std::map<long, ThreadUse> threadsStart = ThreadsUse(pid);
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
    const double fCpu = CpuSeconds(pid) - fCpuStart;
    const std::map<long, ThreadUse> threadsEnd = ThreadsUse(pid);
    // A high-water mark, so it includes start-up and is not a difference.
    const long nPeakKiB = PeakRssKiB(pid);
    int nStatus = 0;
    // WNOHANG only reaps an agent that has already ended; a running one keeps going.
    if (waitpid(pid, &nStatus, WNOHANG) == pid) {
        fprintf(stderr, "the agent ended early (status %d); see %s/log/agent.log\n", nStatus, strRoot.c_str());
        return 1;
    }

    // Stops the agent and waits for it, then stops the server, whose loop sees bRun false within
    // one 100 ms poll.
    kill(pid, SIGINT);
    waitpid(pid, &nStatus, 0);
    bRun = false;
    server.join();
    close(fdListen);
    std::string strCmd = "rm -rf '" + strRoot + "'";
    if (system(strCmd.c_str()) != 0) {
        fprintf(stderr, "cannot remove %s\n", strRoot.c_str());
    }

    // The share of one core is CPU time over wall time: 0.2 s in 40 s is 0.5%.
    printf("idle %d s: cpu %.3f s (%.3f%% of one core), peak rss %.1f MiB, heartbeats answered %d\n", nSeconds, fCpu,
           100.0 * fCpu / nSeconds, nPeakKiB / 1024.0, nHeartbeats.load());
    int nThread = 0;
    long nAllSwitches = 0;
    for (const auto& entry : threadsEnd) {
        const auto itStart = threadsStart.find(entry.first);
        // A thread made after the first snapshot counts from zero; one gone before the second
        // snapshot is not printed.
        const ThreadUse start = itStart == threadsStart.end() ? ThreadUse() : itStart->second;
        ++nThread;
        // Each figure is the difference between the snapshots over nSeconds: 20 switches in 40 s
        // print 0.5 wake-ups/s.
        printf("  thread %d%s: cpu %.3f s (%.3f%%), %.1f wake-ups/s\n", nThread, nThread == 1 ? " (main)" : "",
               entry.second.fCpu - start.fCpu, 100.0 * (entry.second.fCpu - start.fCpu) / nSeconds,
               static_cast<double>(entry.second.nSwitches - start.nSwitches) / nSeconds);
        nAllSwitches += entry.second.nSwitches - start.nSwitches;
    }
    const double fWakeUps = static_cast<double>(nAllSwitches) / nSeconds;
    printf("all threads: %.2f wake-ups/s (target at most 2): %s\n", fWakeUps, fWakeUps <= 2.0 ? "met" : "NOT met");
    // The target is under 1% of a core and a peak under 16 × 1024 = 16384 KiB.
    printf("target: under 1%% of one core and under 16 MiB: %s\n",
           (100.0 * fCpu / nSeconds < 1.0 && nPeakKiB < 16 * 1024) ? "met" : "NOT met");
    return 0;
}
