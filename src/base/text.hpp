#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The code point at the front of text and the bytes it takes; length 0 when the text is empty or
// does not start with a valid UTF-8 sequence (overlong forms, surrogates and values above
// U+10FFFF are not valid).
struct utf8Sequence {
  char32_t value = 0;
  std::size_t length = 0;
};
utf8Sequence decodeUtf8(std::string_view text);

// UTF-8 to UTF-16. Bytes that are not valid UTF-8 become U+FFFD, one per bad byte.
std::u16string utf8ToUtf16(std::string_view text);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// Appends a number in plain decimal.
void appendDecimal(std::string& out, std::int64_t value);
void appendDecimal(std::string& out, std::uint64_t value);

// The value of a hexadecimal digit in either letter case, or -1 for any other character.
int hexDigitValue(char c);

// ASCII-only case-insensitive comparison.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
