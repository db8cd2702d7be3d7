#include "gather_encoding.h"

#include <cassert>
#include <cstdint>

std::unique_ptr<tovr_lib::CGatherPacket> GatherEncoding(const char* pWritten, size_t nWritten,
                                                        const QuvEncodeHoles& holes)
{
    std::unique_ptr<tovr_lib::CGatherPacket> pPacket(new tovr_lib::CGatherPacket);
    // Holes were noted back to front: the last one noted comes first.
    size_t nDone = 0;
    for (auto it = holes.rbegin(); it != holes.rend(); ++it) {
        assert(it->nBytesAfter <= nWritten - nDone);
        const size_t nCut = nWritten - it->nBytesAfter;
        pPacket->AppendCopy(pWritten + nDone, static_cast<uint32_t>(nCut - nDone));
        pPacket->AppendShared(it->pData, static_cast<uint32_t>(it->nLen));
        nDone = nCut;
    }
    pPacket->AppendCopy(pWritten + nDone, static_cast<uint32_t>(nWritten - nDone));
    return pPacket;
}
