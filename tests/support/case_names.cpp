/*
 * Turns a case's description into a test name by joining its words with capitals.
 */
#include "case_names.h"

#include <cctype>

namespace worker::testing {

std::string caseName(std::string_view words)
{
    std::string name;
    bool startsAWord = true;
    for (const char c : words) {
        // std::isalnum and std::toupper are undefined for negative values, which a plain char can
        // have.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0) {
            name += startsAWord ? static_cast<char>(std::toupper(byte)) : c;
            startsAWord = false;
        } else {
            startsAWord = true;
        }
    }
    return name;
}

} // namespace worker::testing
