// quv_asn_gen: generates the message classes of an ASN.1 module.
//
//   quv_asn_gen MODULE.asn1 OUT.h OUT.cpp [FILL.h]
//   quv_asn_gen --plain-requests MODULE.asn1 CLASSES.h OUT.h REQUEST...
//
// OUT.h/OUT.cpp hold the classes; FILL.h, when asked for, the test-value
// fillers. The second form writes into OUT.h the conversion of each encrypted
// REQUEST into its plain twin, over the classes included as CLASSES.h. Files
// are written only when their text changed, so a rebuild after an unrelated
// edit of the module recompiles nothing else.
#include "fill_emitter.h"
#include "header_emitter.h"
#include "lexer.h"
#include "parser.h"
#include "plain_request_emitter.h"
#include "resolver.h"
#include "source_emitter.h"

#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteIfChanged(const std::string& path, const std::string& text)
{
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream old;
            old << in.rdbuf();
            if (old.str() == text)
                return;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string BaseName(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GuardFor(const std::string& path)
{
    std::string guard;
    for (char c : BaseName(path))
        guard += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
    return guard + "_GENERATED_";
}

asngen::Model ReadModel(const std::string& modulePath)
{
    asngen::Lexer lexer(ReadFile(modulePath));
    asngen::Parser parser(lexer.Tokenize());
    asngen::ModuleSyntax syntax = parser.ParseModule();
    asngen::Resolver resolver;
    return resolver.Resolve(syntax);
}

int GeneratePlainRequests(int argc, char** argv)
{
    if (argc < 6) {
        std::cerr << "usage: " << argv[0] << " --plain-requests MODULE.asn1 CLASSES.h OUT.h REQUEST...\n";
        return 2;
    }
    const std::string modulePath = argv[2];
    try {
        const asngen::Model model = ReadModel(modulePath);
        std::ostringstream header;
        asngen::PlainRequestEmitter(model, GuardFor(argv[4]), BaseName(modulePath), argv[3],
                                    std::vector<std::string>(argv + 5, argv + argc))
            .Emit(header);
        WriteIfChanged(argv[4], header.str());
    } catch (const std::exception& e) {
        std::cerr << modulePath << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--plain-requests")
        return GeneratePlainRequests(argc, argv);
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: " << argv[0] << " MODULE.asn1 OUT.h OUT.cpp [FILL.h]\n";
        return 2;
    }
    const std::string modulePath = argv[1];
    try {
        const asngen::Model model = ReadModel(modulePath);

        const std::string source = BaseName(modulePath);
        std::ostringstream header;
        asngen::HeaderEmitter(model, GuardFor(argv[2]), source).Emit(header);
        std::ostringstream code;
        asngen::SourceEmitter(model, BaseName(argv[2]), source).Emit(code);
        WriteIfChanged(argv[2], header.str());
        WriteIfChanged(argv[3], code.str());
        if (argc == 5) {
            std::ostringstream fill;
            asngen::FillEmitter(model, GuardFor(argv[4]), source).Emit(fill);
            WriteIfChanged(argv[4], fill.str());
        }
    } catch (const std::exception& e) {
        std::cerr << modulePath << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
