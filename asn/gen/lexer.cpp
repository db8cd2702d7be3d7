/*
 * Turns module text into Word, Number and Symbol tokens, each marked with the line it starts on,
 * and closes the list with one End token. Tokenize makes a single pass with m_pos, counting
 * newlines into m_line and dropping whitespace and comments through SkipComment. The two-character
 * "--" test comes before the single-character symbols, so a lone '-' becomes a Symbol only when no
 * second '-' follows it.
 */
#include "lexer.h"

#include <cctype>
#include <stdexcept>

namespace asngen {

void Lexer::SkipComment()
{
    // Steps over the opening "--", then stops after a closing "--" or at the newline. The newline
    // is left in place so Tokenize still counts it. For example, "-- a -- INTEGER" resumes at "
    // INTEGER".
    m_pos += 2;
    while (m_pos < m_text.size() && m_text[m_pos] != '\n') {
        if (m_text.compare(m_pos, 2, "--") == 0) {
            m_pos += 2;
            return;
        }
        ++m_pos;
    }
}

std::vector<Token> Lexer::Tokenize()
{
    std::vector<Token> tokens;
    while (m_pos < m_text.size()) {
        const char c = m_text[m_pos];
        if (c == '\n') {
            ++m_line;
            ++m_pos;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++m_pos;
        } else if (m_text.compare(m_pos, 2, "--") == 0) {
            SkipComment();
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            std::size_t end = m_pos;
            // A hyphen belongs to a name only between two name characters.
            while (end < m_text.size() &&
                   (std::isalnum(static_cast<unsigned char>(m_text[end])) || m_text[end] == '_' ||
                    (m_text[end] == '-' && end + 1 < m_text.size() &&
                     std::isalnum(static_cast<unsigned char>(m_text[end + 1])))))
                ++end;
            // For example, "key-sn" is one Word, while in "Foo-- x" the word ends at "Foo" because
            // the second '-' is not a name character.
            tokens.push_back({Token::Kind::Word, m_text.substr(m_pos, end - m_pos), m_line});
            m_pos = end;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t end = m_pos;
            while (end < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[end])))
                ++end;
            tokens.push_back({Token::Kind::Number, m_text.substr(m_pos, end - m_pos), m_line});
            m_pos = end;
        } else if (m_text.compare(m_pos, 3, "::=") == 0) {
            tokens.push_back({Token::Kind::Symbol, "::=", m_line});
            m_pos += 3;
        } else if (m_text.compare(m_pos, 2, "..") == 0) {
            tokens.push_back({Token::Kind::Symbol, "..", m_line});
            m_pos += 2;
        } else if (std::string("{}[](),;-").find(c) != std::string::npos) {
            tokens.push_back({Token::Kind::Symbol, std::string(1, c), m_line});
            ++m_pos;
        } else {
            throw std::runtime_error("line " + std::to_string(m_line) + ": unexpected character '" + std::string(1, c) +
                                     "'");
        }
    }
    // The End token keeps the last line number, so a parser error at end of file still names a
    // line.
    tokens.push_back({Token::Kind::End, "", m_line});
    return tokens;
}

}  // namespace asngen
