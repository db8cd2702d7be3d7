// Turns the parsed assignments into the classes to generate: names the lists
// written inline (<Sequence>SeqOf, SeqOf1, ...), decides what each member
// holds (INTEGER, OCTET STRING, a list by value, a pointer to a SEQUENCE or
// CHOICE), marks key material for masked printing, and orders the classes so
// that every class follows those it holds by value.
#ifndef QUV_ASN_GEN_RESOLVER_H_
#define QUV_ASN_GEN_RESOLVER_H_

#include "model.h"

#include <map>

namespace asngen {

class Resolver {
public:
    // Throws std::runtime_error naming the line of the first problem.
    Model Resolve(const ModuleSyntax& module);

private:
    Slot ResolveMemberType(const TypeSyntax& type, const std::string& owner, int& inlineLists);
    Slot ResolveElementType(const TypeSyntax& type);
    void AddClass(Class c, int line);
    std::vector<Class> Ordered() const;

    std::map<std::string, AssignmentSyntax::Form> m_forms;
    std::vector<Class> m_classes;
    std::map<std::string, int> m_lines;
};

}  // namespace asngen

#endif  // QUV_ASN_GEN_RESOLVER_H_
