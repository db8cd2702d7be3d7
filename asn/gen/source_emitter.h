// Writes the source of the generated message classes: straight-line coders
// per class that call the snacc runtime for tags, lengths and INTEGERs and the
// project's runtime support for the rest.
#ifndef QUV_ASN_GEN_SOURCE_EMITTER_H_
#define QUV_ASN_GEN_SOURCE_EMITTER_H_

#include "model.h"

#include <ostream>

namespace asngen {

class SourceEmitter {
public:
    SourceEmitter(const Model& model, std::string header, std::string source)
        : m_model(model), m_header(std::move(header)), m_source(std::move(source))
    {}
    void Emit(std::ostream& os);

private:
    void EmitSequence(std::ostream& os, const Class& c);
    void EmitSequenceLifetime(std::ostream& os, const Class& c);
    void EmitSequenceEncode(std::ostream& os, const Class& c);
    void EmitSequenceDecode(std::ostream& os, const Class& c);
    void EmitSequencePrint(std::ostream& os, const Class& c);
    void EmitList(std::ostream& os, const Class& c);
    void EmitChoice(std::ostream& os, const Class& c);
    void EmitChoiceLifetime(std::ostream& os, const Class& c);
    void EmitChoiceTags(std::ostream& os, const Class& c);
    void EmitChoiceEncode(std::ostream& os, const Class& c);
    void EmitChoiceDecode(std::ostream& os, const Class& c);
    void EmitChoicePrint(std::ostream& os, const Class& c);
    void EmitBDecSequenceTag(std::ostream& os, const Class& c);

    // Code that encodes `value` (an object, or a pointer when `viaPointer`)
    // with its own tag and adds the octets written to `total`.
    void EmitEncodeSlot(std::ostream& os, const std::string& indent, const Slot& slot, const std::string& value,
                        bool viaPointer, const std::string& total);
    // Condition under which `tag` is NOT an identifier the slot accepts.
    std::string RejectsTag(const Slot& slot, const std::string& tag) const;
    // A fresh negative code for each check that ends a decode.
    int NextAbortCode() { return --m_abortCode; }

    const Model& m_model;
    std::string m_header;
    std::string m_source;
    int m_abortCode = -100;
};

}  // namespace asngen

#endif  // QUV_ASN_GEN_SOURCE_EMITTER_H_
