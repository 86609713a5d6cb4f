// Conversions between the system narrow encoding (UTF-8 on this platform),
// UTF-8 and UTF-16 into fixed buffers. A result that does not fit yields the
// empty string; one that fills the buffer exactly loses its last unit to the
// terminator; invalid input yields the empty string.
#pragma once

#include <cstddef>

char16_t *ansi_to_unicode(const char *src, int src_len, char16_t *dst, int capacity);
char16_t *ansi_utf8_to_unicode(const char *src, int src_len, char16_t *dst, int capacity);
char *unicode_to_ansi_gpk(const char16_t *src, int src_len, char *dst, int capacity);
