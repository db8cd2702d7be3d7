// OCTET STRING member of the message classes: the runtime's AsnOcts with its
// octets public, freed with the form of delete that allocated them, and a
// decoder that checks every declared length against the data before it
// allocates. A constructed value gathers its segments straight into the
// member's own storage, so no decode shares a workspace with another.
//
// A value may instead be a view of octets that lie elsewhere (SetView, or a
// decode with DecodeAsView): a block of many MiB is then sent or checked
// where it lies, without an allocation and a copy of its own.
#ifndef QUV_ASN_OCTS_H_
#define QUV_ASN_OCTS_H_

#include <vector>

#include "quv_asn_codec.h"

// Octets that an encoding counted but did not write, for the caller to send
// from where they lie. Encodings are written backwards: the octets belong
// just before the last nBytesAfter bytes written when the hole was noted.
struct QuvEncodeHole {
    std::size_t nBytesAfter;
    const char* pData;
    std::size_t nLen;
};
typedef std::vector<QuvEncodeHole> QuvEncodeHoles;

class QuvOcts : public AsnOcts {
public:
    using AsnOcts::octetLen;
    using AsnOcts::octs;

    QuvOcts() {}
    QuvOcts(const char* data, std::size_t len) { Assign(data, len); }
    // A copy owns its octets, also when o is a view.
    QuvOcts(const QuvOcts& o) : AsnOcts() { Assign(o.octs, o.octetLen); }
    ~QuvOcts() override;

    QuvOcts& operator=(const QuvOcts& o)
    {
        if (this != &o)
            Assign(o.octs, o.octetLen);
        return *this;
    }
    QuvOcts& operator=(const char* text);

    // Every setter frees the old octets first; the stored value always has a
    // zero octet after its last one, which is not part of the value.
    void Set(const char* data, std::size_t len) { Assign(data, len); }
    void Set(const char* text) { *this = text; }
    void ReSet(const char* data, std::size_t len) { Assign(data, len); }
    void ReSet(const char* text) { *this = text; }
    void Clear();

    // Refers to len octets at data without copying them: the caller keeps
    // them alive and unchanged while the view lasts, and no zero octet
    // follows them. Any setter, Clear or a decode ends the view.
    void SetView(const char* data, std::size_t len);
    bool IsView() const { return m_bView; }
    // While set, decoding a primitive value makes it a view of the decoded
    // buffer's octets (valid while that buffer is); a constructed value,
    // whose segments must be joined, is still copied.
    void DecodeAsView(bool bAsView) { m_bDecodeAsView = bAsView; }

    AsnType* Clone() const override;

    // While pHoles is set, an encoding leaves this member's octets out and
    // notes their place in pHoles instead; lengths count them as written.
    void LeaveOutOfEncoding(QuvEncodeHoles* pHoles) { m_pHoles = pHoles; }

    AsnLen BEncContent(AsnBuf& b)
    {
        if (octetLen == 0)  // an empty value may have no storage at all
            return 0;
        if (m_pHoles != nullptr)
            m_pHoles->push_back(QuvEncodeHole{b.DataLen(), octs, octetLen});
        else
            b.PutSegRvs(octs, octetLen);
        return octetLen;
    }
    void BDecContent(AsnBuf& b, AsnTag tagId, AsnLen elmtLen, AsnLen& bytesDecoded, ENV_TYPE env);

    AsnLen BEnc(AsnBuf& b) override;
    void BDec(AsnBuf& b, AsnLen& bytesDecoded, ENV_TYPE env) override;
    int BEncPdu(AsnBuf& b, AsnLen& bytesEncoded) { return quv_asn::EncodePdu(*this, b, bytesEncoded); }
    int BDecPdu(AsnBuf& b, AsnLen& bytesDecoded) { return quv_asn::DecodePdu(*this, b, bytesDecoded); }
    void Print(std::ostream& os) const override;

private:
    void Assign(const char* data, std::size_t len);
    // Appends the segments of a constructed value; `capacity` is the size of
    // the storage behind octs while it is being gathered.
    void GatherSegments(AsnBuf& b, AsnLen elmtLen, AsnLen& bytesDecoded, ENV_TYPE env, std::size_t& capacity,
                        int depth);
    void AppendSegment(const char* data, std::size_t len, std::size_t& capacity);

    QuvEncodeHoles* m_pHoles = nullptr;  // not copied: one encoding's setting
    bool m_bView = false;                // octs is not ours to free
    bool m_bDecodeAsView = false;        // not copied: one decoder's setting
};

#endif  // QUV_ASN_OCTS_H_
