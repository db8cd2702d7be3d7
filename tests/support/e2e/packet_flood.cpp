/*
 * Sends one packet over and over on a thread of its own. The constructor's initializer list starts
 * that thread, so the flood begins as soon as the object exists. Wait and the destructor both join
 * the thread and return the atomic byte count.
 */
#include "packet_flood.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

CPacketFlood::CPacketFlood(int fd, const std::string& strPacket, uint64_t nMaxBytes, int nStallMs)
    : m_fd(fd), m_nWritten(0), m_thread([=] { Run(strPacket, nMaxBytes, nStallMs); })
{}

CPacketFlood::~CPacketFlood()
{
    Wait();
}

uint64_t CPacketFlood::Wait()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return m_nWritten.load();
}

void CPacketFlood::Run(const std::string& strPacket, uint64_t nMaxBytes, int nStallMs)
{
    // Whole packets back to back in one chunk, written round and round.
    std::string strChunk;
    while (strChunk.size() < 65536) {
        strChunk += strPacket;
    }
    size_t nOffset = 0;
    while (m_nWritten < nMaxBytes) {
        const ssize_t n = send(m_fd, strChunk.data() + nOffset, strChunk.size() - nOffset, MSG_NOSIGNAL);
        if (n > 0) {
            m_nWritten += static_cast<uint64_t>(n);
            // The offset wraps at the chunk size, so a partial send picks up mid-packet and the
            // stream stays a run of whole packets. For example, with a 65540-byte chunk, an offset
            // of 65530 and a 10-byte send, the offset becomes 0.
            nOffset = (nOffset + static_cast<size_t>(n)) % strChunk.size();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return;
        }
        pollfd pfd = {m_fd, POLLOUT, 0};
        // A poll that returns 0 means nothing was taken for nStallMs, so the other side is taken
        // to have stopped reading and the flood ends.
        if (poll(&pfd, 1, nStallMs) == 0) {
            return;
        }
    }
}
