// Writes a header of function templates that fill any value of the module's
// classes from a source of test values. The templates use only member names
// and the class API, so the same code fills these classes and the classes
// that snacc -C generates from the same module (the differential test).
#ifndef QUV_ASN_GEN_FILL_EMITTER_H_
#define QUV_ASN_GEN_FILL_EMITTER_H_

#include "model.h"

#include <ostream>

namespace asngen {

class FillEmitter {
public:
    FillEmitter(const Model& model, std::string guard, std::string source)
        : m_model(model), m_guard(std::move(guard)), m_source(std::move(source))
    {}
    void Emit(std::ostream& os) const;

private:
    void EmitFillSlot(std::ostream& os, const std::string& indent, const Slot& slot, const std::string& target,
                      bool pointer) const;

    const Model& m_model;
    std::string m_guard;
    std::string m_source;
};

}  // namespace asngen

#endif  // QUV_ASN_GEN_FILL_EMITTER_H_
