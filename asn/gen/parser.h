// Parses the ASN.1 subset of the message module: the module header with
// explicit tagging, and type assignments of SEQUENCE { members },
// SEQUENCE OF T and CHOICE { name [n] T, ... } over INTEGER, OCTET STRING,
// type references and inline SEQUENCE OF. Anything else is refused with the
// line where it stands, so the generator never guesses.
#ifndef QUV_ASN_GEN_PARSER_H_
#define QUV_ASN_GEN_PARSER_H_

#include "lexer.h"
#include "model.h"

namespace asngen {

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : m_tokens(std::move(tokens)) {}
    // Throws std::runtime_error naming the line of the first problem.
    ModuleSyntax ParseModule();

private:
    AssignmentSyntax ParseAssignment();
    std::vector<FieldSyntax> ParseFields(bool choice);
    TypeSyntax ParseType();
    void SkipConstraint();

    const Token& Peek(std::size_t ahead = 0) const;
    const Token& Next();
    bool Accept(const std::string& text);
    void Expect(const std::string& text);
    std::string ExpectWord();
    [[noreturn]] void Fail(const std::string& what) const;

    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
};

}  // namespace asngen

#endif  // QUV_ASN_GEN_PARSER_H_
