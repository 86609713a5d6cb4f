// Text conversion between encodings through iconv. One conversion
// descriptor per call: safe on any thread.
#pragma once

#include <cstddef>

// Converts src_len bytes from `from` to `to` into dst (dst_cap bytes).
// Returns the bytes written, or -1 when the input is invalid in `from`, the
// result does not fit, or an encoding is unknown. Nothing is substituted.
long codepage_convert(const char *from, const char *to, const char *src, size_t src_len, char *dst,
                      size_t dst_cap);
// 1 when iconv knows the encoding.
int codepage_known(const char *charset);
// 1 when the bytes are valid UTF-8.
int codepage_valid_utf8(const char *src, size_t len);
