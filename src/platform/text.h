// Text helpers shared by every area: Unicode-aware trimming and lower-casing,
// and the double-quoted literal used in messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrask {

// Removes leading and trailing white space in the Unicode sense (ASCII space,
// \t \n \v \f \r, U+0085, U+00A0 and the space separators).
std::string_view trimSpace(std::string_view s);

// Unicode lower-casing; bytes that are not valid UTF-8 are kept as they are.
std::string toLower(std::string_view s);

// A double-quoted literal with backslash escapes for the quote, the backslash
// and non-printable characters (the message form of a name).
std::string quote(std::string_view s);

// Splits at every occurrence of sep; empty pieces are kept.
std::vector<std::string> split(std::string_view s, std::string_view sep);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len to
// the bytes used. Invalid input gives -1 with len 1.
int decodeRune(std::string_view s, size_t i, size_t& len);
void appendRune(std::string& out, int cp);

}  // namespace tovrask
