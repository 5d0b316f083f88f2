// Classes and case of ASCII bytes, the same in every locale (the C library's follow the locale).
#pragma once

inline bool ascii_is_digit(char c) { return (unsigned char)(c - '0') <= 9; }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 32) : c; }

// The value of a hexadecimal digit, or -1.
inline int ascii_hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
