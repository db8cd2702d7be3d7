#include "source_emitter.h"

#include <cstdio>

namespace asngen {
namespace {

std::string Hex(unsigned long v, int digits)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*lX", digits, v);
    return text;
}

std::string TagIdLiteral(int number)
{
    return Hex(ContextTagId(number), 8) + "u";
}

// A member that is itself a constructed type is held by pointer.
bool HeldByPointer(const Member& m)
{
    return m.slot.kind == SlotKind::Sequence || m.slot.kind == SlotKind::Choice;
}

}  // namespace

void SourceEmitter::Emit(std::ostream& os)
{
    os << GeneratedByLine(m_model, m_source) << ". Do not edit: change the module and rebuild.\n"
       << "#include \"" << m_header << "\"\n";
    for (const Class& c : m_model.classes) {
        os << "\n// ---- " << c.name << "\n\n";
        switch (c.kind) {
        case ClassKind::Sequence:
            EmitSequence(os, c);
            break;
        case ClassKind::List:
            EmitList(os, c);
            break;
        case ClassKind::Choice:
            EmitChoice(os, c);
            break;
        }
    }
}

std::string SourceEmitter::RejectsTag(const Slot& slot, const std::string& tag) const
{
    switch (slot.kind) {
    case SlotKind::Integer:
        return tag + " != quv_asn::kIntegerTag";
    case SlotKind::OctetString:
        return tag + " != quv_asn::kOctetStringTag && " + tag + " != quv_asn::kConsOctetStringTag";
    case SlotKind::List:
    case SlotKind::Sequence:
        return tag + " != quv_asn::kSequenceTag";
    case SlotKind::Choice:
        return "!" + slot.className + "::IsAlternativeTag(" + tag + ")";
    }
    return "true";
}

void SourceEmitter::EmitEncodeSlot(std::ostream& os, const std::string& indent, const Slot& slot,
                                   const std::string& value, bool viaPointer, const std::string& total)
{
    const std::string call = value + (viaPointer ? "->" : ".") + "BEncContent(b)";
    switch (slot.kind) {
    case SlotKind::Integer:
        os << indent << "l = " << call << ";\n"
           << indent << "b.PutByteRvs(static_cast<unsigned char>(l));\n"
           << indent << "b.PutByteRvs(0x02);\n"
           << indent << total << " += l + 2;\n";
        break;
    case SlotKind::OctetString:
        os << indent << "l = " << call << ";\n"
           << indent << "l += quv_asn::EncodeDefLen(b, l);\n"
           << indent << "b.PutByteRvs(0x04);\n"
           << indent << total << " += l + 1;\n";
        break;
    case SlotKind::List:
    case SlotKind::Sequence:
        os << indent << "l = " << call << ";\n"
           << indent << "l += quv_asn::EncodeDefLen(b, l);\n"
           << indent << "b.PutByteRvs(0x30);\n"
           << indent << total << " += l + 1;\n";
        break;
    case SlotKind::Choice:
        os << indent << "l = " << call << ";\n" << indent << total << " += l;\n";
        break;
    }
}

void SourceEmitter::EmitBDecSequenceTag(std::ostream& os, const Class& c)
{
    os << "void " << c.name << "::BDec(AsnBuf &b, AsnLen &bytesDecoded, ENV_TYPE env)\n{\n"
       << "    AsnTag tag = quv_asn::DecodeTag(b, bytesDecoded, env);\n"
       << "    if (tag != quv_asn::kSequenceTag)\n"
       << "        quv_asn::AbortDecode(env, " << NextAbortCode() << ", \"" << c.name
       << "::BDec: ERROR - wrong tag\");\n"
       << "    AsnLen elmtLen = quv_asn::DecodeLen(b, bytesDecoded, env);\n"
       << "    BDecContent(b, tag, elmtLen, bytesDecoded, env);\n}\n\n"
       << "AsnLen " << c.name << "::BEnc(AsnBuf &b)\n{\n"
       << "    AsnLen l = BEncContent(b);\n"
       << "    l += quv_asn::EncodeDefLen(b, l);\n"
       << "    b.PutByteRvs(0x30);\n"
       << "    return l + 1;\n}\n\n"
       << "AsnType *" << c.name << "::Clone() const\n{\n    return new " << c.name << ";\n}\n\n";
}

void SourceEmitter::EmitSequence(std::ostream& os, const Class& c)
{
    EmitSequenceLifetime(os, c);
    EmitBDecSequenceTag(os, c);
    EmitSequenceEncode(os, c);
    EmitSequenceDecode(os, c);
    EmitSequencePrint(os, c);
}

// Construction, destruction, copy.
void SourceEmitter::EmitSequenceLifetime(std::ostream& os, const Class& c)
{
    os << c.name << "::" << c.name << "()";
    bool first = true;
    for (const Member& m : c.members)
        if (HeldByPointer(m)) {
            os << (first ? "\n    : " : ", ") << m.name << "(nullptr)";
            first = false;
        }
    os << "\n{\n}\n\n" << c.name << "::~" << c.name << "()\n{\n";
    for (const Member& m : c.members)
        if (HeldByPointer(m))
            os << "    delete " << m.name << ";\n";
    os << "}\n\n"
       << c.name << " &" << c.name << "::operator=(const " << c.name << " &that)\n{\n"
       << "    if (this == &that)\n        return *this;\n";
    for (const Member& m : c.members) {
        if (!HeldByPointer(m)) {
            os << "    " << m.name << " = that." << m.name << ";\n";
            continue;
        }
        os << "    if (that." << m.name << " != nullptr) {\n"
           << "        if (" << m.name << " == nullptr)\n"
           << "            " << m.name << " = new " << m.slot.className << ";\n"
           << "        *" << m.name << " = *that." << m.name << ";\n"
           << "    } else {\n"
           << "        delete " << m.name << ";\n"
           << "        " << m.name << " = nullptr;\n"
           << "    }\n";
    }
    os << "    return *this;\n}\n\n";
}

void SourceEmitter::EmitSequenceEncode(std::ostream& os, const Class& c)
{
    // Encoding: from the last member to the first, since the buffer fills backwards.
    os << "AsnLen " << c.name << "::BEncContent(AsnBuf &b)\n{\n    AsnLen totalLen = 0;\n    AsnLen l;\n";
    for (auto it = c.members.rbegin(); it != c.members.rend(); ++it) {
        const Member& m = *it;
        if (HeldByPointer(m))
            os << "    if (" << m.name << " == nullptr) {\n"
               << "        quv_asn::MarkEncodeFailed(b);\n"
               << "        return totalLen;\n"
               << "    }\n";
        EmitEncodeSlot(os, "    ", m.slot, m.name, HeldByPointer(m), "totalLen");
    }
    os << "    return totalLen;\n}\n\n";
}

void SourceEmitter::EmitSequenceDecode(std::ostream& os, const Class& c)
{
    // Decoding: every member mandatory, in declaration order.
    os << "void " << c.name
       << "::BDecContent(AsnBuf &b, AsnTag, AsnLen elmtLen0, AsnLen &bytesDecoded, ENV_TYPE env)\n{\n"
       << "    AsnLen seqBytesDecoded = 0;\n    AsnTag tag1;\n    AsnLen elmtLen1;\n";
    for (const Member& m : c.members) {
        os << "\n    tag1 = quv_asn::DecodeTag(b, seqBytesDecoded, env);\n"
           << "    if (" << RejectsTag(m.slot, "tag1") << ")\n"
           << "        quv_asn::AbortDecode(env, " << NextAbortCode()
           << ", \"ERROR - SEQUENCE is missing non-optional elmt.\");\n"
           << "    elmtLen1 = quv_asn::DecodeLen(b, seqBytesDecoded, env);\n";
        if (HeldByPointer(m)) {
            os << "    delete " << m.name << ";\n"
               << "    " << m.name << " = nullptr;\n"
               << "    quv_asn::ChargeDecode(env, quv_asn::AllocationCost(sizeof(" << m.slot.className << ")));\n"
               << "    " << m.name << " = new " << m.slot.className << ";\n"
               << "    " << m.name << "->BDecContent(b, tag1, elmtLen1, seqBytesDecoded, env);\n";
        } else {
            os << "    " << m.name << ".BDecContent(b, tag1, elmtLen1, seqBytesDecoded, env);\n";
        }
    }
    os << "\n    bytesDecoded += seqBytesDecoded;\n"
       << "    if (elmtLen0 == INDEFINITE_LEN)\n"
       << "        BDecEoc(b, bytesDecoded, env);\n"
       << "    else if (seqBytesDecoded != elmtLen0)\n"
       << "        quv_asn::AbortDecode(env, " << NextAbortCode()
       << ", \"ERROR - Length discrepancy on sequence.\");\n}\n\n";
}

void SourceEmitter::EmitSequencePrint(std::ostream& os, const Class& c)
{
    os << "void " << c.name << "::Print(std::ostream &os) const\n{\n"
       << "    os << \"{ -- SEQUENCE --\\n\";\n"
       << "    quv_asn::IndentMore();\n";
    for (std::size_t i = 0; i < c.members.size(); ++i) {
        const Member& m = c.members[i];
        const bool lastMember = i + 1 == c.members.size();
        os << "    quv_asn::WriteIndent(os);\n"
           << "    os << \"" << m.name << " \";\n";
        if (m.masked)
            os << "    os << \"-- masked --\";\n";
        else if (HeldByPointer(m))
            os << "    if (" << m.name << " != nullptr)\n"
               << "        " << m.name << "->Print(os);\n"
               << "    else\n"
               << "        os << \"-- void --\\n\";\n";
        else
            os << "    " << m.name << ".Print(os);\n";
        os << "    os << \"" << (lastMember ? "" : ",") << "\\n\";\n";
    }
    os << "    quv_asn::IndentLess();\n"
       << "    quv_asn::WriteIndent(os);\n"
       << "    os << \"}\";\n}\n";
}

void SourceEmitter::EmitList(std::ostream& os, const Class& c)
{
    EmitBDecSequenceTag(os, c);

    os << "AsnLen " << c.name << "::BEncContent(AsnBuf &b)\n{\n"
       << "    AsnLen totalLen = 0;\n    AsnLen l;\n"
       << "    for (AsnListElmt *run = last; run != nullptr; run = run->prev) {\n";
    EmitEncodeSlot(os, "        ", c.element, "run->elmt", true, "totalLen");
    os << "    }\n    return totalLen;\n}\n\n";

    os << "void " << c.name
       << "::BDecContent(AsnBuf &b, AsnTag, AsnLen elmtLen0, AsnLen &bytesDecoded, ENV_TYPE env)\n{\n"
       << "    AsnLen listBytesDecoded = 0;\n"
       << "    while (elmtLen0 == INDEFINITE_LEN || listBytesDecoded < elmtLen0) {\n"
       << "        AsnTag tag1 = quv_asn::DecodeTag(b, listBytesDecoded, env);\n"
       << "        if (tag1 == quv_asn::kEocTag && elmtLen0 == INDEFINITE_LEN) {\n"
       << "            quv_asn::DecodeSecondEocOctet(b, listBytesDecoded);\n"
       << "            break;\n"
       << "        }\n"
       << "        if (" << RejectsTag(c.element, "tag1") << ")\n"
       << "            quv_asn::AbortDecode(env, " << NextAbortCode() << ", \"Unexpected Tag\");\n"
       << "        AsnLen elmtLen1 = quv_asn::DecodeLen(b, listBytesDecoded, env);\n"
       << "        quv_asn::ChargeDecode(env, kDecodeElementCost);\n"
       << "        Append()->BDecContent(b, tag1, elmtLen1, listBytesDecoded, env);\n"
       << "    }\n"
       << "    bytesDecoded += listBytesDecoded;\n}\n\n";

    os << "void " << c.name << "::Print(std::ostream &os) const\n{\n"
       << "    os << \"{ -- SEQUENCE/SET OF -- \\n\";\n"
       << "    quv_asn::IndentMore();\n"
       << "    for (const AsnListElmt *run = first; run != nullptr; run = run->next) {\n"
       << "        quv_asn::WriteIndent(os);\n"
       << "        run->elmt->Print(os);\n"
       << "        os << (run != last ? \",\\n\" : \"\\n\");\n"
       << "    }\n"
       << "    quv_asn::IndentLess();\n"
       << "    quv_asn::WriteIndent(os);\n"
       << "    os << \"}\\n\";\n}\n";
}

void SourceEmitter::EmitChoice(std::ostream& os, const Class& c)
{
    EmitChoiceLifetime(os, c);
    EmitChoiceTags(os, c);
    EmitChoiceEncode(os, c);
    EmitChoiceDecode(os, c);
    EmitChoicePrint(os, c);
}

// Construction, destruction, copy and the release of the alternative held.
void SourceEmitter::EmitChoiceLifetime(std::ostream& os, const Class& c)
{
    const std::string& firstAlt = c.members.front().name;
    os << c.name << "::" << c.name << "()\n    : choiceId(" << firstAlt << "Cid), " << firstAlt << "(nullptr)\n{\n}\n\n"
       << c.name << "::~" << c.name << "()\n{\n    DeleteAlternative();\n}\n\n"
       << "AsnType *" << c.name << "::Clone() const\n{\n    return new " << c.name << ";\n}\n\n";

    os << "void " << c.name << "::DeleteAlternative()\n{\n    switch (choiceId) {\n";
    for (const Member& m : c.members)
        os << "    case " << m.name << "Cid:\n"
           << "        delete " << m.name << ";\n"
           << "        " << m.name << " = nullptr;\n"
           << "        break;\n";
    os << "    }\n}\n\n";

    // A source that holds no alternative leaves the target holding none.
    os << c.name << " &" << c.name << "::operator=(const " << c.name << " &that)\n{\n"
       << "    if (this == &that)\n        return *this;\n"
       << "    DeleteAlternative();\n"
       << "    choiceId = that.choiceId;\n"
       << "    switch (that.choiceId) {\n";
    for (const Member& m : c.members)
        os << "    case " << m.name << "Cid:\n"
           << "        if (that." << m.name << " != nullptr) {\n"
           << "            " << m.name << " = new " << m.slot.className << ";\n"
           << "            *" << m.name << " = *that." << m.name << ";\n"
           << "        }\n"
           << "        break;\n";
    os << "    }\n    return *this;\n}\n\n";
}

// Which identifiers open an alternative, and which.
void SourceEmitter::EmitChoiceTags(std::ostream& os, const Class& c)
{
    os << "bool " << c.name << "::IsAlternativeTag(AsnTag tag)\n{\n    switch (tag) {\n";
    for (const Member& m : c.members)
        os << "    case " << TagIdLiteral(m.tag) << ":\n";
    os << "        return true;\n    default:\n        return false;\n    }\n}\n\n";

    os << "bool " << c.name << "::ChoiceIdOfTag(AsnTag tag, ChoiceIdEnum &id)\n{\n    switch (tag) {\n";
    for (const Member& m : c.members)
        os << "    case " << TagIdLiteral(m.tag) << ":\n        id = " << m.name << "Cid;\n        return true;\n";
    os << "    default:\n        return false;\n    }\n}\n\n";
}

void SourceEmitter::EmitChoiceEncode(std::ostream& os, const Class& c)
{
    // Encoding: the alternative's SEQUENCE inside its explicit context tag.
    os << "AsnLen " << c.name << "::BEncContent(AsnBuf &b)\n{\n    AsnLen l;\n    switch (choiceId) {\n";
    for (const Member& m : c.members) {
        std::vector<unsigned char> id = ContextTagOctets(m.tag);
        os << "    case " << m.name << "Cid:\n"
           << "        if (" << m.name << " == nullptr)\n"
           << "            break;\n"
           << "        l = " << m.name << "->BEncContent(b);\n"
           << "        l += quv_asn::EncodeDefLen(b, l);\n"
           << "        b.PutByteRvs(0x30);\n"
           << "        l += 1;\n"
           << "        l += quv_asn::EncodeDefLen(b, l);\n";
        for (auto it = id.rbegin(); it != id.rend(); ++it)
            os << "        b.PutByteRvs(" << Hex(*it, 2) << ");\n";
        os << "        return l + " << id.size() << ";\n";
    }
    os << "    default:\n        return 0;\n    }\n"
       << "    // The alternative named by choiceId is missing.\n"
       << "    quv_asn::MarkEncodeFailed(b);\n    return 0;\n}\n\n"
       << "AsnLen " << c.name << "::BEnc(AsnBuf &b)\n{\n    return BEncContent(b);\n}\n\n";
}

void SourceEmitter::EmitChoiceDecode(std::ostream& os, const Class& c)
{
    // Decoding: the identifier selects the alternative.
    os << "void " << c.name << "::BDec(AsnBuf &b, AsnLen &bytesDecoded, ENV_TYPE env)\n{\n"
       << "    AsnTag tag = quv_asn::DecodeTag(b, bytesDecoded, env);\n"
       << "    AsnLen elmtLen = quv_asn::DecodeLen(b, bytesDecoded, env);\n"
       << "    BDecContent(b, tag, elmtLen, bytesDecoded, env);\n}\n\n"
       << "void " << c.name
       << "::BDecContent(AsnBuf &b, AsnTag tag, AsnLen elmtLen0, AsnLen &bytesDecoded, ENV_TYPE env)\n{\n"
       << "    AsnTag innerTag;\n    AsnLen elmtLen1;\n    switch (tag) {\n";
    for (const Member& m : c.members)
        os << "    case " << TagIdLiteral(m.tag) << ":\n"
           << "        innerTag = quv_asn::DecodeTag(b, bytesDecoded, env);\n"
           << "        if (innerTag != quv_asn::kSequenceTag)\n"
           << "            quv_asn::AbortDecode(env, " << NextAbortCode() << ", \"Unexpected Tag\");\n"
           << "        elmtLen1 = quv_asn::DecodeLen(b, bytesDecoded, env);\n"
           << "        DeleteAlternative();\n"
           << "        quv_asn::ChargeDecode(env, quv_asn::AllocationCost(sizeof(" << m.slot.className << ")));\n"
           << "        choiceId = " << m.name << "Cid;\n"
           << "        " << m.name << " = new " << m.slot.className << ";\n"
           << "        " << m.name << "->BDecContent(b, innerTag, elmtLen1, bytesDecoded, env);\n"
           << "        break;\n";
    os << "    default:\n"
       << "        quv_asn::AbortDecode(env, " << NextAbortCode() << ", \"ERROR - unexpected tag in CHOICE\");\n"
       << "    }\n"
       << "    if (elmtLen0 == INDEFINITE_LEN)\n"
       << "        BDecEoc(b, bytesDecoded, env);\n}\n\n";
}

void SourceEmitter::EmitChoicePrint(std::ostream& os, const Class& c)
{
    os << "void " << c.name << "::Print(std::ostream &os) const\n{\n    switch (choiceId) {\n";
    for (const Member& m : c.members)
        os << "    case " << m.name << "Cid:\n"
           << "        if (" << m.name << " != nullptr)\n"
           << "            " << m.name << "->Print(os);\n"
           << "        else\n"
           << "            os << \"-- void3 --\\n\";\n"
           << "        break;\n";
    os << "    }\n}\n";
}

}  // namespace asngen
