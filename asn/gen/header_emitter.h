// Writes the header of the generated message classes: forward declarations,
// then one class per SEQUENCE, SEQUENCE OF and CHOICE in dependency order.
#ifndef QUV_ASN_GEN_HEADER_EMITTER_H_
#define QUV_ASN_GEN_HEADER_EMITTER_H_

#include "model.h"

#include <ostream>

namespace asngen {

class HeaderEmitter {
public:
    HeaderEmitter(const Model& model, std::string guard, std::string source)
        : m_model(model), m_guard(std::move(guard)), m_source(std::move(source))
    {}
    void Emit(std::ostream& os) const;

private:
    void EmitCommonOperations(std::ostream& os) const;
    void EmitSequence(std::ostream& os, const Class& c) const;
    void EmitList(std::ostream& os, const Class& c) const;
    void EmitChoice(std::ostream& os, const Class& c) const;

    const Model& m_model;
    std::string m_guard;
    std::string m_source;
};

// C++ type of a member, list element or alternative slot (pointers for
// SEQUENCE and CHOICE members).
std::string SlotValueType(const Slot& slot);

}  // namespace asngen

#endif  // QUV_ASN_GEN_HEADER_EMITTER_H_
