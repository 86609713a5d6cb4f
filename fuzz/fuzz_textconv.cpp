// The three text conversions on arbitrary bytes and capacities. Each
// result is NUL-terminated within the capacity and nothing is written
// beyond it; valid input converts exactly (checked against an independent
// UTF-8/UTF-16 codec) under the capacity rule, invalid input gives the empty
// string, and UTF-8 -> UTF-16 -> UTF-8 of valid input is the identity.
//
// Input: two bytes of capacity (little-endian, modulo 700), then the text.
#include "fuzz/fuzz_check.h"
#include "util/text_conv.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int GUARD = 16;
const char16_t FILL16 = 0xBEEF;
const char FILL8 = (char)0xA5;

// Strict UTF-8 to code points: no overlong forms, no surrogates, nothing
// above U+10FFFF. False on any fault.
bool decode_utf8(const uint8_t *s, size_t n, std::vector<uint32_t> *out) {
    for (size_t i = 0; i < n;) {
        uint8_t c = s[i];
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out->push_back(cp);
        i += len;
    }
    return true;
}

bool decode_utf16(const char16_t *s, size_t n, std::vector<uint32_t> *out) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return false;
            out->push_back(0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00u));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        } else {
            out->push_back(u);
        }
    }
    return true;
}

std::u16string encode_utf16(const std::vector<uint32_t> &cps) {
    std::u16string s;
    for (uint32_t cp : cps) {
        if (cp >= 0x10000) {
            s += (char16_t)(0xD800 + ((cp - 0x10000) >> 10));
            s += (char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            s += (char16_t)cp;
        }
    }
    return s;
}

std::string encode_utf8(const std::vector<uint32_t> &cps) {
    std::string s;
    for (uint32_t cp : cps) {
        if (cp < 0x80) {
            s += (char)cp;
        } else if (cp < 0x800) {
            s += (char)(0xC0 | cp >> 6);
            s += (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += (char)(0xE0 | cp >> 12);
            s += (char)(0x80 | (cp >> 6 & 0x3F));
            s += (char)(0x80 | (cp & 0x3F));
        } else {
            s += (char)(0xF0 | cp >> 18);
            s += (char)(0x80 | (cp >> 12 & 0x3F));
            s += (char)(0x80 | (cp >> 6 & 0x3F));
            s += (char)(0x80 | (cp & 0x3F));
        }
    }
    return s;
}

// The capacity rule applied to the expected text: complete when it fits
// with room for the NUL, one unit short when it fills the buffer exactly,
// empty when it does not fit; always NUL-terminated.
template <typename T>
void check_result(const char *what, const T *res, const T *dst, int cap,
                  const std::basic_string<T> &expect, T fill) {
    FUZZ_CHECK(res == dst, "%s: result is not the destination", what);
    for (int i = cap; i < cap + GUARD; ++i)
        FUZZ_CHECK(dst[i] == fill, "%s: wrote beyond capacity %d at %d", what, cap, i);
    if (cap == 0)
        return;
    std::basic_string<T> want;
    if ((int)expect.size() < cap)
        want = expect;
    else if ((int)expect.size() == cap)
        want = expect.substr(0, (size_t)cap - 1);
    FUZZ_CHECK(dst[want.size()] == 0, "%s: no NUL at %zu (cap %d)", what, want.size(), cap);
    FUZZ_CHECK(std::basic_string<T>(dst, want.size()) == want,
               "%s: wrong text (%zu units expected, cap %d)", what, want.size(), cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const int cap = (data[0] | data[1] << 8) % 700;
    const uint8_t *src = data + 2;
    const size_t n = size - 2;
    // Exactly-sized copies, so reading past the given length is caught.
    std::vector<char> bytes(src, src + n);
    const char *bsrc = n > 0 ? bytes.data() : "";

    std::vector<uint32_t> cps;
    const bool utf8_ok = decode_utf8(src, n, &cps);
    const std::u16string want16 = utf8_ok ? encode_utf16(cps) : std::u16string();

    std::vector<char16_t> d16((size_t)cap + GUARD, FILL16);
    char16_t *r16 = ansi_to_unicode(bsrc, (int)n, d16.data(), cap);
    check_result("ansi_to_unicode", r16, d16.data(), cap, want16, FILL16);

    std::fill(d16.begin(), d16.end(), FILL16);
    r16 = ansi_utf8_to_unicode(bsrc, (int)n, d16.data(), cap);
    check_result("ansi_utf8_to_unicode", r16, d16.data(), cap, want16, FILL16);

    // The same bytes as UTF-16LE units.
    const size_t n16 = n / 2;
    std::vector<char16_t> units(n16);
    for (size_t i = 0; i < n16; ++i)
        units[i] = (char16_t)(src[2 * i] | src[2 * i + 1] << 8);
    std::vector<uint32_t> cps16;
    const bool utf16_ok = decode_utf16(units.data(), n16, &cps16);
    const std::string want8 = utf16_ok ? encode_utf8(cps16) : std::string();
    std::vector<char> d8((size_t)cap + GUARD, FILL8);
    static const char16_t empty16[1] = {0};
    char *r8 = unicode_to_ansi_gpk(n16 > 0 ? units.data() : empty16, (int)n16, d8.data(), cap);
    check_result("unicode_to_ansi_gpk", r8, d8.data(), cap, want8, FILL8);

    // Round trip with room to spare.
    if (utf8_ok) {
        std::vector<char16_t> mid(want16.size() + 1, FILL16);
        ansi_utf8_to_unicode(bsrc, (int)n, mid.data(), (int)mid.size());
        FUZZ_CHECK(std::u16string(mid.data(), want16.size()) == want16 && mid[want16.size()] == 0,
                   "UTF-8 -> UTF-16 of %zu valid bytes", n);
        std::vector<char> back(n + 1, FILL8);
        unicode_to_ansi_gpk(mid.data(), (int)want16.size(), back.data(), (int)back.size());
        FUZZ_CHECK(std::memcmp(back.data(), src, n) == 0 && back[n] == 0,
                   "round trip of %zu valid bytes is not the identity", n);
    }
    return 0;
}
