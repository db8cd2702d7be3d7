// The addresses of the file listener's keys: file_trans_svr_bind_eth, the
// addresses reported to the work server, and file_trans_svr_bind_ip, the
// address the listener binds. Each entry is a network interface (its IPv4
// address) or a dotted IPv4 address.
//
// Stateless; the interface lookups share the library's guarded socket.
#ifndef QUV_BIND_ADDRESS_H
#define QUV_BIND_ADDRESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "config_key.h"

// The address of an interface of that name, else the entry itself when it is
// a dotted address, else empty.
std::string AddressOfEntry(const std::string& strEntry);

// The dotted addresses of a value of file_trans_svr_bind_eth as numbers, in
// the order of the value ("a|b").
std::vector<uint32_t> BindEthAddresses(const std::string& strAddresses);
// The inverse: the dotted addresses joined by "|".
std::string BindEthText(const std::vector<uint32_t>& vecIp);

// The checks of the two keys' declarations. file_trans_svr_bind_eth: entries
// separated by "|", each trimmed; those that yield no address are skipped;
// the value used is the addresses joined by "|" (empty, told, when none).
// file_trans_svr_bind_ip: an interface gives its address as the value used;
// anything else is used as written, told unless it is a dotted address.
std::string CheckBindEth(tovr_lib::ConfigReading& reading);
std::string CheckBindIp(tovr_lib::ConfigReading& reading);

#endif
