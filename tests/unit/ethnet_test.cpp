// CTest label: threaded
#include "ethnet.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tovr_lib;

// The descriptors of this process that are sockets.
std::vector<int> SocketDescriptors()
{
    // Each link in /proc/self/fd whose target starts with "socket:" is a socket descriptor. The
    // "." and ".." entries fail readlink and are skipped, and an unreadable /proc gives an empty
    // list.
    std::vector<int> sockets;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return sockets;
    while (dirent* entry = readdir(fds)) {
        const std::string link_path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator, so the buffer is zeroed and readlink may use at most size-1
        // octets.
        char target[256] = {0};
        if (readlink(link_path.c_str(), target, sizeof(target) - 1) <= 0)
            continue;
        if (strncmp(target, "socket:", 7) == 0)
            sockets.push_back(atoi(entry->d_name));
    }
    closedir(fds);
    return sockets;
}

class EthnetTest : public ::testing::Test {
protected:
    // The shared socket is released after each test, so every test starts without one.
    void TearDown() override { EthnetInfoDestroy(); }
};

TEST_F(EthnetTest, LoopbackAddress)
{
    // A preset value shows the lookup overwrites the string instead of appending to it.
    std::string address = "previous";
    ASSERT_EQ(0, EthnetGetIpAddress(address, "lo"));
    EXPECT_EQ("127.0.0.1", address);

    // The socket can be released and the next lookup opens it again.
    EthnetInfoDestroy();
    address.clear();
    ASSERT_EQ(0, EthnetGetIpAddress(address, "lo"));
    EXPECT_EQ("127.0.0.1", address);
}

TEST_F(EthnetTest, UnknownAndEmptyNames)
{
    std::string address = "unchanged";
    // Unknown, prefix-sharing and overlong names all return -3 and leave the output untouched.
    EXPECT_EQ(-3, EthnetGetIpAddress(address, "no_such_if0"));
    EXPECT_EQ(-3, EthnetGetIpAddress(address, "lo0")) << "names must match exactly, not by prefix";
    EXPECT_EQ(-3, EthnetGetIpAddress(address, "l"));
    EXPECT_EQ(-3, EthnetGetIpAddress(address, std::string(40, 'x')));
    EXPECT_EQ("unchanged", address);

    EthnetInfoDestroy();
    // Counting sockets before and after shows that an empty name returns -1 without opening the
    // socket.
    const size_t sockets_before = SocketDescriptors().size();
    EXPECT_EQ(-1, EthnetGetIpAddress(address, ""));
    EXPECT_EQ(sockets_before, SocketDescriptors().size()) << "an empty name must not open the socket";
    EXPECT_EQ("unchanged", address);
}

// Commands that the agent forks must not inherit the query socket.
TEST_F(EthnetTest, QuerySocketIsCloseOnExec)
{
    std::string address;
    ASSERT_EQ(0, EthnetInfoInit());
    const std::vector<int> sockets = SocketDescriptors();
    ASSERT_FALSE(sockets.empty());
    // Every socket of the process is checked, not only the one just opened.
    for (int fd : sockets)
        EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    ASSERT_EQ(0, EthnetInfoInit()) << "a second init keeps the one socket";
    EXPECT_EQ(sockets.size(), SocketDescriptors().size());
}

TEST_F(EthnetTest, EthtoolRequestArguments)
{
    EthtoolStat stat;
    memset(&stat, 0, sizeof(stat));
    EXPECT_EQ(-1, EthnetGetEthtoolStat(stat, ""));
    // Sixteen characters leave no room for the terminator in a 16-octet Linux interface name.
    EXPECT_EQ(-1, EthnetGetEthtoolStat(stat, std::string(16, 'e'))) << "longer than an interface name";
    EthnetInfoDestroy();
    EXPECT_EQ(-2, EthnetGetEthtoolStat(stat, "lo")) << "no shared socket";
}

// The agent's main thread and the file-transfer manager may each look up and release the
// shared socket at the same time; neither may see the other's close.
TEST_F(EthnetTest, ConcurrentLookupsAndReleases)
{
    auto lookups = [](int* failures) {
        // Each thread does 300 lookups, each followed by a release, so lookups and closes
        // interleave. Each thread counts failures through its own pointer, so the counters are not
        // shared.
        for (int i = 0; i < 300; ++i) {
            std::string address;
            if (EthnetGetIpAddress(address, "lo") != 0 || address != "127.0.0.1")
                ++*failures;
            EthnetInfoDestroy();
        }
    };
    int failures_a = 0, failures_b = 0;
    std::thread a(lookups, &failures_a);
    std::thread b(lookups, &failures_b);
    a.join();
    b.join();
    EXPECT_EQ(0, failures_a);
    EXPECT_EQ(0, failures_b);
}

struct NameCase {
    const char* line;
    const char* name;
    const char* counters;  // text where the counters begin
};

TEST(ProcNetDevParseTest, InterfaceNames)
{
    const std::vector<NameCase> cases = {
        {"    lo: 100 2 0 0", "lo", " 100 2 0 0"},
        {"  eth0:1: 5 6", "eth0:1", " 5 6"},  // an alias keeps its number
        {"eth0:123 456", "eth0", "123 456"},  // counters glued to the colon are no alias
        {"  eth0:: 7", "eth0", ": 7"},        // no digits: not an alias
        {"  eth0", "eth0", ""},
        {"   ", "", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string("line: '") + c.line + "'");
        std::string name = "garbage";
        // get_name overwrites name and returns a pointer into the line where the counters start.
        const char* counters = get_name(name, c.line);
        EXPECT_EQ(c.name, name);
        ASSERT_NE(nullptr, counters);
        EXPECT_STREQ(c.counters, counters);
    }
}

TEST(ProcNetDevParseTest, FormatVersions)
{
    // The three header lines differ in whether bytes columns and the compressed and multicast
    // columns are present.
    EXPECT_EQ(3, procnetdev_version(" face |bytes    packets errs drop fifo frame compressed multicast|bytes"));
    EXPECT_EQ(2, procnetdev_version(" face |bytes    packets errs drop fifo frame|bytes    packets"));
    EXPECT_EQ(1, procnetdev_version(" face |packets errs drop fifo frame|packets errs"));
}

TEST(ProcNetDevParseTest, CountersByVersion)
{
    IfconfigStat stat;
    // Filling with 0xff makes any field left untouched read as all ones.
    memset(&stat, 0xff, sizeof(stat));
    // In format 3 the sixteen numbers map in column order, so rx_compressed is the seventh and
    // tx_bytes the ninth.
    get_dev_fields(3, " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", stat);
    EXPECT_EQ(1u, stat.rx_bytes);
    EXPECT_EQ(2u, stat.rx_packets);
    EXPECT_EQ(7u, stat.rx_compressed);
    EXPECT_EQ(8u, stat.rx_multicast);
    EXPECT_EQ(9u, stat.tx_bytes);
    EXPECT_EQ(10u, stat.tx_packets);
    EXPECT_EQ(14u, stat.collisions);
    EXPECT_EQ(16u, stat.tx_compressed);
    EXPECT_EQ(~0ul, stat.rx_crc_errors) << "a counter the format lacks keeps its value";

    memset(&stat, 0xff, sizeof(stat));
    // In format 2, rx_multicast is set to 0, while rx_compressed keeps its previous value.
    get_dev_fields(2, " 21 22 23 24 25 26 27 28 29 30 31 32 33", stat);
    EXPECT_EQ(21u, stat.rx_bytes);
    EXPECT_EQ(27u, stat.tx_bytes);
    EXPECT_EQ(33u, stat.tx_carrier_errors);
    EXPECT_EQ(0u, stat.rx_multicast);
    EXPECT_EQ(~0ul, stat.rx_compressed);

    memset(&stat, 0xff, sizeof(stat));
    // Format 1 has no byte counters, so the first number goes to rx_packets and the sixth to
    // tx_packets, and the missing byte and multicast counters are set to 0.
    get_dev_fields(1, " 41 42 43 44 45 46 47 48 49 50 51", stat);
    EXPECT_EQ(41u, stat.rx_packets);
    EXPECT_EQ(46u, stat.tx_packets);
    EXPECT_EQ(51u, stat.tx_carrier_errors);
    EXPECT_EQ(0u, stat.rx_bytes);
    EXPECT_EQ(0u, stat.tx_bytes);
    EXPECT_EQ(0u, stat.rx_multicast);

    // 64-bit byte counters beyond 32 bits survive.
    get_dev_fields(3, " 123456789012 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0", stat);
    EXPECT_EQ(123456789012ull, stat.rx_bytes);
}

TEST(ProcNetDevParseTest, ReadsTheLiveFile)
{
    IfconfigStat stat;
    memset(&stat, 0, sizeof(stat));
    // Each result code is checked: 0 for a listed interface, 1 for an absent one and -1 for an
    // empty name.
    EXPECT_EQ(0, EthnetGetIfconfigStat(stat, "lo"));
    EXPECT_EQ(1, EthnetGetIfconfigStat(stat, "no_such_if0"));
    EXPECT_EQ(-1, EthnetGetIfconfigStat(stat, ""));
}

}  // namespace
