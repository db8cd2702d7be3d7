#ifndef TOVR_LIB_ADDRESS_UTIL_H
#define TOVR_LIB_ADDRESS_UTIL_H

#include <cstdint>
#include <string>

namespace tovr_lib {

// IPv4 numbers hold the address in network byte order, as the socket
// interface stores it: for a.b.c.d on little-endian hosts the value is
// a + b*2^8 + c*2^16 + d*2^24. Only four-part dotted decimal is accepted.

// 0, or -1 when strIp is not a dotted IPv4 address (nIp unchanged).
int IpStringToInt(uint32_t& nIp, const std::string& strIp);
// The number, or 0xFFFFFFFF (as 255.255.255.255 also gives) for bad text.
uint32_t IpStringToInt(const std::string& strIp);
// 0, or the errno of the failed conversion (strIp unchanged).
int IpIntToString(std::string& strIp, uint32_t nIp);
std::string IpIntToString(uint32_t nIp);
// 0 for a dotted IPv4 address, else -1.
int CheckIpValid(const std::string& strIp);

// Remote / local IPv4 address and port (host order) of a socket; 0 or errno.
int GetPeerName(std::string& strAddress, uint16_t& nPort, int fd);
int GetSockName(std::string& strAddress, uint16_t& nPort, int fd);

}  // namespace tovr_lib

#endif
