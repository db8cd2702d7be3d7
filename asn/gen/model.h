// The module as the generator sees it: parsed type assignments (Syntax*) and
// the classes they resolve into (Class*), one class per generated C++ class.
#ifndef QUV_ASN_GEN_MODEL_H_
#define QUV_ASN_GEN_MODEL_H_

#include <memory>
#include <string>
#include <vector>

namespace asngen {

// A type as written: a builtin, a reference, or an inline SEQUENCE OF.
struct TypeSyntax {
    enum class Form { Integer, OctetString, Reference, SequenceOf };
    Form form = Form::Integer;
    std::string reference;                // Form::Reference
    std::unique_ptr<TypeSyntax> element;  // Form::SequenceOf
    int line = 0;
};

// A SEQUENCE member or a CHOICE alternative.
struct FieldSyntax {
    std::string name;
    int tag = -1;  // context tag number of a CHOICE alternative
    TypeSyntax type;
    int line = 0;
};

struct AssignmentSyntax {
    enum class Form { Sequence, SequenceOf, Choice };
    std::string name;
    Form form = Form::Sequence;
    std::vector<FieldSyntax> fields;  // Sequence, Choice
    TypeSyntax element;               // SequenceOf
    int line = 0;
};

struct ModuleSyntax {
    std::string name;
    std::vector<AssignmentSyntax> assignments;
};

// What a member, alternative or list element holds.
enum class SlotKind { Integer, OctetString, List, Sequence, Choice };

struct Slot {
    SlotKind kind = SlotKind::Integer;
    std::string className;  // List, Sequence, Choice
};

struct Member {
    std::string name;
    Slot slot;
    int tag = -1;         // CHOICE alternatives only
    bool masked = false;  // key material: Print shows a mask, never the octets
};

enum class ClassKind { Sequence, List, Choice };

struct Class {
    std::string name;
    ClassKind kind = ClassKind::Sequence;
    std::vector<Member> members;  // Sequence members or Choice alternatives
    Slot element;                 // List
};

// Classes in an order where every class comes after those it holds by value.
struct Model {
    std::string moduleName;
    std::vector<Class> classes;

    const Class* Find(const std::string& name) const;
};

// Identifier octets of a constructed context tag [n], and the same octets as
// the runtime's BDecTag returns them (first octet in the top byte).
std::vector<unsigned char> ContextTagOctets(int number);
unsigned long ContextTagId(int number);

// First words of every generated file's opening comment, naming the generator,
// the module file and the module.
std::string GeneratedByLine(const Model& model, const std::string& source);

}  // namespace asngen

#endif  // QUV_ASN_GEN_MODEL_H_
