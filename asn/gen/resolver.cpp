/*
 * Resolves the parsed module in two passes. The first records every type name and its form in
 * m_forms, so a member may name a type defined later. The second builds one Class per assignment,
 * and ResolveMemberType adds one more Class for each list written inline. AddClass is the only way
 * into m_classes and records each class's line in m_lines for later errors. Ordered runs last and
 * reorders the classes. The maps persist, so a second Resolve on the same instance would report
 * the first module's names as defined twice.
 */
#include "resolver.h"

#include <functional>
#include <set>
#include <stdexcept>

namespace asngen {
namespace {

// OCTET STRING members that hold keys or secrets: printed as a mask only.
const std::set<std::string> kMaskedMembers = {"keyData", "oldKeyData", "password", "cookie"};

// Tag numbers whose identifier fits the three base-128 digits the decoder reads.
constexpr int kMaxTagNumber = 16383;

// Every check in this file ends here, so a caller sees only the first problem, prefixed with its
// source line.
[[noreturn]] void FailAt(int line, const std::string& what)
{
    throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

}  // namespace

Model Resolver::Resolve(const ModuleSyntax& module)
{
    // All names are registered before any member is resolved; this is what lets references point
    // forward.
    for (const AssignmentSyntax& a : module.assignments)
        if (!m_forms.emplace(a.name, a.form).second)
            FailAt(a.line, "type " + a.name + " is defined twice");

    for (const AssignmentSyntax& a : module.assignments) {
        Class c;
        c.name = a.name;
        // Numbering of inline lists restarts for each assignment; the owner's name in the prefix
        // keeps the names apart.
        int inlineLists = 0;
        std::set<std::string> names;
        std::set<int> tags;
        switch (a.form) {
        case AssignmentSyntax::Form::Sequence:
            c.kind = ClassKind::Sequence;
            for (const FieldSyntax& f : a.fields) {
                if (!names.insert(f.name).second)
                    FailAt(f.line, "member " + f.name + " appears twice in " + a.name);
                Member m;
                m.name = f.name;
                m.slot = ResolveMemberType(f.type, a.name, inlineLists);
                // Masking applies to OCTET STRING members only; an INTEGER named password prints
                // normally.
                m.masked = m.slot.kind == SlotKind::OctetString && kMaskedMembers.count(f.name) > 0;
                c.members.push_back(m);
            }
            break;
        case AssignmentSyntax::Form::Choice:
            c.kind = ClassKind::Choice;
            for (const FieldSyntax& f : a.fields) {
                if (!names.insert(f.name).second)
                    FailAt(f.line, "alternative " + f.name + " appears twice in " + a.name);
                if (f.tag < 0 || f.tag > kMaxTagNumber)
                    FailAt(f.line, "tag number out of range");
                if (!tags.insert(f.tag).second)
                    FailAt(f.line, "tag [" + std::to_string(f.tag) + "] appears twice in " + a.name);
                // Checked before resolving, so an inline SEQUENCE OF alternative fails without
                // first creating its list class.
                if (f.type.form != TypeSyntax::Form::Reference)
                    FailAt(f.line, "a CHOICE alternative must name a SEQUENCE or SEQUENCE OF type");
                Member m;
                m.name = f.name;
                m.tag = f.tag;
                m.slot = ResolveMemberType(f.type, a.name, inlineLists);
                // The second check rejects a reference that resolves to a CHOICE.
                if (m.slot.kind != SlotKind::Sequence && m.slot.kind != SlotKind::List)
                    FailAt(f.line, "a CHOICE alternative must name a SEQUENCE or SEQUENCE OF type");
                c.members.push_back(m);
            }
            break;
        case AssignmentSyntax::Form::SequenceOf:
            c.kind = ClassKind::List;
            c.element = ResolveElementType(a.element);
            break;
        }
        // Inline lists were added during member resolution, so m_classes holds ReqSeqOf before
        // Req; Ordered sets the final order.
        AddClass(std::move(c), a.line);
    }

    Model model;
    model.moduleName = module.name;
    model.classes = Ordered();
    return model;
}

Slot Resolver::ResolveMemberType(const TypeSyntax& type, const std::string& owner, int& inlineLists)
{
    switch (type.form) {
    case TypeSyntax::Form::Integer:
        return {SlotKind::Integer, ""};
    case TypeSyntax::Form::OctetString:
        return {SlotKind::OctetString, ""};
    case TypeSyntax::Form::SequenceOf: {
        Class list;
        // For owner Req, the first inline list is ReqSeqOf, the second ReqSeqOf1, the third
        // ReqSeqOf2.
        list.name = owner + "SeqOf" + (inlineLists > 0 ? std::to_string(inlineLists) : "");
        list.kind = ClassKind::List;
        list.element = ResolveElementType(*type.element);
        ++inlineLists;
        std::string name = list.name;
        // This catches a clash with a defined type; AddClass catches a clash with another
        // generated class.
        if (m_forms.count(name) > 0)
            FailAt(type.line, "the list written inline would be named " + name + ", which is already a type");
        AddClass(std::move(list), type.line);
        return {SlotKind::List, name};
    }
    case TypeSyntax::Form::Reference: {
        auto it = m_forms.find(type.reference);
        if (it == m_forms.end())
            FailAt(type.line, "type " + type.reference + " is not defined");
        switch (it->second) {
        case AssignmentSyntax::Form::Sequence:
            return {SlotKind::Sequence, type.reference};
        case AssignmentSyntax::Form::Choice:
            return {SlotKind::Choice, type.reference};
        case AssignmentSyntax::Form::SequenceOf:
            return {SlotKind::List, type.reference};
        }
    }
    }
    // Reached for a form none of the cases handle, including a reference whose form matches no
    // inner case.
    FailAt(type.line, "unsupported type");
}

Slot Resolver::ResolveElementType(const TypeSyntax& type)
{
    // Elements have no owner name and their own counter, since any list element is rejected below
    // anyway.
    int unused = 0;
    Slot slot = ResolveMemberType(type, "", unused);
    // This rejects both an inline SEQUENCE OF element and a reference to a SEQUENCE OF type.
    if (slot.kind == SlotKind::List)
        FailAt(type.line, "a list of lists is not supported");
    return slot;
}

void Resolver::AddClass(Class c, int line)
{
    if (!m_lines.emplace(c.name, line).second)
        FailAt(line, "class " + c.name + " would be generated twice");
    m_classes.push_back(std::move(c));
}

// Depth-first: what a class holds by value (its lists, a list's element
// class) is emitted before it.
std::vector<Class> Resolver::Ordered() const
{
    std::map<std::string, const Class*> byName;
    for (const Class& c : m_classes)
        byName[c.name] = &c;

    std::vector<Class> out;
    std::set<std::string> done;
    std::set<std::string> active;
    std::function<void(const Class&)> visit = [&](const Class& c) {
        if (done.count(c.name) > 0)
            return;
        // A class met again while its own visit is still open contains itself by value, e.g. A
        // with a list whose element is A.
        if (!active.insert(c.name).second)
            FailAt(m_lines.at(c.name), "class " + c.name + " contains itself by value");
        std::vector<std::string> needs;
        // Members held by pointer (SEQUENCE, CHOICE) are not dependencies, so two SEQUENCEs may
        // point at each other.
        if (c.kind == ClassKind::Sequence) {
            for (const Member& m : c.members)
                if (m.slot.kind == SlotKind::List)
                    needs.push_back(m.slot.className);
        } else if (c.kind == ClassKind::List && !c.element.className.empty()) {
            needs.push_back(c.element.className);
        }
        for (const std::string& n : needs)
            visit(*byName.at(n));
        active.erase(c.name);
        done.insert(c.name);
        out.push_back(c);
    };
    for (const Class& c : m_classes)
        visit(c);
    return out;
}

}  // namespace asngen
