// The runtime's formatters with the Microsoft meaning of %s and %S, and the text conversions.
#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/native/msvc_format.h"
#include "sim/native/text.h"

namespace sim::native {

// Each UTF-16 unit below 0x100 becomes one byte of the same value, and any other unit becomes '?'.
// A surrogate pair therefore gives two '?', and u"é€" gives "\xE9?".
std::string narrow(const char16_t* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += text[i] < 0x100 ? (char)text[i] : '?';
    }
    return out;
}

// Encodes to UTF-8. A high surrogate directly followed by a low one is joined into one code point,
// and a lone surrogate becomes U+FFFD. For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
// = 0x1F600, which is written as the bytes F0 9F 98 80.
std::string narrow_utf8(const char16_t* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Each byte, taken as unsigned, becomes one unit, so UTF-8 is not decoded: "é" in UTF-8 becomes
// the two units 0xC3 0xA9.
std::u16string widen(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text) {
        out += (char16_t)c;
    }
    return out;
}

namespace {

// Counts units up to the terminator; `s` must be non-null and terminated.
size_t wide_length(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0) {
        n++;
    }
    return n;
}

// One formatter for both widths: `Char` is the format's character type. %s takes a string of
// the format's width and %S one of the other; %c and %C likewise. Flags, width, precision and
// the size prefixes h, l, ll, I64, I32, I and z are understood for d, i, u, x, X, o, c, s, S, p.
template <typename Char>
std::basic_string<Char> format(const Char* f, va_list arguments) {
    std::basic_string<Char> out;
    while (*f != 0) {
        if (*f != '%') {
            out += *f++;
            continue;
        }
        f++;
        if (*f == '%') {
            out += (Char)'%';
            f++;
            continue;
        }
        // Flags, width and precision are gathered as narrow text so that numeric conversions can
        // hand them to the host snprintf with a host length modifier added.
        std::string directive = "%";
        while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') {
            directive += (char)*f++;
        }
        int width = -1;
        // A '*' width is taken from the arguments and written into the directive as digits, so
        // snprintf needs no extra argument. A negative value such as -5 lands as "-5", which
        // left-justifies.
        if (*f == '*') {
            width = va_arg(arguments, int);
            directive += std::to_string(width);
            f++;
        }
        while (*f >= '0' && *f <= '9') {
            directive += (char)*f++;
        }
        int precision = -1;
        // Precision digits are both kept in the directive and parsed, because %s and %S truncate
        // by hand rather than through snprintf.
        if (*f == '.') {
            directive += (char)*f++;
            precision = 0;
            if (*f == '*') {
                precision = va_arg(arguments, int);
                directive += std::to_string(precision);
                f++;
            }
            while (*f >= '0' && *f <= '9') {
                precision = precision * 10 + (*f - '0');
                directive += (char)*f++;
            }
        }
        int size = 0;  // 0 int, 1 long (32 bits here as there), 2 64-bit, 3 pointer-sized, -1 short
        if (*f == 'h') {
            size = -1;
            f++;
        } else if (*f == 'l') {
            f++;
            size = 1;
            if (*f == 'l') {
                size = 2;
                f++;
            }
        } else if (*f == 'I') {
            f++;
            if (f[0] == '6' && f[1] == '4') {
                size = 2;
                f += 2;
            } else if (f[0] == '3' && f[1] == '2') {
                size = 0;
                f += 2;
            } else {
                size = 3;
            }
        } else if (*f == 'z') {
            size = 3;
            f++;
        }
        // A format that ends inside a directive drops that directive and stops.
        Char conversion = *f;
        if (conversion == 0) {
            break;
        }
        f++;
        char text[128];
        std::string piece;
        switch (conversion) {
        case 'd':
        case 'i': {
            // With 'h', an int is read, as the argument was promoted, and then cut to short.
            long long v = size == 2 ? va_arg(arguments, long long)
                          : size == 3 ? (long long)va_arg(arguments, intptr_t)
                                      : (long long)va_arg(arguments, int);
            if (size == -1) {
                v = (short)v;
            }
            // "%5d" becomes "%5lld" with the value widened to long long, so every size prints
            // through one call.
            std::snprintf(text, sizeof text, (directive + "lld").c_str(), v);
            piece = text;
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v = size == 2 ? va_arg(arguments, unsigned long long)
                                   : size == 3 ? (unsigned long long)va_arg(arguments, uintptr_t)
                                               : (unsigned long long)va_arg(arguments, unsigned int);
            if (size == -1) {
                v = (unsigned short)v;
            }
            std::snprintf(text, sizeof text, (directive + "ll" + (char)conversion).c_str(), v);
            piece = text;
            break;
        }
        case 'p':
            // %p ignores the directive and always gives 16 uppercase hex digits.
            std::snprintf(text, sizeof text, "%016llX", (unsigned long long)(uintptr_t)va_arg(arguments, void*));
            piece = text;
            break;
        case 'c':
        case 'C': {
            int v = va_arg(arguments, int);
            // %c and %C both read an int and store it as one unit, without width or padding.
            out += (Char)(sizeof(Char) == 1 ? (unsigned char)v : (char16_t)v);
            continue;
        }
        case 's':
        case 'S': {
            // Wide when the conversion's letter matches the format's width that way round.
            bool wide = (conversion == 's') == (sizeof(Char) == 2);
            if (size == -1) {
                wide = false;
            } else if (size == 1) {
                wide = true;
            }
            std::basic_string<Char> s;
            if (wide) {
                const char16_t* w = va_arg(arguments, const char16_t*);
                if (w == nullptr) {
                    w = u"(null)";
                }
                size_t n = wide_length(w);
                if (precision >= 0 && (size_t)precision < n) {
                    n = (size_t)precision;
                }
                for (size_t i = 0; i < n; i++) {
                    // In a narrow format, wide units above 0xFF become '?'.
                    s += (Char)(sizeof(Char) == 1 && w[i] >= 0x100 ? '?' : w[i]);
                }
            } else {
                const char* c = va_arg(arguments, const char*);
                if (c == nullptr) {
                    c = "(null)";
                }
                for (size_t i = 0; c[i] != 0 && (precision < 0 || i < (size_t)precision); i++) {
                    s += (Char)(unsigned char)c[i];
                }
            }
            // The string is padded here with spaces only, since it never goes through snprintf.
            // The field width is read from the directive's first digit 1 to 9 onward; "%-10s" with
            // "ab" gives "ab" followed by eight spaces.
            bool left = directive.find('-') != std::string::npos;
            size_t field = 0;
            for (char ch : directive) {
                if (ch >= '1' && ch <= '9') {
                    field = std::stoul(directive.substr(directive.find(ch)));
                    break;
                }
            }
            if (s.size() < field) {
                std::basic_string<Char> pad(field - s.size(), (Char)' ');
                s = left ? s + pad : pad + s;
            }
            out += s;
            continue;
        }
        default:
            // Unknown: shown as written.
            out += (Char)'%';
            out += conversion;
            continue;
        }
        // snprintf's narrow text is widened byte by byte.
        for (char ch : piece) {
            out += (Char)(unsigned char)ch;
        }
    }
    return out;
}

// Copies at most `count` units. With count 4, "abc" gives "abc\0" and returns 3. "abcd" fills the
// buffer with no terminator and returns 4. "abcde" leaves "abcd" and returns -1.
template <typename Char>
int store(Char* buffer, size_t count, const std::basic_string<Char>& text) {
    size_t n = text.size() < count ? text.size() : count;
    for (size_t i = 0; i < n; i++) {
        buffer[i] = text[i];
    }
    if (text.size() > count) {
        return -1;
    }
    if (text.size() < count) {
        buffer[text.size()] = 0;
    }
    return (int)text.size();
}

}  // namespace
}  // namespace sim::native

// The copy lets format consume the arguments while the caller's list stays at its start.
int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    std::u16string text = sim::native::format<char16_t>(format, copy);
    va_end(copy);
    return sim::native::store(buffer, count, text);
}

// The narrow twin: %s here reads a char string and %S a char16_t one.
int _vsnprintf(char* buffer, size_t count, const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    std::string text = sim::native::format<char>(format, copy);
    va_end(copy);
    return sim::native::store(buffer, count, text);
}

// Packs its arguments into a va_list and forwards them to _vsnwprintf, with the same return rules.
int _snwprintf(char16_t* buffer, size_t count, const char16_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = _vsnwprintf(buffer, count, format, arguments);
    va_end(arguments);
    return n;
}
