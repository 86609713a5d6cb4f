#include "util/text_conv.h"

#include "platform/codepage.h"

#include <bit>

// char16_t buffers are handed to iconv as UTF-16LE.
static_assert(std::endian::native == std::endian::little, "UTF-16 conversions assume a little-endian host");

// The narrow encoding of file names and of the window is UTF-8 on this
// platform, whatever the locale, so both programs agree on every name.
static const char NARROW[] = "UTF-8";
static const char WIDE[] = "UTF-16LE";

// The shared rule: convert exactly src_bytes; a result that does not fit, or
// invalid input, gives the empty string; a result that fills the capacity
// exactly loses its last unit to the terminator.
template <typename T>
static T *convert_into(const char *from, const char *to, const void *src, long src_bytes, T *dst,
                       int capacity)
{
    if (!src || !dst)
        return nullptr;
    if (capacity <= 0)
        return dst;
    long m = 0;
    if (src_bytes > 0) {
        long n = codepage_convert(from, to, static_cast<const char *>(src), (size_t)src_bytes,
                                  reinterpret_cast<char *>(dst), (size_t)capacity * sizeof(T));
        m = n > 0 ? n / (long)sizeof(T) : 0;
    }
    if (m < capacity)
        dst[m] = 0;
    else
        dst[m - 1] = 0;
    return dst;
}

char16_t *ansi_to_unicode(const char *src, int src_len, char16_t *dst, int capacity)
{
    return convert_into(NARROW, WIDE, src, src_len, dst, capacity);
}

char16_t *ansi_utf8_to_unicode(const char *src, int src_len, char16_t *dst, int capacity)
{
    return convert_into("UTF-8", WIDE, src, src_len, dst, capacity);
}

char *unicode_to_ansi_gpk(const char16_t *src, int src_len, char *dst, int capacity)
{
    return convert_into(WIDE, NARROW, src, src_len > 0 ? (long)src_len * 2 : src_len, dst, capacity);
}
