// UTF-8 as Unicode defines it well-formed: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Offset of the first byte that starts an ill-formed sequence, or npos.
[[nodiscard]] std::size_t invalid_utf8_offset(std::string_view s);
[[nodiscard]] bool valid_utf8(std::string_view s);
// Every maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);
