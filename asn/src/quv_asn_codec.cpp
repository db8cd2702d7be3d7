/*
 * Keeps two kinds of per-thread state: the print indentation level and the memory budget of the
 * decode in progress. DecodePdu sizes the budget from the octets left through a DecodeBudgetScope,
 * sets a jump target and runs BDec. ChargeDecode subtracts each allocation and, when one does not
 * fit, jumps back through AbortDecode, so DecodePdu returns 0. Outside a decode the budget is
 * kUnlimited and charges do nothing.
 */
#include "quv_asn_codec.h"

#include <csetjmp>
#include <new>

namespace quv_asn {
namespace {

thread_local unsigned short t_indent = 0;

// Bytes the decode in progress on this thread may still allocate; unlimited
// outside a decode.
constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
thread_local std::size_t t_decodeBudget = kUnlimited;

// Sets the budget of one decode and restores the previous one on every way out.
class DecodeBudgetScope {
public:
    explicit DecodeBudgetScope(std::size_t octets) : m_saved(t_decodeBudget)
    {
        // The test keeps octets × 4 + floor from wrapping: 1000 octets give 4000 + 1,048,576
        // bytes, and a size whose product would overflow gets no limit.
        t_decodeBudget = octets > (kUnlimited - kDecodeBytesFloor) / kDecodeBytesPerOctet
                             ? kUnlimited
                             : octets * kDecodeBytesPerOctet + kDecodeBytesFloor;
    }
    ~DecodeBudgetScope() { t_decodeBudget = m_saved; }
    DecodeBudgetScope(const DecodeBudgetScope&) = delete;
    DecodeBudgetScope& operator=(const DecodeBudgetScope&) = delete;

private:
    std::size_t m_saved;
};

}  // namespace

void MarkEncodeFailed(AsnBuf& b)
{
    b.*detail::BufferAccess::kWriteError = true;
}

void AbortDecode(ENV_TYPE env, int code, const char* text)
{
    if (text != nullptr)
        Asn1Error << text << std::endl;
    longjmp(env, code);
}

void DecodeSecondEocOctet(AsnBuf& b, AsnLen& bytesDecoded)
{
    if (b.GetByte() != 0 || b.ReadError())
        Asn1Warning << "Warning - second octet of EOC not zero" << std::endl;
    ++bytesDecoded;
}

void ChargeDecode(ENV_TYPE env, std::size_t bytes)
{
    if (t_decodeBudget == kUnlimited)
        return;
    if (bytes > t_decodeBudget)
        AbortDecode(env, -8, "BDecPdu: ERROR - decoding needs more memory than the size of the data allows");
    t_decodeBudget -= bytes;
}

int EncodePdu(AsnType& value, AsnBuf& b, AsnLen& bytesEncoded)
{
    bytesEncoded = value.BEnc(b);
    // Failure shows only in the buffer's write error, which MarkEncodeFailed also sets.
    return !b.WriteError();
}

int DecodePdu(AsnType& value, AsnBuf& b, AsnLen& bytesDecoded)
{
    bytesDecoded = 0;
    DecodeBudgetScope budget(BytesLeft(b));
    jmp_buf env;
    // Nonzero only when AbortDecode jumps back here; its code is dropped, any abort returns 0, and
    // the budget scope is still restored on return.
    if (setjmp(env) != 0)
        return 0;
    try {
        value.BDec(b, bytesDecoded, env);
    } catch (const std::bad_alloc&) {
        Asn1Error << "BDecPdu: ERROR - out of memory" << std::endl;
        return 0;
    }
    return !b.ReadError();
}

void IndentMore()
{
    t_indent = static_cast<unsigned short>(t_indent + kIndentStep);
}

void IndentLess()
{
    t_indent = static_cast<unsigned short>(t_indent - kIndentStep);
}

void WriteIndent(std::ostream& os)
{
    static const char kBlanks[] = "                                                                ";
    constexpr unsigned kChunk = sizeof(kBlanks) - 1;
    for (unsigned left = t_indent; left > 0;) {
        const unsigned n = left < kChunk ? left : kChunk;
        os.write(kBlanks, n);
        left -= n;
    }
}

}  // namespace quv_asn
