// A peer that floods: writes one packet again and again from a thread of
// its own and reads nothing, until a byte cap or until the socket has taken
// nothing for a while (the other side stopped reading). For tests and
// benchmarks of how the agent bounds what a peer can make it hold.
//
// Thread ownership: the flood thread writes the socket; the owner only
// waits for it. The socket stays the caller's.
#ifndef QUV_E2E_PACKET_FLOOD_H
#define QUV_E2E_PACKET_FLOOD_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class CPacketFlood {
public:
    // Writes strPacket on the non-blocking socket fd until nMaxBytes are
    // written or nothing was taken for nStallMs.
    CPacketFlood(int fd, const std::string& strPacket, uint64_t nMaxBytes, int nStallMs);
    ~CPacketFlood();
    CPacketFlood(const CPacketFlood&) = delete;
    CPacketFlood& operator=(const CPacketFlood&) = delete;

    // Waits for the end; the bytes written.
    uint64_t Wait();

private:
    void Run(const std::string& strPacket, uint64_t nMaxBytes, int nStallMs);

    int m_fd;
    std::atomic<uint64_t> m_nWritten;
    std::thread m_thread;
};

#endif
