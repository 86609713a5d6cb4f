// The INI reader and writer on arbitrary file contents and names: reading
// never crashes; a write that the documented rules allow succeeds, reads
// back as written, leaves every other key as it was, leaves no temporary
// file behind, and is not repeated by a second identical write.
//
// Input: five length bytes (section, key, value, probe section, probe key),
// those five strings, then the file's contents.
#include "fuzz/fuzz_check.h"
#include "platform/ini.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

const char DEF[] = "\x01-default-\x02";
std::string g_dir, g_path;

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// What reading gives back for a written value: blanks trimmed, then one
// pair of matching quotes dropped.
std::string as_read(const std::string &value) {
    std::string v = trim(value);
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
        v = v.substr(1, v.size() - 2);
    return v;
}

bool same_name(const std::string &a, const std::string &b) {
    std::string x = trim(a), y = trim(b);
    return x.size() == y.size() && strncasecmp(x.data(), y.data(), x.size()) == 0;
}

bool has_break(const std::string &s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string slurp(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

void put(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

void check_dir_holds_only_the_file() {
    DIR *d = opendir(g_dir.c_str());
    FUZZ_CHECK(d != nullptr, "cannot list %s", g_dir.c_str());
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        FUZZ_CHECK(n == "." || n == ".." || n == "config_file.ini", "left behind: %s", n.c_str());
    }
    closedir(d);
}

void setup() {
    const char *tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(tmp) + "/qd-fuzz-ini.XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr, "mkdtemp: %s", strerror(errno));
    g_dir = tmpl;
    g_path = g_dir + "/config_file.ini";
    // Not left behind by a run that ends normally.
    static std::string dir = g_dir, path = g_path;
    atexit([] {
        unlink(path.c_str());
        rmdir(dir.c_str());
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 5)
        return 0;
    const size_t lens[5] = {data[0] % 48u, data[1] % 48u, data[2] % 96u, data[3] % 48u,
                            data[4] % 48u};
    size_t pos = 5;
    std::string s[5];
    for (int i = 0; i < 5; ++i) {
        size_t n = lens[i] < size - pos ? lens[i] : size - pos;
        s[i].assign((const char *)data + pos, n);
        pos += n;
    }
    const std::string &section = s[0], &key = s[1], &value = s[2], &psection = s[3],
                      &pkey = s[4];
    const std::string contents((const char *)data + pos, size - pos);
    put(g_path, contents);

    std::string got = ini_get_string(g_path, section, key, DEF);
    FUZZ_CHECK(got == DEF || got.find('\n') == std::string::npos, "read a line break");
    const std::string probe_before = ini_get_string(g_path, psection, pkey, DEF);

    const std::string sec = trim(section), k = trim(key);
    const bool refused_by_rule = sec.empty() || k.empty() || has_break(sec) || has_break(k) ||
                                 has_break(value) || k.find('=') != std::string::npos ||
                                 sec.find(']') != std::string::npos;
    // A key that would read as a section header or a comment may be refused too.
    const bool may_refuse = k[0] == '[' || k[0] == ';' || k[0] == '#';
    const bool ok = ini_write_string(g_path, section, key, value);
    if (refused_by_rule) {
        FUZZ_CHECK(!ok, "a refused write succeeded");
        FUZZ_CHECK(slurp(g_path) == contents, "a refused write changed the file");
        return 0;
    }
    FUZZ_CHECK(ok || may_refuse, "write refused (section '%s' key '%s')", sec.c_str(), k.c_str());
    if (!ok)
        return 0;
    check_dir_holds_only_the_file();

    got = ini_get_string(g_path, section, key, DEF);
    FUZZ_CHECK(got == as_read(value), "wrote '%s', read back '%s'", value.c_str(), got.c_str());
    if (!(same_name(psection, section) && same_name(pkey, key))) {
        std::string probe_after = ini_get_string(g_path, psection, pkey, DEF);
        FUZZ_CHECK(probe_after == probe_before, "[%s] %s was '%s', became '%s'", psection.c_str(),
                   pkey.c_str(), probe_before.c_str(), probe_after.c_str());
    }

    const std::string once = slurp(g_path);
    FUZZ_CHECK(ini_write_string(g_path, section, key, value), "the same write failed again");
    FUZZ_CHECK(slurp(g_path) == once, "a repeated write changed the file");
    check_dir_holds_only_the_file();
    return 0;
}
