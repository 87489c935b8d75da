#include "base/utf8.hpp"

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0. Follows the
// Unicode table of well-formed sequences: no overlongs, no surrogates,
// nothing above U+10FFFF.
std::size_t utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    const unsigned c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// How many bytes of an invalid sequence one replacement character stands
// for: the lead byte and the continuation bytes that could still have
// followed it (the "maximal subpart").
std::size_t invalid_prefix(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned c = b(0);
    std::size_t want = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) want = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        want = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        want = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    std::size_t n = 1;
    for (std::size_t k = 0; k < want && n < s.size(); ++k, ++n) {
        const unsigned x = b(n);
        if (x < lo || x > hi) break;
        lo = 0x80;
        hi = 0xBF;
    }
    return n;
}

}  // namespace

std::size_t invalid_utf8_offset(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s.substr(i));
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

bool valid_utf8(std::string_view s) { return invalid_utf8_offset(s) == std::string_view::npos; }

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::string_view rest = s.substr(i);
        if (const std::size_t n = utf8_sequence(rest); n > 0) {
            out.append(rest.substr(0, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_prefix(rest);
        }
    }
    return out;
}
