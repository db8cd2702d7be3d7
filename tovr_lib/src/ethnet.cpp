/*
 * Queries Linux network interfaces in two ways: a single UDP socket shared under a mutex carries
 * ioctl requests for an interface's IPv4 address and its ethtool settings, and traffic counters
 * come from parsing /proc/net/dev. EthnetInfoInit opens the socket and EthnetInfoDestroy closes
 * it. The address lookup opens the socket on demand, but the ethtool query needs it open already
 * and returns -2 otherwise. The /proc parser takes the file's format from its second header line
 * and reads the counter columns of that format.
 */
#include "ethnet.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

namespace tovr_lib {

// The caller's struct is passed to the kernel as the ethtool request, so its size must equal the
// kernel's.
static_assert(sizeof(EthtoolStat) == sizeof(struct ethtool_cmd), "EthtoolStat must match struct ethtool_cmd");

namespace {

const size_t kInterfaceListBytes = 163840;  // room for 4096 entries
const int kProcLineBytes = 512;

std::mutex g_ethnetLock;   // guards g_nEthnetSocket
int g_nEthnetSocket = -1;  // the shared query socket, -1 when closed

// Caller holds g_ethnetLock.
int OpenQuerySocketLocked()
{
    // An open socket is reused, so repeated calls keep one descriptor.
    if (g_nEthnetSocket >= 0)
        return 0;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The errno of socket is returned as a positive code that callers pass on.
    if (fd < 0)
        return errno;
    g_nEthnetSocket = fd;
    return 0;
}

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

int EthnetInfoInit()
{
    std::lock_guard<std::mutex> guard(g_ethnetLock);
    return OpenQuerySocketLocked();
}

void EthnetInfoDestroy()
{
    std::lock_guard<std::mutex> guard(g_ethnetLock);
    if (g_nEthnetSocket < 0)
        return;
    close(g_nEthnetSocket);
    g_nEthnetSocket = -1;
}

int EthnetGetIpAddress(std::string& strIpAddress, const std::string& strEthName)
{
    if (strEthName.empty())
        return -1;

    std::lock_guard<std::mutex> guard(g_ethnetLock);
    const int init_ret = OpenQuerySocketLocked();
    if (init_ret != 0)
        return init_ret;

    // SIOCGIFCONF writes at most this many bytes and sets ifc_len to the bytes it actually filled.
    std::vector<char> list(kInterfaceListBytes);
    struct ifconf config;
    memset(&config, 0, sizeof(config));
    config.ifc_len = static_cast<int>(list.size());
    config.ifc_buf = list.data();
    if (ioctl(g_nEthnetSocket, SIOCGIFCONF, &config) < 0)
        return errno;

    // The entry count is the filled bytes divided by the entry size; with 40-byte entries, an
    // ifc_len of 120 gives 3.
    const int count = config.ifc_len / static_cast<int>(sizeof(struct ifreq));
    const struct ifreq* entries = reinterpret_cast<const struct ifreq*>(list.data());
    // Scanning runs backwards, so if a name is listed twice, the last entry wins.
    for (int i = count - 1; i >= 0; --i) {
        // ifr_name has no terminating zero when the name fills IFNAMSIZ, hence strnlen.
        const std::string name(entries[i].ifr_name, strnlen(entries[i].ifr_name, IFNAMSIZ));
        if (name != strEthName)
            continue;

        struct ifreq request = entries[i];
        // The copy keeps the list intact while the ioctl overwrites ifr_addr; on failure 0 is
        // still returned and strIpAddress keeps its old value.
        if (ioctl(g_nEthnetSocket, SIOCGIFADDR, &request) < 0)
            return 0;  // address unreadable
        const struct sockaddr_in* address = reinterpret_cast<const struct sockaddr_in*>(&request.ifr_addr);
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr)
            strIpAddress = text;
        return 0;
    }
    // -3 means the name was not among the listed interfaces.
    return -3;
}

int EthnetGetEthtoolStat(EthtoolStat& ethtoolStat, const std::string& strEthName)
{
    // A longer name can name no interface and would not fit the request.
    if (strEthName.empty() || strEthName.size() >= IFNAMSIZ)
        return -1;

    std::lock_guard<std::mutex> guard(g_ethnetLock);
    // This query does not open the socket itself, so EthnetInfoInit must have run first.
    if (g_nEthnetSocket < 0)
        return -2;

    struct ifreq request;
    memset(&request, 0, sizeof(request));
    // The length check leaves at least one zero byte from the memset, so ifr_name stays
    // terminated.
    memcpy(request.ifr_name, strEthName.data(), strEthName.size());
    ethtoolStat.cmd = ETHTOOL_GSET;
    request.ifr_data = reinterpret_cast<char*>(&ethtoolStat);
    // The ioctl result is returned as is: 0 on success, -1 with errno set on failure; the kernel
    // fills ethtoolStat in place.
    return ioctl(g_nEthnetSocket, SIOCETHTOOL, &request);
}

int procnetdev_version(const char* buf)
{
    if (strstr(buf, "compressed") != nullptr)
        return 3;
    if (strstr(buf, "bytes") != nullptr)
        return 2;
    return 1;
}

// Reads the interface name of one /proc/net/dev line and returns where its counters begin: "
// eth0:123 456" gives "eth0" and points at "123", and "eth0:1: 5" gives "eth0:1" and points at "
// 5".
const char* get_name(std::string& name, const char* p)
{
    name.clear();
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) {
        if (*p == ':') {
            // "eth0:1: ..." is the alias eth0:1; "eth0: ..." and "eth0:123 ..." are eth0.
            const char* digits_end = p + 1;
            while (isdigit(static_cast<unsigned char>(*digits_end)))
                ++digits_end;
            if (digits_end > p + 1 && *digits_end == ':') {
                name.append(p, static_cast<size_t>(digits_end - p));
                return digits_end + 1;
            }
            // Only the colon is skipped, so a counter joined to it is read next.
            return p + 1;
        }
        name += *p++;
    }
    return p;
}

// sscanf fills fields in order; fields it cannot parse keep their old values, and 0 is returned
// whatever it read.
int get_dev_fields(int version, const char* bp, IfconfigStat& s)
{
    switch (version) {
    case 3:
        sscanf(bp, "%llu %llu %lu %lu %lu %lu %lu %lu %llu %llu %lu %lu %lu %lu %lu %lu", &s.rx_bytes, &s.rx_packets,
               &s.rx_errors, &s.rx_dropped, &s.rx_fifo_errors, &s.rx_frame_errors, &s.rx_compressed, &s.rx_multicast,
               &s.tx_bytes, &s.tx_packets, &s.tx_errors, &s.tx_dropped, &s.tx_fifo_errors, &s.collisions,
               &s.tx_carrier_errors, &s.tx_compressed);
        break;
    case 2:
        sscanf(bp, "%llu %llu %lu %lu %lu %lu %llu %llu %lu %lu %lu %lu %lu", &s.rx_bytes, &s.rx_packets, &s.rx_errors,
               &s.rx_dropped, &s.rx_fifo_errors, &s.rx_frame_errors, &s.tx_bytes, &s.tx_packets, &s.tx_errors,
               &s.tx_dropped, &s.tx_fifo_errors, &s.collisions, &s.tx_carrier_errors);
        // Format 2 has no multicast column, so that field is zeroed instead of being left stale.
        s.rx_multicast = 0;
        break;
    default:
        sscanf(bp, "%llu %lu %lu %lu %lu %llu %lu %lu %lu %lu %lu", &s.rx_packets, &s.rx_errors, &s.rx_dropped,
               &s.rx_fifo_errors, &s.rx_frame_errors, &s.tx_packets, &s.tx_errors, &s.tx_dropped, &s.tx_fifo_errors,
               &s.collisions, &s.tx_carrier_errors);
        // Format 1 has no byte columns, so byte and multicast counts are zeroed.
        s.rx_bytes = 0;
        s.tx_bytes = 0;
        s.rx_multicast = 0;
        break;
    }
    return 0;
}

int EthnetGetIfconfigStat(IfconfigStat& ifconfigStat, const std::string& strEthName)
{
    if (strEthName.empty())
        return -1;
    // The "e" mode opens with close-on-exec, and FileCloser closes the file on every return path.
    std::unique_ptr<FILE, FileCloser> file(fopen("/proc/net/dev", "re"));
    if (!file)
        return -1;

    char line[kProcLineBytes];
    // The first two lines are headers; the second names the columns that decide the version.
    if (fgets(line, sizeof(line), file.get()) == nullptr)
        return -1;
    if (fgets(line, sizeof(line), file.get()) == nullptr)
        return -1;
    const int version = procnetdev_version(line);

    while (fgets(line, sizeof(line), file.get()) != nullptr) {
        std::string name;
        const char* counters = get_name(name, line);
        // The first line whose name matches ends the search.
        if (name == strEthName)
            return get_dev_fields(version, counters, ifconfigStat);
    }
    // 1 means the name was not found; -1 means a read error ended the loop.
    return ferror(file.get()) ? -1 : 1;
}

}  // namespace tovr_lib
