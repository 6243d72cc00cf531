// UTF-16 text for the Native API stand-in and its programs' tests: to narrow text and to UTF-8.
#pragma once

#include <cstddef>
#include <string>


namespace sim::native {

// Each character below 0x100 as its byte, any other as '?' (what a single-byte code page keeps).
std::string narrow(const char16_t* text, size_t length);
// As UTF-8 (a lone surrogate becomes U+FFFD).
std::string narrow_utf8(const char16_t* text, size_t length);
// Each byte as the character of that value.
std::u16string widen(const std::string& text);

}  // namespace sim::native
