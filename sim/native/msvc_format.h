// The runtime's formatters with the Microsoft meaning of the conversions, for programs written
// against it (wide characters are UTF-16, char16_t): in a wide format %s is a wide string and %S
// a narrow one, in a narrow format the other way round. At most `count` characters are written;
// when the text does not fit, -1 (the buffer holds its first `count` characters, unterminated);
// when it fits exactly, `count` and no terminator.
#pragma once

#include <cstdarg>
#include <cstddef>

int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list arguments);
int _vsnprintf(char* buffer, size_t count, const char* format, va_list arguments);
int _snwprintf(char16_t* buffer, size_t count, const char16_t* format, ...);
