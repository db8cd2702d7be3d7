// Fuzz target: one input through the framing test and the packet decoder,
// and whatever decodes through printing, assignment and re-encoding.
// Links as a libFuzzer target too (clang++ -fsanitize=fuzzer,address).
#include "asn_parse.h"
#include "fuzz_target.h"
#include "quv_pkt.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tovr_lib::asn_packet_complete(data, static_cast<unsigned int>(size));

    QuvPacket packet;
    std::size_t used = 0;
    if (tovr_lib::ParseFromBuffer(packet, used, data, size) != 0)
        return 0;

    std::ostringstream text;
    packet.Print(text);
    QuvPacket copy;
    copy = packet;
    std::vector<char> buffer(size + 64);
    char* out = nullptr;
    std::size_t len = 0;
    tovr_lib::SerializeToBuffer(out, len, buffer.data(), buffer.size(), copy);
    return 0;
}
