/*
 * Checks tovr_lib's MD5 against fixed digests, both through the one-shot md5() call and by
 * streaming update calls into an MD5 object and reading hexdigest after finalize. Inputs test
 * block padding edges, splitting into pieces of any size, totals past 2^32 bits, and the rule that
 * a finalized digest no longer changes.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using tovr_lib::MD5;

// 1 MiB of varied bytes; its digest was computed independently.
std::vector<unsigned char> MakeMebibyte()
{
    // Byte i is i * 131 + (i >> 8) * 7 cut to 8 bits. For example, i = 1 gives 131, and i = 256
    // gives 33543, which is 7.
    std::vector<unsigned char> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + (i >> 8) * 7);
    return data;
}
const char kMebibyteDigest[] = "9e2e6386d579fd1b250372051281a154";

struct DigestCase {
    std::string input;
    const char* digest;
};

TEST(Md5Test, KnownDigests)
{
    // 55 bytes plus the 0x80 byte and the 8-byte length fill one 64-byte block exactly. At 56
    // bytes the length spills into a second block.
    const std::vector<DigestCase> cases = {
        // The test suite of RFC 1321.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the padding boundaries: the length field fits or spills into a new block.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    };
    for (const DigestCase& c : cases) {
        SCOPED_TRACE("input length " + std::to_string(c.input.size()));
        EXPECT_EQ(c.digest, tovr_lib::md5(c.input));

        MD5 streamed;
        streamed.update(c.input.data(), static_cast<MD5::size_type>(c.input.size()));
        EXPECT_EQ(c.digest, streamed.finalize().hexdigest());
    }
}

TEST(Md5Test, DigestDoesNotDependOnHowInputIsSplit)
{
    const std::vector<unsigned char> data = MakeMebibyte();

    MD5 whole;
    whole.update(data.data(), static_cast<MD5::size_type>(data.size()));
    EXPECT_EQ(kMebibyteDigest, whole.finalize().hexdigest());

    // Piece sizes that leave every possible remainder in the internal block buffer.
    for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(1000), size_t(4097)}) {
        SCOPED_TRACE("piece size " + std::to_string(piece));
        MD5 pieces;
        for (size_t offset = 0; offset < data.size(); offset += piece) {
            // The last piece may be short: 1048576 bytes in pieces of 1000 end with 576, and in
            // pieces of 4097 they end with 3841.
            const size_t length = std::min(piece, data.size() - offset);
            pieces.update(&data[offset], static_cast<MD5::size_type>(length));
        }
        EXPECT_EQ(kMebibyteDigest, pieces.finalize().hexdigest());
    }
}

// Past 512 MiB the bit count no longer fits its low word; a missed carry corrupts the
// digest of every large file the source side streams.
TEST(Md5Test, BitCountCarriesPastLowWord)
{
    const std::vector<unsigned char> data = MakeMebibyte();
    MD5 large;
    // 600 MiB is 5033164800 bits, more than 2^32 (4294967296), so the count must carry into its
    // high word.
    for (int i = 0; i < 600; ++i)
        large.update(data.data(), static_cast<MD5::size_type>(data.size()));
    EXPECT_EQ("8be6cfd7354dd49ea5648e48c7191414", large.finalize().hexdigest());
}

TEST(Md5Test, DigestIsFixedOnceFinalized)
{
    MD5 context;
    context.update("abc", 3);
    // Before finalize, hexdigest returns an empty string.
    EXPECT_EQ("", context.hexdigest()) << "no digest before finalize";

    context.finalize();
    const std::string digest = context.hexdigest();
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", digest);

    // Updating and finalizing again leaves the stored digest as it was.
    context.update("more", 4);
    context.finalize();
    EXPECT_EQ(digest, context.hexdigest());

    std::ostringstream out;
    // Streaming the object writes the same hex text that hexdigest returns.
    out << context;
    EXPECT_EQ(digest, out.str());
}

}  // namespace
