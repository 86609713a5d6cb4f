// Directory creation and existence tests.
#pragma once

// Creates every missing directory on the way to a file path ('/' separated,
// UTF-8). Returns 0, or -1 when a creation failed.
int make_dirs(const char *path);
// 1 when the path (UTF-16) exists, else 0.
int path_exists(const char16_t *path);
