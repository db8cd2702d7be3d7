/*
 * Formats printf-style log messages so that control characters inside %s and %c arguments come out
 * as visible escapes. FormatLogMessage first walks the format with EscapeFinder, which pulls each
 * argument with its conversion's type but writes nothing. If none holds a control character, the
 * whole list goes to vsnprintf through FormatPlain. Otherwise a second walk with EscapingWriter
 * rebuilds each conversion, prints it alone with snprintf, escapes the %s and %c texts, and copies
 * the text between conversions. Each walk takes its own va_copy, so both start from the caller's
 * first argument.
 */
#include "log_format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovr_lib {

namespace {

// 'q' is read as LongLong and 'Z' as Size, and LengthText writes both back as "ll" and "z".
enum class LengthMod { None, Char, Short, Long, LongLong, IntMax, Size, PtrDiff, LongDouble };

// One conversion of a format, from its '%' to its conversion letter.
struct Conversion {
    const char* pSpec = nullptr;  // the conversion as written
    size_t nSpecLength = 0;
    // Holds at most 7 flag characters plus the terminating zero. Further flags are skipped, not
    // stored.
    char szFlags[8] = {};
    int nWidth = 0;       // as written; 0 when none or '*'
    int nPrecision = -1;  // as written; -1 when none or '*'
    bool bStarWidth = false;
    bool bStarPrecision = false;
    LengthMod length = LengthMod::None;
    // Stays '\0' when the format ends after the modifiers, and VisitArgument then treats the
    // conversion as Nothing.
    char cType = '\0';
};

// Bytes 0x00 to 0x1f and 0x7f. Bytes from 0x80 up are not control, so UTF-8 text passes unchanged.
bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

const char* ParseNumber(const char* p, int& nValue)
{
    nValue = 0;
    // Digits stop being taken once the value reaches 100000, so the value stays below 1000000. For
    // example, "%1234567d" reads width 123456 and leaves "7d", whose '7' then becomes the
    // conversion letter.
    while (*p >= '0' && *p <= '9' && nValue < 100000) {
        nValue = nValue * 10 + (*p++ - '0');
    }
    return p;
}

const char* ParseLength(const char* p, LengthMod& length)
{
    // The two-letter forms are tested first so that "hh" and "ll" are not read as a single 'h' or
    // 'l'. An unknown letter leaves both p and length unchanged.
    if (p[0] == 'h' && p[1] == 'h') {
        length = LengthMod::Char;
        return p + 2;
    }
    if (p[0] == 'l' && p[1] == 'l') {
        length = LengthMod::LongLong;
        return p + 2;
    }
    switch (*p) {
    case 'h':
        length = LengthMod::Short;
        break;
    case 'l':
        length = LengthMod::Long;
        break;
    case 'q':
        length = LengthMod::LongLong;
        break;
    case 'j':
        length = LengthMod::IntMax;
        break;
    case 'z':
    case 'Z':
        length = LengthMod::Size;
        break;
    case 't':
        length = LengthMod::PtrDiff;
        break;
    case 'L':
        length = LengthMod::LongDouble;
        break;
    default:
        return p;
    }
    return p + 1;
}

const char* LengthText(LengthMod length)
{
    switch (length) {
    case LengthMod::Char:
        return "hh";
    case LengthMod::Short:
        return "h";
    case LengthMod::Long:
        return "l";
    case LengthMod::LongLong:
        return "ll";
    case LengthMod::IntMax:
        return "j";
    case LengthMod::Size:
        return "z";
    case LengthMod::PtrDiff:
        return "t";
    case LengthMod::LongDouble:
        return "L";
    default:
        return "";
    }
}

// The conversion rebuilt from its fields, for snprintf.
std::string BuildSpec(const Conversion& conv)
{
    // Rebuilt from the fields rather than copied from pSpec, so modifier spellings are normalised.
    // For example, "%qd" becomes "%lld" and "%-08.3Zu" becomes "%-08.3zu".
    std::string strSpec = "%";
    strSpec += conv.szFlags;
    if (conv.bStarWidth) {
        strSpec += '*';
    } else if (conv.nWidth > 0) {
        strSpec += std::to_string(conv.nWidth);
    }
    if (conv.bStarPrecision) {
        strSpec += ".*";
    } else if (conv.nPrecision >= 0) {
        strSpec += "." + std::to_string(conv.nPrecision);
    }
    strSpec += LengthText(conv.length);
    strSpec += conv.cType;
    return strSpec;
}

// Parses the conversion that starts at pStart (a '%'); returns where the
// format goes on after it.
const char* ParseConversion(const char* pStart, Conversion& conv)
{
    const char* p = pStart + 1;
    size_t nFlags = 0;
    while (*p != '\0' && strchr("-+ #0'I", *p) != nullptr) {
        // nFlags + 1 < 8 leaves room for the terminating zero in szFlags.
        if (nFlags + 1 < sizeof(conv.szFlags)) {
            conv.szFlags[nFlags++] = *p;
        }
        ++p;
    }
    if (*p == '*') {
        conv.bStarWidth = true;
        ++p;
    } else {
        p = ParseNumber(p, conv.nWidth);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            conv.bStarPrecision = true;
            ++p;
        } else {
            // A '.' with no digits gives precision 0, as printf reads "%.s".
            p = ParseNumber(p, conv.nPrecision);
        }
    }
    p = ParseLength(p, conv.length);
    // At the end of the string p is not moved past the terminator, so WalkFormat's loop stops
    // there.
    if (*p != '\0') {
        conv.cType = *p++;
    }
    conv.pSpec = pStart;
    // The length lets EscapingWriter::Nothing copy an unknown conversion exactly as written.
    conv.nSpecLength = static_cast<size_t>(p - pStart);
    return p;
}

// snprintf of one conversion with its '*' values (0 to 2 of them) and value.
template <class T>
void AppendPrintf(std::string& strOut, const char* pszSpec, const int* pStars, int nStars, T value)
{
    // Called at most twice: once into the stack buffer, and once more into an exact-size string
    // when the first result did not fit.
    auto print = [&](char* pBuf, size_t nSize) {
        switch (nStars) {
        case 0:
            return snprintf(pBuf, nSize, pszSpec, value);
        case 1:
            return snprintf(pBuf, nSize, pszSpec, pStars[0], value);
        default:
            return snprintf(pBuf, nSize, pszSpec, pStars[0], pStars[1], value);
        }
    };
    char small[128];
    const int nLength = print(small, sizeof(small));
    // A negative result appends nothing for this conversion.
    if (nLength < 0) {
        return;
    }
    // nLength excludes the terminating zero, so a value of 128 or more means the stack buffer was
    // cut short.
    if (static_cast<size_t>(nLength) < sizeof(small)) {
        strOut.append(small, static_cast<size_t>(nLength));
        return;
    }
    // One byte more for snprintf's terminating zero, which is not appended.
    std::string strBig(static_cast<size_t>(nLength) + 1, '\0');
    print(&strBig[0], strBig.size());
    strOut.append(strBig, 0, static_cast<size_t>(nLength));
}

// One conversion's argument, taken from the list with its '*' values.
struct Argument {
    // A reference is enough because an Argument lives only during one VisitArgument call, inside
    // the loop that owns the Conversion.
    const Conversion& conv;
    // The '*' values in list order: width first, then precision. nStars counts how many of the two
    // are used.
    int stars[2];
    int nStars;
};

// Takes the conversion's argument from the list with its own type and hands
// it to the visitor: Text for %s, Char for %c, Value for every other type,
// Nothing when the conversion takes none.
template <class Visitor>
void VisitArgument(const Conversion& conv, va_list* pArgs, Visitor& visitor)
{
    Argument arg{conv, {0, 0}, 0};
    // The '*' values precede the converted value in the list, in the same order as in the format.
    if (conv.bStarWidth) {
        arg.stars[arg.nStars++] = va_arg(*pArgs, int);
    }
    if (conv.bStarPrecision) {
        arg.stars[arg.nStars++] = va_arg(*pArgs, int);
    }
    const LengthMod length = conv.length;
    switch (conv.cType) {
    case 's':
        if (length == LengthMod::Long) {
            // Wide %ls texts are neither scanned nor escaped; they are printed as written.
            visitor.Value(arg, va_arg(*pArgs, const wchar_t*));
        } else {
            const char* pText = va_arg(*pArgs, const char*);
            visitor.Text(arg, pText != nullptr ? pText : "(null)");
        }
        break;
    case 'c':
        if (length == LengthMod::Long) {
            visitor.Value(arg, va_arg(*pArgs, wint_t));
        } else {
            // A %c argument arrives promoted to int through the variadic call.
            visitor.Char(arg, va_arg(*pArgs, int));
        }
        break;
    case 'd':
    case 'i':
        if (length == LengthMod::Long) {
            visitor.Value(arg, va_arg(*pArgs, long));
        } else if (length == LengthMod::LongLong) {
            visitor.Value(arg, va_arg(*pArgs, long long));
        } else if (length == LengthMod::IntMax) {
            visitor.Value(arg, va_arg(*pArgs, intmax_t));
        } else if (length == LengthMod::Size) {
            // The signed size form is taken as ssize_t, the same width as size_t.
            visitor.Value(arg, va_arg(*pArgs, ssize_t));
        } else if (length == LengthMod::PtrDiff) {
            visitor.Value(arg, va_arg(*pArgs, ptrdiff_t));
        } else {
            visitor.Value(arg, va_arg(*pArgs, int));
        }
        break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        if (length == LengthMod::Long) {
            visitor.Value(arg, va_arg(*pArgs, unsigned long));
        } else if (length == LengthMod::LongLong) {
            visitor.Value(arg, va_arg(*pArgs, unsigned long long));
        } else if (length == LengthMod::IntMax) {
            visitor.Value(arg, va_arg(*pArgs, uintmax_t));
        } else if (length == LengthMod::Size) {
            visitor.Value(arg, va_arg(*pArgs, size_t));
        } else if (length == LengthMod::PtrDiff) {
            visitor.Value(arg, va_arg(*pArgs, ptrdiff_t));
        } else {
            visitor.Value(arg, va_arg(*pArgs, unsigned int));
        }
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (length == LengthMod::LongDouble) {
            visitor.Value(arg, va_arg(*pArgs, long double));
        } else {
            visitor.Value(arg, va_arg(*pArgs, double));
        }
        break;
    case 'p':
        visitor.Value(arg, va_arg(*pArgs, void*));
        break;
    case 'n':
        // The %n pointer is taken so that later arguments stay aligned, and it is never passed on
        // to snprintf.
        va_arg(*pArgs, void*);
        break;  // stores nothing and writes nothing
    default:
        // An unknown letter takes no argument beyond any '*' values already read.
        visitor.Nothing(arg);
        break;  // not a conversion: kept as text
    }
}

// The length of a %s text as printf reads it: the precision bounds what is
// read, and the text need not end within it.
size_t TextLength(const Argument& arg, const char* pText)
{
    // The precision star is always the last one taken, whether or not the width is also a star.
    // For "%*.*s" with 10 and 3, stars holds {10, 3} and the precision is 3.
    const int nPrecision = arg.conv.bStarPrecision ? arg.stars[arg.nStars - 1] : arg.conv.nPrecision;
    // strnlen keeps the read within the precision, so a text that is not terminated within that
    // bound is never read past it.
    return nPrecision >= 0 ? strnlen(pText, static_cast<size_t>(nPrecision)) : strlen(pText);
}

// Whether a %s or %c argument holds a control character.
struct EscapeFinder {
    bool bFound = false;

    void Text(const Argument& arg, const char* pText)
    {
        const size_t nLength = TextLength(arg, pText);
        // Stops at the first control character found.
        for (size_t i = 0; i < nLength && !bFound; ++i) {
            bFound = IsControl(static_cast<unsigned char>(pText[i]));
        }
    }
    void Char(const Argument&, int nChar) { bFound = bFound || IsControl(static_cast<unsigned char>(nChar)); }
    // Wide texts and numbers never count as holding a control character.
    template <class T>
    void Value(const Argument&, T)
    {}
    void Nothing(const Argument&) {}
};

// Formats each conversion, escaping the %s and %c arguments.
struct EscapingWriter {
    std::string& strOut;

    // Only the flags and width are applied, because the precision already bounded the raw text
    // before escaping. With "%-6.2s" and "a\nb", the two bytes "a\n" become three characters,
    // which are then padded to 6.
    void Escaped(const Argument& arg, const std::string& strEscaped)
    {
        // When the width is a star it is always stars[0].
        const int nWidth = arg.conv.bStarWidth ? arg.stars[0] : arg.conv.nWidth;
        // Room for '%', up to 7 flags, "*s" and the terminating zero.
        char szSpec[sizeof(arg.conv.szFlags) + 4];
        snprintf(szSpec, sizeof(szSpec), "%%%s*s", arg.conv.szFlags);
        AppendPrintf(strOut, szSpec, &nWidth, 1, strEscaped.c_str());
    }
    void Text(const Argument& arg, const char* pText)
    {
        Escaped(arg, EscapeControlChars(pText, TextLength(arg, pText)));
    }
    void Char(const Argument& arg, int nChar)
    {
        const char c = static_cast<char>(nChar);
        if (IsControl(static_cast<unsigned char>(c))) {
            Escaped(arg, EscapeControlChars(&c, 1));
        } else {
            // A char that is not a control character goes through normal %c formatting with its
            // full conversion.
            Value(arg, nChar);
        }
    }
    template <class T>
    void Value(const Argument& arg, T value)
    {
        AppendPrintf(strOut, BuildSpec(arg.conv).c_str(), arg.stars, arg.nStars, value);
    }
    // Unknown conversions are kept as text exactly as written.
    void Nothing(const Argument& arg) { strOut.append(arg.conv.pSpec, arg.conv.nSpecLength); }
};

// Calls the visitor with each conversion's argument in turn and, when given,
// appends the text between conversions.
template <class Visitor>
void WalkFormat(const char* pszFormat, va_list args, Visitor& visitor, std::string* pText)
{
    va_list ap;
    // Each walk reads its own copy, so the finder's pass leaves the caller's list unread for the
    // writer or for FormatPlain.
    va_copy(ap, args);
    const char* p = pszFormat;
    while (*p != '\0') {
        const char* pPercent = strchr(p, '%');
        if (pPercent == nullptr) {
            // Text outside the conversions is gathered only when pText is given; the finder's walk
            // passes nullptr.
            if (pText != nullptr) {
                pText->append(p);
            }
            break;
        }
        if (pText != nullptr) {
            pText->append(p, static_cast<size_t>(pPercent - p));
        }
        // "%%" takes no argument and becomes one '%'.
        if (pPercent[1] == '%') {
            if (pText != nullptr) {
                *pText += '%';
            }
            p = pPercent + 2;
            continue;
        }
        Conversion conv;
        p = ParseConversion(pPercent, conv);
        VisitArgument(conv, &ap, visitor);
    }
    va_end(ap);
}

}  // namespace

std::string EscapeControlChars(const char* pText, size_t nLength)
{
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    strOut.reserve(nLength);
    for (size_t i = 0; i < nLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(pText[i]);
        // Newline becomes "\n" and tab becomes "\t". Every other control byte becomes "\x"
        // followed by two lowercase hex digits, so 0x1b becomes "\x1b".
        if (!IsControl(c)) {
            strOut += static_cast<char>(c);
        } else if (c == '\n') {
            strOut += "\\n";
        } else if (c == '\t') {
            strOut += "\\t";
        } else {
            strOut += "\\x";
            strOut += kHex[c >> 4];
            strOut += kHex[c & 0xf];
        }
    }
    return strOut;
}

std::string EscapeControlChars(const std::string& strText)
{
    return EscapeControlChars(strText.data(), strText.size());
}

std::string FormatPlain(const char* pszFormat, va_list args)
{
    va_list ap;
    va_copy(ap, args);
    char small[512];
    // vsnprintf uses up ap, so a fresh copy is taken before the second pass.
    const int nLength = vsnprintf(small, sizeof(small), pszFormat, ap);
    va_end(ap);
    if (nLength < 0) {
        return std::string();
    }
    // A result of 512 or more means the stack buffer was cut short, and the text is formatted
    // again at its full length.
    if (static_cast<size_t>(nLength) < sizeof(small)) {
        return std::string(small, static_cast<size_t>(nLength));
    }
    std::string strText(static_cast<size_t>(nLength) + 1, '\0');
    va_copy(ap, args);
    vsnprintf(&strText[0], strText.size(), pszFormat, ap);
    va_end(ap);
    strText.resize(static_cast<size_t>(nLength));
    return strText;
}

std::string FormatLogMessage(const char* pszFormat, va_list args)
{
    // Most lines hold no control character: vsnprintf makes them at its own
    // speed, and only the others are formatted conversion by conversion.
    EscapeFinder finder;
    WalkFormat(pszFormat, args, finder, nullptr);
    if (!finder.bFound) {
        return FormatPlain(pszFormat, args);
    }
    std::string strOut;
    EscapingWriter writer{strOut};
    WalkFormat(pszFormat, args, writer, &strOut);
    return strOut;
}

}  // namespace tovr_lib
