// Whole-file reads and crash-safe whole-file replacement.
#pragma once

#include <string>
#include <sys/types.h>

// Reads the whole file into out. Returns 0 or an errno value (ENOENT when
// the file does not exist).
int atomic_file_read(const std::string &path, std::string *out);
// Replaces the file with data: written to a temporary file in the same
// directory, synced, then renamed over the target. A symbolic link is
// followed, so the link itself stays. A new file gets `mode`; an existing
// file keeps its mode. Returns 0 or an errno value.
int atomic_file_write(const std::string &path, const std::string &data, mode_t mode);
