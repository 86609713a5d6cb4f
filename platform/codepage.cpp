#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>

long codepage_convert(const char *from, const char *to, const char *src, size_t src_len, char *dst,
                      size_t dst_cap)
{
    if (!from || !to || (!src && src_len) || (!dst && dst_cap))
        return -1;

    // A descriptor of our own: iconv_t keeps shift state and is not thread-safe.
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1)
        return -1;

    char *in = const_cast<char *>(src);
    size_t in_left = src_len;
    char *out = dst;
    size_t out_left = dst_cap;
    long result = -1;

    size_t r = src_len ? iconv(cd, &in, &in_left, &out, &out_left) : 0;
    // A nonzero count means iconv replaced characters it could not map:
    // that is a substitution, which we refuse.
    if (r == 0 && in_left == 0) {
        // Flush a stateful encoding's closing sequence; it must fit as well.
        if (iconv(cd, nullptr, nullptr, &out, &out_left) != (size_t)-1)
            result = (long)(dst_cap - out_left);
    }
    iconv_close(cd);
    return result;
}

int codepage_known(const char *charset)
{
    if (!charset || !*charset)
        return 0;
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == (iconv_t)-1)
        return 0;
    iconv_close(cd);
    cd = iconv_open("UTF-8", charset);
    if (cd == (iconv_t)-1)
        return 0;
    iconv_close(cd);
    return 1;
}

int codepage_valid_utf8(const char *src, size_t len)
{
    if (!src)
        return len == 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
    size_t i = 0;
    while (i < len) {
        unsigned c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t n;
        unsigned cp, min;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return 0; // stray continuation byte, C0/C1 overlong lead, or beyond U+10FFFF
        }
        if (len - i <= n)
            return 0;
        for (size_t k = 1; k <= n; k++) {
            unsigned cc = s[i + k];
            if ((cc & 0xC0) != 0x80)
                return 0;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        i += n + 1;
    }
    return 1;
}
