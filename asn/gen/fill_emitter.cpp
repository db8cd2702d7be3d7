#include "fill_emitter.h"

namespace asngen {

void FillEmitter::EmitFillSlot(std::ostream& os, const std::string& indent, const Slot& slot, const std::string& target,
                               bool pointer) const
{
    const std::string object = pointer ? "*" + target : target;
    switch (slot.kind) {
    case SlotKind::Integer:
        os << indent << "FillInt(" << object << ", r);\n";
        break;
    case SlotKind::OctetString:
        os << indent << "FillOctets(" << object << ", r);\n";
        break;
    case SlotKind::List:
    case SlotKind::Sequence:
    case SlotKind::Choice:
        os << indent << "Fill" << slot.className << "(" << object << ", r);\n";
        break;
    }
}

void FillEmitter::Emit(std::ostream& os) const
{
    os << GeneratedByLine(m_model, m_source) << ". Do not edit.\n"
       << "// Fills values of the message classes from a source R of test values:\n"
       << "//   int R::Int(); std::string R::Octets(); int R::Count(); int R::Pick(int n);\n"
       << "#ifndef " << m_guard << "\n#define " << m_guard << "\n\n"
       << "#include <string>\n#include <type_traits>\n\nnamespace quv_pkt_fill {\n\n"
       << "template <class P>\nusing Pointee = std::remove_pointer_t<P>;\n\n"
       << "template <class R, class I>\nvoid FillInt(I &value, R &r)\n{\n    value = r.Int();\n}\n\n"
       << "template <class R, class O>\nvoid FillOctets(O &value, R &r)\n{\n"
       << "    const std::string octets = r.Octets();\n"
       << "    value.Set(octets.data(), octets.size());\n}\n\n";

    for (const Class& c : m_model.classes) {
        os << "template <class R, class T>\nvoid Fill" << c.name << "(T &v, R &r"
           << (c.kind == ClassKind::Choice ? ", int alternative = -1" : "") << ");\n";
        if (c.kind == ClassKind::Choice)
            os << "constexpr int k" << c.name << "Alternatives = " << c.members.size() << ";\n";
    }

    for (const Class& c : m_model.classes) {
        os << "\ntemplate <class R, class T>\nvoid Fill" << c.name << "(T &v, R &r"
           << (c.kind == ClassKind::Choice ? ", int alternative" : "") << ")\n{\n";
        switch (c.kind) {
        case ClassKind::Sequence:
            for (const Member& m : c.members) {
                const bool pointer = m.slot.kind == SlotKind::Sequence || m.slot.kind == SlotKind::Choice;
                if (pointer)
                    os << "    v." << m.name << " = new Pointee<decltype(v." << m.name << ")>;\n";
                EmitFillSlot(os, "    ", m.slot, "v." + m.name, pointer);
            }
            break;
        case ClassKind::List:
            os << "    for (int n = r.Count(); n > 0; --n) {\n"
               << "        auto *element = v.Append();\n";
            EmitFillSlot(os, "        ", c.element, "element", true);
            os << "    }\n";
            break;
        case ClassKind::Choice:
            os << "    if (alternative < 0)\n        alternative = r.Pick(k" << c.name << "Alternatives);\n"
               << "    switch (alternative) {\n";
            for (std::size_t i = 0; i < c.members.size(); ++i) {
                const Member& m = c.members[i];
                os << "    case " << i << ":\n"
                   << "        v.choiceId = T::" << m.name << "Cid;\n"
                   << "        v." << m.name << " = new Pointee<decltype(v." << m.name << ")>;\n";
                EmitFillSlot(os, "        ", m.slot, "v." + m.name, true);
                os << "        break;\n";
            }
            os << "    default:\n        break;\n    }\n";
            break;
        }
        os << "}\n";
    }
    os << "\n}  // namespace quv_pkt_fill\n\n#endif  // " << m_guard << "\n";
}

}  // namespace asngen
