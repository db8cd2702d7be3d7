#ifndef TOVR_LIB_ETHNET_H
#define TOVR_LIB_ETHNET_H

// Network interface information from the kernel: an interface's IPv4 address, its ethtool
// link settings and its traffic counters from /proc/net/dev.
//
// The address and link queries share one process-wide datagram socket, opened on first use
// and closed by EthnetInfoDestroy; a mutex guards it, since the agent's main thread and the
// file-transfer manager may look up addresses at the same time.

#include <cstdint>
#include <string>

namespace tovr_lib {

// Laid out as the kernel's struct ethtool_cmd (ETHTOOL_GSET).
struct EthtoolStat {
    uint32_t cmd;
    uint32_t supported;
    uint32_t advertising;
    uint16_t speed;
    uint8_t duplex;
    uint8_t port;
    uint8_t phy_address;
    uint8_t transceiver;
    uint8_t autoneg;
    uint8_t mdio_support;
    uint32_t maxtxpkt;
    uint32_t maxrxpkt;
    uint16_t speed_hi;
    uint8_t eth_tp_mdix;
    uint8_t reserved2;
    uint32_t lp_advertising;
    uint32_t reserved[2];
};

// The counters of one interface line of /proc/net/dev.
struct IfconfigStat {
    unsigned long long rx_packets;
    unsigned long long tx_packets;
    unsigned long long rx_bytes;
    unsigned long long tx_bytes;
    unsigned long rx_errors;
    unsigned long tx_errors;
    unsigned long rx_dropped;
    unsigned long tx_dropped;
    unsigned long rx_multicast;
    unsigned long rx_compressed;
    unsigned long tx_compressed;
    unsigned long collisions;
    unsigned long rx_length_errors;
    unsigned long rx_over_errors;
    unsigned long rx_crc_errors;
    unsigned long rx_frame_errors;
    unsigned long rx_fifo_errors;
    unsigned long rx_missed_errors;
    unsigned long tx_aborted_errors;
    unsigned long tx_carrier_errors;
    unsigned long tx_fifo_errors;
    unsigned long tx_heartbeat_errors;
    unsigned long tx_window_errors;
};

// Opens the shared socket if there is none: 0, or the errno of the failed creation.
int EthnetInfoInit();
// Closes the shared socket if there is one; the next lookup opens it again.
void EthnetInfoDestroy();

// -1 empty name; errno of the socket creation or of the interface listing; -3 no interface
// of that name (an interface without IPv4 address is not listed); 0 otherwise, with
// strIpAddress the dotted address, or unchanged when the address cannot be read.
int EthnetGetIpAddress(std::string& strIpAddress, const std::string& strEthName);

// -1 empty name or a name longer than an interface name can be; -2 no shared socket;
// otherwise the result of the SIOCETHTOOL request (0, or -1 with errno set).
int EthnetGetEthtoolStat(EthtoolStat& ethtoolStat, const std::string& strEthName);

// -1 empty name, unreadable file or read error; 1 no line for that interface; 0 found.
// Counters that the file's format does not carry keep the caller's values.
int EthnetGetIfconfigStat(IfconfigStat& ifconfigStat, const std::string& strEthName);

// Parsing steps of /proc/net/dev, offered for callers that read the file themselves.
// Format version from the second header line: 3 with "compressed", 2 with "bytes", else 1.
int procnetdev_version(const char* buf);
// Takes the interface name from a line (an alias such as eth0:1 keeps its ":1") and returns
// where its counters begin: after the name's colon, or where the name ends without one.
const char* get_name(std::string& name, const char* p);
// Scans the counters at `bp` in the order of that format version. 0.
int get_dev_fields(int version, const char* bp, IfconfigStat& ifconfigStat);

}  // namespace tovr_lib

#endif  // TOVR_LIB_ETHNET_H
