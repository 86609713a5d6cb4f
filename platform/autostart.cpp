/*
 * Builds, checks and deletes a desktop autostart entry for one executable. The directory comes
 * from an absolute XDG_CONFIG_HOME, or else the home directory's .config. Setting first checks
 * whether an enabled entry already names the exact path, and otherwise creates the directory tree
 * and writes the entry atomically. autostart_exec_quote applies the Exec quoting and escaping, and
 * entry_matches undoes them through autostart_exec_unquote, so a path survives the round trip.
 */
#include "platform/autostart.h"

#include "platform/atomic_file.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// HOME wins when set and non-empty; otherwise the password entry of the real uid is used. When
// both fail, the result is empty, which leaves the base at "/.config".
static std::string home_dir()
{
    const char *home = getenv("HOME");
    if (home && *home)
        return home;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return std::string();
}

std::string autostart_dir()
{
    // A relative XDG_CONFIG_HOME is invalid and is ignored.
    const char *xdg = getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && xdg[0] == '/')
        base = xdg;
    else
        base = home_dir() + "/.config";
    // Trailing slashes are dropped, so "/x/" gives "/x/autostart". A bare "/" is kept and gives
    // "//autostart".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/autostart";
}

std::string autostart_file()
{
    return autostart_dir() + "/" AUTOSTART_ENTRY_NAME ".desktop";
}

// Characters that force an argument into double quotes.
static bool reserved(char c)
{
    return strchr(" \t\n\"'\\><~|&;$*?#`()", c) != nullptr || c == '\r';
}

std::string autostart_exec_quote(const std::string &path)
{
    // An empty path is still quoted, so it forms one argument, "".
    bool quote = path.empty();
    for (char c : path)
        quote = quote || reserved(c);

    // Three layers, innermost first: the argument quoting, the field-code
    // escape of '%', then the string escapes of the key file (which double
    // every backslash left by the quoting).
    std::string arg;
    if (quote)
        arg += '"';
    // Example: /a b$c becomes "/a b\$c" with its quotes. The key-file layer below then doubles the
    // backslash, giving "/a b\\$c".
    for (char c : path) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            arg += '\\';
        arg += c;
    }
    if (quote)
        arg += '"';

    std::string out;
    for (char c : arg) {
        switch (c) {
        case '%': out += "%%"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

bool autostart_exec_unquote(const std::string &exec, std::string *path)
{
    // Key-file string escapes.
    std::string s;
    // A trailing lone backslash is kept as it is. An unknown escape keeps its backslash for the
    // argument layer to read.
    for (size_t i = 0; i < exec.size(); i++) {
        char c = exec[i];
        if (c == '\\' && i + 1 < exec.size()) {
            char n = exec[++i];
            switch (n) {
            case 's': s += ' '; break;
            case 'n': s += '\n'; break;
            case 't': s += '\t'; break;
            case 'r': s += '\r'; break;
            case '\\': s += '\\'; break;
            default: s += '\\'; s += n; break;
            }
        } else {
            s += c;
        }
    }

    // Arguments: blanks separate them, double quotes group, and within
    // quotes a backslash escapes '"', '`', '$' and '\'. "%%" is a percent
    // sign; any other field code means more than a bare path.
    std::vector<std::string> args;
    std::string cur;
    bool in_arg = false, in_quote = false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        // Checked before the quote state, so a field code fails even inside quotes, while "%%"
        // there still gives '%'.
        if (c == '%') {
            if (i + 1 < s.size() && s[i + 1] == '%') {
                cur += '%';
                in_arg = true;
                i++;
                continue;
            }
            return false;
        }
        if (in_quote) {
            if (c == '"') {
                in_quote = false;
            } else if (c == '\\' && i + 1 < s.size() && strchr("\"`$\\", s[i + 1])) {
                cur += s[++i];
            } else {
                cur += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            // in_arg tells an empty quoted argument "" apart from no argument at all.
            if (in_arg)
                args.push_back(cur);
            cur.clear();
            in_arg = false;
        } else if (c == '"') {
            in_quote = true;
            in_arg = true;
        } else {
            cur += c;
            in_arg = true;
        }
    }
    if (in_quote)
        return false;
    if (in_arg)
        args.push_back(cur);
    // Example: "/a b" in quotes gives one argument, /a b, and succeeds; unquoted /a b gives two
    // arguments and fails.
    if (args.size() != 1)
        return false;
    *path = args[0];
    return true;
}

static std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Looks at the [Desktop Entry] group of an existing entry.
static bool entry_matches(const std::string &data, const std::string &exe_path)
{
    // A later Exec key overrides an earlier one. Hidden=true or an enabled key set to false
    // disables the entry, even when it appears in a second group with the same header.
    bool in_group = false, exec_ok = false, enabled = true;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        std::string line = data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? data.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group || line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        std::string path;
        if (key == "Exec")
            exec_ok = autostart_exec_unquote(value, &path) && path == exe_path;
        else if (key == "Hidden" && value == "true")
            enabled = false;
        else if (key == "X-GNOME-Autostart-enabled" && value == "false")
            enabled = false;
    }
    return exec_ok && enabled;
}

bool autostart_is_set(const std::string &exe_path)
{
    std::string data;
    if (exe_path.empty() || atomic_file_read(autostart_file(), &data) != 0)
        return false;
    return entry_matches(data, exe_path);
}

// Creates dir and its missing parents.
static int make_tree(const std::string &dir)
{
    // Each prefix that ends before a '/' or at the end of the string is made with mode 0700, and
    // EEXIST is accepted. The final stat is what checks that the last component really is a
    // directory. Example: "/a/b" makes "/a", then "/a/b".
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i != dir.size() && dir[i] != '/')
            continue;
        std::string prefix = dir.substr(0, i);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

autostart_status autostart_set(const std::string &exe_path)
{
    autostart_status st{0, autostart_dir()};
    if (exe_path.empty() || exe_path.find('\0') != std::string::npos) {
        st.code = EINVAL;
        return st;
    }
    // When the entry is already set, the result is code 0 and the file is left untouched.
    if (autostart_is_set(exe_path))
        return st;
    st.code = make_tree(st.dir);
    if (st.code != 0)
        return st;
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=quaydrop\n"
                        "Exec=" + autostart_exec_quote(exe_path) + "\n"
                        "X-GNOME-Autostart-enabled=true\n";
    // A new file gets 0644 less the umask; an existing file keeps its mode.
    st.code = atomic_file_write(autostart_file(), entry, 0644);
    return st;
}

autostart_status autostart_remove()
{
    autostart_status st{0, autostart_dir()};
    // A missing entry counts as success; any other unlink error is reported.
    if (unlink(autostart_file().c_str()) != 0 && errno != ENOENT)
        st.code = errno;
    return st;
}
