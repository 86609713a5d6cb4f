// Private-profile INI files: "[Section]" headers and "key=value" lines,
// UTF-8. Section and key names match without regard to ASCII case; reading
// trims blanks around names and values and drops one pair of quotes around
// a value. Writing changes one value in place and keeps every other line
// (comments included); the file is replaced atomically.
#pragma once

#include <string>

// The value of key in section, or def when the file, the section or the key
// is missing.
std::string ini_get_string(const std::string &path, const std::string &section,
                           const std::string &key, const std::string &def);
// Sets key in section to value: in place when the key exists, else appended
// to the section, else in a new section at the end of the file (created when
// missing). Names and values may not hold line breaks; names may not be
// empty, a key may not hold '=' and a section may not hold ']'. Returns
// false when the arguments are refused or the file cannot be written.
bool ini_write_string(const std::string &path, const std::string &section,
                      const std::string &key, const std::string &value);
