// Writes a header of conversions from encrypted requests to their plain twins.
// For each plain request X named, the module holds XEnc (keySn, encData and
// members sent in clear) and XEncData (the members that travel encrypted);
//
//   void MakePlainRequest(const XEnc &enc, const XEncData &inner, X &plain, <unpaired members>);
//
// copies every member of X from the member of the same name in XEnc or
// XEncData. A member with no twin on the other side (one of XEnc or XEncData
// that X lacks, one of X that neither carries) becomes a parameter of its own,
// named like it: out for the first kind, in for the second. So a member added
// to one side of the module alone changes the signature, and a caller that
// does not handle it no longer builds, instead of the member arriving as 0.
#ifndef QUV_ASN_GEN_PLAIN_REQUEST_EMITTER_H_
#define QUV_ASN_GEN_PLAIN_REQUEST_EMITTER_H_

#include "model.h"

#include <ostream>
#include <string>
#include <vector>

namespace asngen {

class PlainRequestEmitter {
public:
    // classesHeader: the include name of the generated message classes.
    PlainRequestEmitter(const Model& model, std::string guard, std::string source, std::string classesHeader,
                        std::vector<std::string> plainRequests)
        : m_model(model),
          m_guard(std::move(guard)),
          m_source(std::move(source)),
          m_classesHeader(std::move(classesHeader)),
          m_plainRequests(std::move(plainRequests))
    {}
    // Throws std::runtime_error naming the type and member of the first
    // problem: a type missing, keySn or encData missing, a member in both XEnc
    // and XEncData, twins of different types, or a member that is no INTEGER,
    // OCTET STRING or list.
    void Emit(std::ostream& os) const;

private:
    void EmitConversion(std::ostream& os, const std::string& plainName) const;
    const Class& FindSequence(const std::string& name) const;

    const Model& m_model;
    std::string m_guard;
    std::string m_source;
    std::string m_classesHeader;
    std::vector<std::string> m_plainRequests;
};

}  // namespace asngen

#endif  // QUV_ASN_GEN_PLAIN_REQUEST_EMITTER_H_
