// "Start with the system": an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/kq_quaydrop_autorun.desktop (default
// ~/.config/autostart/), whose Exec is the executable's full path.
#pragma once

#include <string>

#define AUTOSTART_ENTRY_NAME "kq_quaydrop_autorun"

struct autostart_status {
    int code;        // 0, or an errno value
    std::string dir; // the autostart directory, for the caller's messages
};

// The autostart directory and the entry's full path.
std::string autostart_dir();
std::string autostart_file();

// Writes the entry for exe_path unless an enabled entry whose Exec is
// exactly that path is already there (then nothing is written).
autostart_status autostart_set(const std::string &exe_path);
// Deletes the entry; a missing entry is no error.
autostart_status autostart_remove();
// True when an enabled entry with Exec exactly exe_path is in place.
bool autostart_is_set(const std::string &exe_path);

// Exec value for one program path, quoted and escaped as desktop entries
// require; and back. autostart_exec_unquote returns false when the value is
// not exactly one argument.
std::string autostart_exec_quote(const std::string &path);
bool autostart_exec_unquote(const std::string &exec, std::string *path);
