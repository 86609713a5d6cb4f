#include "platform/ini.h"

#include "platform/atomic_file.h"

#include <errno.h>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {

struct ini_line {
    std::string text; // without the line end
    enum { OTHER, SECTION, KEY } kind = OTHER;
    std::string name; // trimmed section or key name
    std::string value; // trimmed value as written
    std::string end; // the line's own end as read; empty: the file's
};

struct ini_file {
    std::vector<ini_line> lines;
    std::string eol = "\n"; // the file's own line end, from its first line
};

const char *BLANKS = " \t";

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(BLANKS);
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(BLANKS);
    return s.substr(b, e - b + 1);
}

bool same_name(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

ini_file parse(const std::string &data)
{
    ini_file f;
    size_t pos = 0;
    // A UTF-8 byte order mark stays with the first line's text but not its name.
    bool first = true;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        bool has_eol = nl != std::string::npos;
        std::string text = data.substr(pos, has_eol ? nl - pos : std::string::npos);
        pos = has_eol ? nl + 1 : data.size();
        std::string end = has_eol ? "\n" : "";
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
            if (has_eol)
                end = "\r\n";
            if (first)
                f.eol = "\r\n";
        }
        ini_line line;
        line.text = text;
        // Kept so that a rewrite leaves every other line byte for byte.
        line.end = end;
        std::string body = text;
        if (first && body.compare(0, 3, "\xEF\xBB\xBF") == 0)
            body.erase(0, 3);
        first = false;
        std::string t = trim(body);
        if (!t.empty() && t[0] == '[') {
            size_t close = t.find(']');
            if (close != std::string::npos) {
                line.kind = ini_line::SECTION;
                line.name = trim(t.substr(1, close - 1));
            }
        } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
            size_t eq = t.find('=');
            if (eq != std::string::npos) {
                line.kind = ini_line::KEY;
                line.name = trim(t.substr(0, eq));
                line.value = trim(t.substr(eq + 1));
            }
        }
        f.lines.push_back(std::move(line));
    }
    return f;
}

// Index of the first header of section, or -1.
long find_section(const ini_file &f, const std::string &section)
{
    for (size_t i = 0; i < f.lines.size(); i++)
        if (f.lines[i].kind == ini_line::SECTION && same_name(f.lines[i].name, section))
            return (long)i;
    return -1;
}

// Index of key within the section that starts at header, or -1; *end gets
// the index one past the section's last line.
long find_key(const ini_file &f, long header, const std::string &key, size_t *end)
{
    long found = -1;
    size_t i = (size_t)header + 1;
    for (; i < f.lines.size() && f.lines[i].kind != ini_line::SECTION; i++)
        if (found < 0 && f.lines[i].kind == ini_line::KEY && same_name(f.lines[i].name, key))
            found = (long)i;
    if (end)
        *end = i;
    return found;
}

bool has_break(const std::string &s)
{
    return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

std::mutex write_lock; // one read-modify-write at a time within the process

} // namespace

std::string ini_get_string(const std::string &path, const std::string &section,
                           const std::string &key, const std::string &def)
{
    std::string data;
    if (atomic_file_read(path, &data) != 0)
        return def;
    ini_file f = parse(data);
    long header = find_section(f, trim(section));
    if (header < 0)
        return def;
    long k = find_key(f, header, trim(key), nullptr);
    if (k < 0)
        return def;
    std::string v = f.lines[(size_t)k].value;
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
        v = v.substr(1, v.size() - 2);
    return v;
}

bool ini_write_string(const std::string &path, const std::string &section,
                      const std::string &key, const std::string &value)
{
    std::string sec = trim(section), k = trim(key);
    if (sec.empty() || k.empty() || has_break(sec) || has_break(k) || has_break(value) ||
        k.find('=') != std::string::npos || sec.find(']') != std::string::npos ||
        k[0] == '[' || k[0] == ';' || k[0] == '#')
        return false;

    std::lock_guard<std::mutex> guard(write_lock);
    std::string data;
    int err = atomic_file_read(path, &data);
    if (err != 0 && err != ENOENT)
        return false;
    ini_file f = parse(data);

    long header = find_section(f, sec);
    ini_line line;
    line.kind = ini_line::KEY;
    if (header < 0) {
        if (!f.lines.empty() && !trim(f.lines.back().text).empty()) {
            f.lines.push_back(ini_line());
        }
        ini_line h;
        h.kind = ini_line::SECTION;
        h.text = "[" + sec + "]";
        f.lines.push_back(h);
        line.text = k + "=" + value;
        f.lines.push_back(line);
    } else {
        size_t end;
        long at = find_key(f, header, k, &end);
        if (at >= 0) {
            ini_line &old = f.lines[(size_t)at];
            if (old.value == value)
                return true; // nothing to change
            size_t eq = old.text.find('=');
            std::string lead = old.text.substr(0, eq); // keeps the name as spelled
            size_t last = lead.find_last_not_of(BLANKS);
            old.text = lead.substr(0, last + 1) + "=" + value;
        } else {
            // After the section's last non-blank line, before blank lines.
            size_t pos = end;
            while (pos > (size_t)header + 1 && trim(f.lines[pos - 1].text).empty())
                pos--;
            line.text = k + "=" + value;
            f.lines.insert(f.lines.begin() + (long)pos, line);
        }
    }

    std::string out;
    for (const ini_line &l : f.lines)
        out += l.text + (l.end.empty() ? f.eol : l.end);
    return atomic_file_write(path, out, 0666) == 0;
}
