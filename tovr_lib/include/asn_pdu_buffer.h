#ifndef TOVR_LIB_ASN_PDU_BUFFER_H
#define TOVR_LIB_ASN_PDU_BUFFER_H

#include <asn-incl.h>

#include <cstddef>

namespace tovr_lib {

// Decodes one whole PDU of T (an AsnType with BDecPdu) from the bytes at
// pBuffer. nOutSize gets the number of bytes decoded (on failure, as far as
// decoding got). Bytes after the PDU are not an error. Returns 0 or -1.
template <class T, class SizeOut>
int ParseFromBuffer(T& elem, SizeOut& nOutSize, const void* pBuffer, size_t nSize)
{
    AsnBuf buf;
    // Read mode only reads; the runtime just lacks a const interface.
    buf.InstallData(static_cast<char*>(const_cast<void*>(pBuffer)), nSize);
    AsnLen nDecoded = 0;
    const int bOk = elem.BDecPdu(buf, nDecoded);
    // The runtime counts octets it tried to read past the end; never report
    // more than was there.
    nOutSize = static_cast<SizeOut>(nDecoded < nSize ? nDecoded : nSize);
    return (bOk && !buf.ReadError()) ? 0 : -1;
}

// Encodes elem as one PDU into the nSize bytes at pBuffer, written backwards
// so that the encoding ends at pBuffer + nSize:
//
//   pBuffer                     pOutBuffer            pBuffer + nSize
//   |<-------- unused --------->|<---- encoding ----->|
//
// nOutSize always gets the encoded length, so a caller whose buffer was too
// small (result -1, pOutBuffer unchanged) learns the size it needs.
template <class T, class PtrOut, class SizeOut>
int SerializeToBuffer(PtrOut*& pOutBuffer, SizeOut& nOutSize, void* pBuffer, size_t nSize, T& elem)
{
    AsnBuf buf;
    buf.Init(static_cast<char*>(pBuffer), nSize);
    buf.ResetInWriteRvsMode();
    AsnLen nEncoded = 0;
    const int bOk = elem.BEncPdu(buf, nEncoded);
    nOutSize = static_cast<SizeOut>(nEncoded);
    if (!bOk || buf.WriteError()) {
        return -1;
    }
    pOutBuffer = reinterpret_cast<PtrOut*>(buf.DataPtr());
    return 0;
}

}  // namespace tovr_lib

#endif  // TOVR_LIB_ASN_PDU_BUFFER_H
