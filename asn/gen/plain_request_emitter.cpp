#include "plain_request_emitter.h"

#include "header_emitter.h"

#include <set>
#include <sstream>
#include <stdexcept>

namespace asngen {

namespace {

// The members of XEnc that are the envelope of the encryption, not request data.
const char* const kKeySn = "keySn";
const char* const kEncData = "encData";

// A member of XEnc or XEncData, and the parameter the conversion reads it through.
struct Source {
    const Class* owner;
    const Member* member;
    const char* param;
};

// A member without a twin: the parameter that takes its place, and why.
struct Unpaired {
    std::string name;
    std::string param;
    std::string note;
};

const Member* FindMember(const Class& c, const std::string& name)
{
    for (const Member& m : c.members)
        if (m.name == name)
            return &m;
    return nullptr;
}

std::string Name(const Class& c, const Member& m)
{
    return c.name + "." + m.name;
}

bool IsEnvelope(const std::string& name)
{
    return name == kKeySn || name == kEncData;
}

void RequireEnvelopeMember(const Class& enc, const char* name, SlotKind kind)
{
    const Member* m = FindMember(enc, name);
    if (m == nullptr || m->slot.kind != kind)
        throw std::runtime_error(enc.name + " has no " + name +
                                 (kind == SlotKind::Integer ? " INTEGER" : " OCTET STRING"));
}

// Members held by pointer would need ownership rules of their own; none of the
// requests converted has one.
void RequireCopyable(const Class& c, const Member& m)
{
    if (m.slot.kind == SlotKind::Sequence || m.slot.kind == SlotKind::Choice)
        throw std::runtime_error(Name(c, m) +
                                 ": a plain request is made of INTEGER, OCTET STRING and list members only");
}

// Twins hold the same kind of value; lists of different classes hold the same elements.
bool SameValueType(const Model& model, const Slot& a, const Slot& b)
{
    if (a.kind != b.kind)
        return false;
    if (a.kind != SlotKind::List)
        return true;
    const Slot& elementA = model.Find(a.className)->element;
    const Slot& elementB = model.Find(b.className)->element;
    return elementA.kind == elementB.kind && elementA.className == elementB.className;
}

// Assigns from to to; a list of another class is emptied, then filled element by element in order.
void EmitCopy(std::ostream& os, const std::string& to, const Slot& toSlot, const std::string& from,
              const Slot& fromSlot)
{
    if (toSlot.kind != SlotKind::List || toSlot.className == fromSlot.className) {
        os << "    " << to << " = " << from << ";\n";
        return;
    }
    os << "    " << to << " = " << toSlot.className << "();\n"
       << "    for (const auto *run = " << from << ".first; run != nullptr; run = run->next)\n"
       << "        *" << to << ".Append() = *run->elmt;\n";
}

// The members a plain request may take: XEnc's in clear, then XEncData's.
std::vector<Source> Sources(const Class& enc, const Class& inner)
{
    std::vector<Source> sources;
    for (const Member& m : enc.members)
        if (!IsEnvelope(m.name))
            sources.push_back({&enc, &m, "enc"});
    for (const Member& m : inner.members) {
        const Member* clear = FindMember(enc, m.name);
        if (clear != nullptr && !IsEnvelope(m.name))
            throw std::runtime_error(Name(inner, m) + " is sent in clear too, as " + Name(enc, *clear));
        sources.push_back({&inner, &m, "inner"});
    }
    return sources;
}

// Writes the copy of every member of plain from its twin into body; what has
// no twin on either side goes to unpaired, with its copy from or to its
// parameter.
void PairMembers(const Model& model, const Class& plain, const std::vector<Source>& sources, std::ostream& body,
                 std::vector<Unpaired>& unpaired)
{
    std::set<std::string> paired;
    for (const Member& target : plain.members) {
        RequireCopyable(plain, target);
        const Source* twin = nullptr;
        for (const Source& s : sources)
            if (s.member->name == target.name)
                twin = &s;
        if (twin == nullptr) {
            unpaired.push_back({target.name, "const " + SlotValueType(target.slot) + " &" + target.name,
                                "given by the caller: no member sent in clear or decrypted carries it"});
            body << "    plain." << target.name << " = " << target.name << ";\n";
            continue;
        }
        if (!SameValueType(model, target.slot, twin->member->slot))
            throw std::runtime_error(Name(plain, target) + " and " + Name(*twin->owner, *twin->member) +
                                     " hold values of different types");
        paired.insert(target.name);
        EmitCopy(body, "plain." + target.name, target.slot, std::string(twin->param) + "." + target.name,
                 twin->member->slot);
    }
    for (const Source& s : sources) {
        if (paired.count(s.member->name) != 0)
            continue;
        RequireCopyable(*s.owner, *s.member);
        unpaired.push_back({s.member->name, SlotValueType(s.member->slot) + " &" + s.member->name,
                            "from " + s.owner->name + ", with no member of " + plain.name + " to hold it"});
        body << "    " << s.member->name << " = " << s.param << "." << s.member->name << ";\n";
    }
    for (const Unpaired& u : unpaired)
        if (u.name == "enc" || u.name == "inner" || u.name == "plain")
            throw std::runtime_error(plain.name + "." + u.name + " has no twin, and its parameter would take the " +
                                     "name of one of the conversion's own");
}

}  // namespace

const Class& PlainRequestEmitter::FindSequence(const std::string& name) const
{
    const Class* c = m_model.Find(name);
    if (c == nullptr || c->kind != ClassKind::Sequence)
        throw std::runtime_error("no SEQUENCE " + name + " in the module");
    return *c;
}

void PlainRequestEmitter::Emit(std::ostream& os) const
{
    os << GeneratedByLine(m_model, m_source) << ". Do not edit: change the module and rebuild.\n"
       << "// The plain request of each encrypted request: every member copied from its\n"
       << "// twin of the same name, sent in clear (all but keySn and encData) or\n"
       << "// decrypted. A member without a twin is a parameter of its own, so that one\n"
       << "// added to the module on one side alone fails the build where it is unhandled.\n"
       << "#ifndef " << m_guard << "\n#define " << m_guard << "\n\n"
       << "#include \"" << m_classesHeader << "\"\n";
    for (const std::string& plainName : m_plainRequests)
        EmitConversion(os, plainName);
    os << "\n#endif  // " << m_guard << "\n";
}

void PlainRequestEmitter::EmitConversion(std::ostream& os, const std::string& plainName) const
{
    const Class& plain = FindSequence(plainName);
    const Class& enc = FindSequence(plainName + "Enc");
    const Class& inner = FindSequence(plainName + "EncData");
    RequireEnvelopeMember(enc, kKeySn, SlotKind::Integer);
    RequireEnvelopeMember(enc, kEncData, SlotKind::OctetString);
    std::ostringstream body;
    std::vector<Unpaired> unpaired;
    PairMembers(m_model, plain, Sources(enc, inner), body, unpaired);

    os << "\n// " << plain.name << " from " << enc.name << " and " << inner.name << ".\n";
    for (const Unpaired& u : unpaired)
        os << "// " << u.name << ": " << u.note << ".\n";
    os << "inline void MakePlainRequest(const " << enc.name << " &enc, const " << inner.name << " &inner, "
       << plain.name << " &plain";
    for (const Unpaired& u : unpaired)
        os << ", " << u.param;
    os << ")\n{\n" << body.str() << "}\n";
}

}  // namespace asngen
