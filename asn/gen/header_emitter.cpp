#include "header_emitter.h"

namespace asngen {

std::string SlotValueType(const Slot& slot)
{
    switch (slot.kind) {
    case SlotKind::Integer:
        return "QuvInt";
    case SlotKind::OctetString:
        return "QuvOcts";
    case SlotKind::List:
        return slot.className;
    case SlotKind::Sequence:
    case SlotKind::Choice:
        return slot.className + " *";
    }
    return "";
}

void HeaderEmitter::Emit(std::ostream& os) const
{
    os << GeneratedByLine(m_model, m_source) << ". Do not edit: change the module and rebuild.\n"
       << "#ifndef " << m_guard << "\n#define " << m_guard << "\n\n"
       << "#include \"quv_asn_runtime.h\"\n\n";
    for (const Class& c : m_model.classes)
        os << "class " << c.name << ";\n";
    for (const Class& c : m_model.classes) {
        os << "\n";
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
    os << "\n#endif  // " << m_guard << "\n";
}

void HeaderEmitter::EmitCommonOperations(std::ostream& os) const
{
    os << "    AsnType *Clone() const override;\n"
       << "    AsnLen BEncContent(AsnBuf &b);\n"
       << "    void BDecContent(AsnBuf &b, AsnTag tag, AsnLen elmtLen, AsnLen &bytesDecoded, ENV_TYPE env);\n"
       << "    AsnLen BEnc(AsnBuf &b) override;\n"
       << "    void BDec(AsnBuf &b, AsnLen &bytesDecoded, ENV_TYPE env) override;\n"
       << "    int BEncPdu(AsnBuf &b, AsnLen &bytesEncoded) { return quv_asn::EncodePdu(*this, b, bytesEncoded); }\n"
       << "    int BDecPdu(AsnBuf &b, AsnLen &bytesDecoded) { return quv_asn::DecodePdu(*this, b, bytesDecoded); }\n"
       << "    void Print(std::ostream &os) const override;\n";
}

void HeaderEmitter::EmitSequence(std::ostream& os, const Class& c) const
{
    os << "class " << c.name << " : public AsnType {\npublic:\n";
    for (const Member& m : c.members)
        os << "    " << SlotValueType(m.slot)
           << (m.slot.kind == SlotKind::Sequence || m.slot.kind == SlotKind::Choice ? "" : " ") << m.name << ";\n";
    os << "\n    " << c.name << "();\n"
       << "    " << c.name << "(const " << c.name << " &) = delete;\n"
       << "    ~" << c.name << "() override;\n"
       << "    " << c.name << " &operator=(const " << c.name << " &that);\n";
    EmitCommonOperations(os);
    os << "};\n";
}

void HeaderEmitter::EmitList(std::ostream& os, const Class& c) const
{
    Slot element = c.element;
    std::string elementType = element.kind == SlotKind::Integer       ? "QuvInt"
                              : element.kind == SlotKind::OctetString ? "QuvOcts"
                                                                      : element.className;
    os << "class " << c.name << " : public QuvList<" << c.name << ", " << elementType << "> {\npublic:\n";
    EmitCommonOperations(os);
    os << "};\n";
}

void HeaderEmitter::EmitChoice(std::ostream& os, const Class& c) const
{
    os << "class " << c.name << " : public AsnType {\npublic:\n    enum ChoiceIdEnum {\n";
    for (std::size_t i = 0; i < c.members.size(); ++i)
        os << "        " << c.members[i].name << "Cid = " << i << (i + 1 < c.members.size() ? "," : "") << "\n";
    os << "    };\n\n    enum ChoiceIdEnum choiceId;\n    union {\n";
    for (const Member& m : c.members)
        os << "        " << m.slot.className << " *" << m.name << ";\n";
    os << "    };\n\n"
       << "    " << c.name << "();\n"
       << "    " << c.name << "(const " << c.name << " &) = delete;\n"
       << "    ~" << c.name << "() override;\n"
       << "    " << c.name << " &operator=(const " << c.name << " &that);\n";
    EmitCommonOperations(os);
    os << "    // Whether an identifier opens one of the alternatives; a member of\n"
       << "    // this type has no tag of its own.\n"
       << "    static bool IsAlternativeTag(AsnTag tag);\n"
       << "    // The choice id an identifier opens; false when it opens none. Lets a\n"
       << "    // receiver learn what a packet is before it decodes the alternative.\n"
       << "    static bool ChoiceIdOfTag(AsnTag tag, ChoiceIdEnum &id);\n\n"
       << "private:\n"
       << "    void DeleteAlternative();\n"
       << "};\n";
}

}  // namespace asngen
