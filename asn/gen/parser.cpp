/*
 * Recursive-descent parser that turns the Lexer's token list into a ModuleSyntax. ParseModule
 * reads the header and then calls ParseAssignment until END. ParseAssignment branches to
 * ParseFields or ParseType, and ParseType calls SkipConstraint after the builtins. Peek, Next,
 * Accept and Expect share m_pos. Fail throws with the line of the token at m_pos, so every message
 * points at where parsing stopped.
 */
#include "parser.h"

#include <cctype>
#include <stdexcept>

namespace asngen {

const Token& Parser::Peek(std::size_t ahead) const
{
    std::size_t at = m_pos + ahead;
    // Any lookahead past the end returns the last token, which the Lexer always makes End.
    return at < m_tokens.size() ? m_tokens[at] : m_tokens.back();
}

const Token& Parser::Next()
{
    const Token& t = Peek();
    // Next never moves past the last token, so repeated calls at end of file keep returning End.
    if (m_pos < m_tokens.size() - 1)
        ++m_pos;
    return t;
}

bool Parser::Accept(const std::string& text)
{
    // End is never accepted, so an Expect at end of file reports "found end of file".
    if (Peek().kind == Token::Kind::End || Peek().text != text)
        return false;
    Next();
    return true;
}

void Parser::Expect(const std::string& text)
{
    if (!Accept(text))
        Fail("expected '" + text + "'");
}

std::string Parser::ExpectWord()
{
    if (Peek().kind != Token::Kind::Word)
        Fail("expected a name");
    return Next().text;
}

void Parser::Fail(const std::string& what) const
{
    const Token& t = Peek();
    std::string found = t.kind == Token::Kind::End ? "end of file" : "'" + t.text + "'";
    throw std::runtime_error("line " + std::to_string(t.line) + ": " + what + ", found " + found);
}

ModuleSyntax Parser::ParseModule()
{
    ModuleSyntax module;
    module.name = ExpectWord();
    Expect("DEFINITIONS");
    // Only the EXPLICIT TAGS clause or no tagging clause at all gets past this point.
    if (Accept("IMPLICIT") || Accept("AUTOMATIC"))
        Fail("only EXPLICIT TAGS is supported");
    if (Accept("EXPLICIT"))
        Expect("TAGS");
    Expect("::=");
    Expect("BEGIN");
    if (Peek().text == "IMPORTS" || Peek().text == "EXPORTS")
        Fail("IMPORTS and EXPORTS are not supported");
    while (!Accept("END")) {
        if (Peek().kind == Token::Kind::End)
            Fail("expected END");
        module.assignments.push_back(ParseAssignment());
    }
    // Only the End token may follow END.
    if (Peek().kind != Token::Kind::End)
        Fail("text after END");
    return module;
}

AssignmentSyntax Parser::ParseAssignment()
{
    AssignmentSyntax a;
    a.line = Peek().line;
    a.name = ExpectWord();
    // a.name is never empty here, because the Lexer starts every Word with a letter.
    if (!std::isupper(static_cast<unsigned char>(a.name[0])))
        Fail("a type name starts with an upper-case letter");
    Expect("::=");
    if (Accept("CHOICE")) {
        a.form = AssignmentSyntax::Form::Choice;
        a.fields = ParseFields(true);
    } else if (Peek().text == "SEQUENCE" && Peek(1).text == "{") {
        Next();
        a.form = AssignmentSyntax::Form::Sequence;
        a.fields = ParseFields(false);
    } else if (Peek().text == "SEQUENCE") {
        a.form = AssignmentSyntax::Form::SequenceOf;
        a.element = ParseType();
        // ParseType returns the whole SequenceOf, and only its element is kept. For example, "Ids
        // ::= SEQUENCE OF INTEGER" leaves a.element with the Integer form.
        TypeSyntax list = std::move(a.element);
        a.element = std::move(*list.element);
    } else {
        Fail("expected SEQUENCE, SEQUENCE OF or CHOICE");
    }
    return a;
}

std::vector<FieldSyntax> Parser::ParseFields(bool choice)
{
    std::vector<FieldSyntax> fields;
    Expect("{");
    // Takes at least one field. Empty braces or a trailing comma fail in ExpectWord.
    do {
        FieldSyntax f;
        f.line = Peek().line;
        f.name = ExpectWord();
        if (!std::islower(static_cast<unsigned char>(f.name[0])))
            Fail("a member name starts with a lower-case letter");
        if (choice) {
            Expect("[");
            if (Peek().kind != Token::Kind::Number)
                Fail("expected a tag number");
            f.tag = std::stoi(Next().text);
            Expect("]");
            // Writing EXPLICIT after the tag is optional, and it means the same as leaving it out.
            Accept("EXPLICIT");
            if (Peek().text == "IMPLICIT")
                Fail("IMPLICIT tags are not supported");
        } else if (Peek().text == "[") {
            Fail("tagged SEQUENCE members are not supported");
        }
        // Catches a name that is followed directly by OPTIONAL or DEFAULT, before ParseType
        // reports a less helpful error.
        if (Peek().text == "OPTIONAL" || Peek().text == "DEFAULT")
            Fail("expected a type");
        f.type = ParseType();
        if (Peek().text == "OPTIONAL" || Peek().text == "DEFAULT")
            Fail("OPTIONAL and DEFAULT members are not supported");
        fields.push_back(std::move(f));
    } while (Accept(","));
    Expect("}");
    return fields;
}

TypeSyntax Parser::ParseType()
{
    TypeSyntax t;
    t.line = Peek().line;
    if (Accept("INTEGER")) {
        // Named numbers are refused here; otherwise SkipConstraint would leave the "{" for a
        // caller to choke on.
        if (Peek().text == "{")
            Fail("named numbers are not supported");
        t.form = TypeSyntax::Form::Integer;
        SkipConstraint();
    } else if (Accept("OCTET")) {
        Expect("STRING");
        t.form = TypeSyntax::Form::OctetString;
        SkipConstraint();
    } else if (Accept("SEQUENCE")) {
        if (Peek().text == "{")
            Fail("inline SEQUENCE types are not supported; name the type");
        // Allows "SEQUENCE SIZE (1..8) OF T", where the constraint stands between SEQUENCE and OF.
        SkipConstraint();
        Expect("OF");
        t.form = TypeSyntax::Form::SequenceOf;
        t.element = std::make_unique<TypeSyntax>(ParseType());
        if (t.element->form == TypeSyntax::Form::SequenceOf)
            Fail("a SEQUENCE OF of SEQUENCE OF is not supported");
    } else if (Peek().kind == Token::Kind::Word && std::isupper(static_cast<unsigned char>(Peek().text[0])) &&
               Peek().text != "CHOICE" && Peek().text != "SET") {
        // The builtin keywords were consumed above; CHOICE and SET are excluded because they
        // cannot be referenced inline.
        t.form = TypeSyntax::Form::Reference;
        t.reference = Next().text;
    } else {
        Fail("expected INTEGER, OCTET STRING, SEQUENCE OF or a type name");
    }
    return t;
}

// Size and value constraints do not change the encoding: skip "(...)" and
// "SIZE (...)".
void Parser::SkipConstraint()
{
    // SIZE must be followed by '(', which the next Accept then consumes.
    if (Accept("SIZE") && Peek().text != "(")
        Fail("expected '(' after SIZE");
    if (!Accept("("))
        return;
    // Counts nesting so that "(SIZE (1..8))" ends at its outer ')': depth goes 1, 2, 1, 0.
    for (int depth = 1; depth > 0;) {
        const Token& t = Next();
        if (t.kind == Token::Kind::End)
            Fail("unclosed constraint");
        if (t.text == "(")
            ++depth;
        else if (t.text == ")")
            --depth;
    }
}

}  // namespace asngen
