/*
 * Converts IPv4 addresses between dotted text and the 32-bit number that inet_pton and inet_ntop
 * use, and reads the local or peer IPv4 address of a socket descriptor. The number keeps the byte
 * order of in_addr.s_addr, so it can go straight into a sockaddr_in. Results are 0, -1 for text
 * that is not dotted IPv4, or an errno value.
 */
#include "address_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace tovr_lib {

int IpStringToInt(uint32_t& nIp, const std::string& strIp)
{
    struct in_addr addr;
    // inet_pton returns 1 only for well-formed dotted IPv4; on 0 or -1 nIp is left as the caller
    // set it.
    if (inet_pton(AF_INET, strIp.c_str(), &addr) != 1) {
        return -1;
    }
    nIp = addr.s_addr;
    return 0;
}

uint32_t IpStringToInt(const std::string& strIp)
{
    // The inner call leaves nIp untouched on bad text, so bad text gives all bits set.
    uint32_t nIp = 0xFFFFFFFFu;
    IpStringToInt(nIp, strIp);
    return nIp;
}

int IpIntToString(std::string& strIp, uint32_t nIp)
{
    struct in_addr addr;
    addr.s_addr = nIp;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) {
        return errno;
    }
    strIp = text;
    return 0;
}

std::string IpIntToString(uint32_t nIp)
{
    std::string strIp;
    IpIntToString(strIp, nIp);
    return strIp;
}

int CheckIpValid(const std::string& strIp)
{
    uint32_t nIp;
    return IpStringToInt(nIp, strIp);
}

namespace {

using AddressQuery = int (*)(int, struct sockaddr*, socklen_t*);

int QueryAddress(AddressQuery query, std::string& strAddress, uint16_t& nPort, int fd)
{
    // The outputs are cleared first, so every failure below leaves an empty address and port 0.
    strAddress.clear();
    nPort = 0;
    struct sockaddr_in addr = {};
    socklen_t len = sizeof(addr);
    if (query(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        return errno;
    }
    if (addr.sin_family != AF_INET) {
        // Not an IPv4 socket: leave the outputs empty rather than misread it.
        return EAFNOSUPPORT;
    }
    char text[INET_ADDRSTRLEN];
    // If inet_ntop fails here, the address stays empty while the port is still set and 0 is
    // returned.
    if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) != nullptr) {
        strAddress = text;
    }
    nPort = ntohs(addr.sin_port);
    return 0;
}

}  // namespace

int GetPeerName(std::string& strAddress, uint16_t& nPort, int fd)
{
    return QueryAddress(getpeername, strAddress, nPort, fd);
}

int GetSockName(std::string& strAddress, uint16_t& nPort, int fd)
{
    return QueryAddress(getsockname, strAddress, nPort, fd);
}

}  // namespace tovr_lib
