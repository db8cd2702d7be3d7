/*
 * Finds classes by name and builds the identifier octets of a constructed context tag [n], either
 * as bytes or packed into a word.
 */
#include "model.h"

namespace asngen {

const Class *Model::Find(const std::string &name) const
{
    // Linear scan that returns the first class with the name, or nullptr when there is none.
    for (const Class &c : classes)
        if (c.name == name)
            return &c;
    return nullptr;
}

std::vector<unsigned char> ContextTagOctets(int number)
{
    const unsigned char kContextConstructed = 0xA0;
    if (number < 31)
        return {static_cast<unsigned char>(kContextConstructed | number)};
    // Tags of 31 and above: 0xBF, then base-128 digits with the top bit set on all but the last;
    // [200] gives 0xBF 0x81 0x48.
    std::vector<unsigned char> digits;
    for (int rest = number; rest > 0; rest >>= 7)
        digits.insert(digits.begin(), static_cast<unsigned char>(rest & 0x7F));
    for (std::size_t i = 0; i + 1 < digits.size(); ++i)
        digits[i] |= 0x80;
    digits.insert(digits.begin(), static_cast<unsigned char>(kContextConstructed | 0x1F));
    return digits;
}

unsigned long ContextTagId(int number)
{
    unsigned long id = 0;
    int shift = 24;
    for (unsigned char octet : ContextTagOctets(number)) {
        // [200] packs to 0xBF814800.
        id |= static_cast<unsigned long>(octet) << shift;
        shift -= 8;
    }
    return id;
}

}  // namespace asngen
