// Splits ASN.1 module text into tokens, dropping comments ("--" up to the end
// of the line or the next "--").
#ifndef QUV_ASN_GEN_LEXER_H_
#define QUV_ASN_GEN_LEXER_H_

#include <string>
#include <vector>

namespace asngen {

struct Token {
    enum class Kind { Word, Number, Symbol, End };
    Kind kind = Kind::End;
    std::string text;
    int line = 0;
};

class Lexer {
public:
    explicit Lexer(std::string text) : m_text(std::move(text)) {}
    // Throws std::runtime_error on a character that starts no token.
    std::vector<Token> Tokenize();

private:
    void SkipComment();

    std::string m_text;
    std::size_t m_pos = 0;
    int m_line = 1;
};

}  // namespace asngen

#endif  // QUV_ASN_GEN_LEXER_H_
