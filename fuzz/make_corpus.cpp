// Writes the seed corpus of every fuzz target: small, valid (and a few
// deliberately broken) messages. Usage: fuzz_make_corpus DIR
// (files go to DIR/<target>/<name>).
#include "fuzz/upload_input.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Output directory from the command line; each target gets a subdirectory.
std::string g_dir;

// Little-endian, matching the readers in the targets: 257 becomes 01 01 00 00.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

void put64(uint8_t *p, uint64_t v) {
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

// The 40-byte header: magic at 0, command at 8, parameter at 16, fixed length at 28, word count at
// 32, payload length at 36, other bytes zero.
bytes header(int32_t cmd, int32_t param, uint32_t fixed, uint32_t words, uint32_t payload) {
    bytes h(40, 0);
    std::memcpy(h.data(), "DMCC", 4);
    put32(&h[8], (uint32_t)cmd);
    put32(&h[16], (uint32_t)param);
    put32(&h[28], fixed);
    put32(&h[32], words);
    put32(&h[36], payload);
    return h;
}

// Begin message: id at 40, abs flag at 48, 64-bit size at 56, name from 64. With the default total
// of 324 the name field holds 260 bytes; longer names are cut, and a total under 64 leaves only
// the zeroed header.
bytes begin(const std::string &name, int64_t size, uint32_t id = 1, int32_t param = 2,
            int32_t abs = 0, uint32_t total = 324) {
    bytes m = header(1, param, total, 0, 0);
    m.resize(total, 0);
    if (total >= 64) {
        put32(&m[40], id);
        put32(&m[48], (uint32_t)abs);
        put64(&m[56], (uint64_t)size);
        std::memcpy(&m[64], name.data(), std::min<size_t>(name.size(), total - 64));
    }
    return m;
}

// Data message: 44 fixed bytes (header plus id), then 4 * words zero bytes, then the payload.
// data("hello ") is 44 + 6 = 50 bytes; data("") carries no payload.
bytes data(const std::string &payload, uint32_t id = 1, uint32_t fixed = 44, uint32_t words = 0) {
    bytes m = header(3, 0, fixed, words, (uint32_t)payload.size());
    m.resize(fixed + 4 * words, 0);
    put32(&m[40], id);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// Concatenation by value, so seeds read as message sequences.
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both directory levels are made on every call and errors ignored, since they may exist; a file
// that cannot be opened is reported and the remaining seeds are still written.
void write(const std::string &target, const std::string &name, const bytes &b) {
    std::string dir = g_dir + "/" + target;
    mkdir(g_dir.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return;
    }
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

// An upload input: flags, chunk sizes, stream.
void upload(const std::string &name, uint8_t flags, const std::vector<uint16_t> &chunks,
            const bytes &stream) {
    bytes in;
    // The chunk count shares the first byte with the flags, occupying the UPLOAD_FLAG_COUNT_MASK
    // bits.
    in.push_back((uint8_t)((flags & ~UPLOAD_FLAG_COUNT_MASK) | chunks.size()));
    for (uint16_t c : chunks) {
        // Two little-endian bytes per size, as fuzz_upload reads them.
        in.push_back((uint8_t)c);
        in.push_back((uint8_t)(c >> 8));
    }
    write("fuzz_upload", name, in + stream);
}

void upload_seeds() {
    // Points inside the root only when the fuzzer runs on the default base.
    const std::string abs_root = std::string(UPLOAD_DEFAULT_BASE) + "/" UPLOAD_ROOT_NAME;
    upload("new_file", 0, {}, begin("a.bin", 12) + data("hello ") + data("world!") + data(""));
    // Sizes 7, 40, 1 cycle, and 0 takes the rest of the stream as one chunk.
    upload("new_file_chunked", 0, {7, 40, 1, 0},
           begin("a.bin", 12) + data("hello ") + data("world!") + data(""));
    upload("resume_tmp", UPLOAD_FLAG_ROOT_SLASH, {},
           begin("part.bin", 20) + data("0123456789ab") + data(""));
    // The second begin uses id 2 with a size of 17 against the 16-byte fixture.
    upload("exists_same_and_other_size", 0, {100},
           begin("exists.bin", 16) + begin("exists.bin", 17, 2) + data("x", 2) + data("", 2));
    // The big.bin.tmp fixture already holds 100 bytes while 10 are announced.
    upload("tmp_larger_than_file", 0, {}, begin("big.bin", 10) + data("0123456789") + data(""));
    upload("nested_dirs_two_files", 0, {3},
           begin("d1/d2/f.txt", 3) + data("abc") + data("") + begin("sub/old.bin", 64, 2) +
               data("", 2));
    upload("utf8_name", 0, {}, begin("\xe4\xb8\xad\xe6\x96\x87.txt", 2) + data("ok") + data(""));
    upload("device_charset_name", 0, {}, begin("plain.txt", 1, 1, 0) + data("z") + data(""));
    upload("abs_inside_root", 0, {},
           begin(abs_root + "/abs.bin", 1, 1, 2, 1) + data("a") + data(""));
    upload("abs_outside_root", 0, {},
           begin(std::string(UPLOAD_DEFAULT_BASE) + "/" UPLOAD_OUTSIDE_NAME "/x", 1, 1, 2, 1) +
               data("a") + data(""));
    upload("dot_dot", 0, {}, begin("../" UPLOAD_OUTSIDE_NAME "/x", 1) + data("a") + data(""));
    upload("backslashes", 0, {}, begin("w\\x\\y.bin", 1) + data("a") + data(""));
    upload("name_ends_tmp", 0, {}, begin("n.tmp", 1) + data("a") + data(""));
    upload("data_before_begin", 0, {}, data("orphan") + data(""));
    upload("unknown_cmd_and_words", 0, {},
           header(9, 0, 48, 2, 4) + bytes(12, 7) + begin("w.bin", 4) + data("abcd", 1, 48, 1) +
               data(""));
    upload("short_begin", 0, {}, begin("s.bin", 1, 1, 2, 0, 100) + data("a") + data(""));
    // 260 name bytes fill the whole name field, leaving no NUL inside it.
    upload("unterminated_name", 0, {}, begin(std::string(260, 'n'), 1));
    // A fixed length of 20 is shorter than the 40-byte header.
    upload("bad_header", 0, {}, header(3, 0, 20, 0, 0) + data("a"));
    // Announces 200000 fixed bytes but only 200 follow.
    upload("oversized_begin_then_file", 0, {40, 0},
           header(1, 0, 200000, 0, 0) + bytes(200, 0) + begin("o.bin", 1));
    // Announces a 140000-byte payload with none after it.
    upload("oversized_data", 0, {}, begin("od.bin", 1) + header(3, 0, 44, 0, 140000));
    // A fault period of 1 makes every write fail.
    upload("write_fault", 1 << UPLOAD_FLAG_FAULT_SHIFT, {},
           begin("f.bin", 4) + data("ab") + data("cd") + data("") + begin("f.bin", 4, 2) +
               data("cd", 2) + data("", 2));
    upload("begin_after_unfinished", 0, {},
           begin("u1.bin", 8) + data("1234") + begin("u2.bin", 2, 2) + data("xy", 2) + data("", 2));
}

// Word count and payload length are set independently of the bytes actually appended, so length
// mismatches can be built. set_0_with_words: 40 + 4 * 2 + 3 = 51 = 40 + 11, so it is well formed.
bytes datagram(int32_t cmd, int32_t param, uint32_t words, uint32_t payload, size_t extra) {
    bytes m = header(cmd, param, 40, words, payload);
    m.resize(40 + extra, 0);
    return m;
}

void ctrl_seeds() {
    write("fuzz_ctrl", "set_6", datagram(257, 6, 0, 0, 0));
    write("fuzz_ctrl", "set_0_with_words", datagram(257, 0, 2, 3, 11));
    write("fuzz_ctrl", "negative_param", datagram(257, -1, 0, 0, 0));
    write("fuzz_ctrl", "other_cmd", datagram(1, 5, 0, 0, 0));
    // Declares 40 + 4 = 44 bytes but is 40 long, so it is malformed.
    write("fuzz_ctrl", "length_mismatch", datagram(257, 3, 1, 0, 0));
    // 4 * 0x40000000 wraps to 0 in 32 bits, so the sum is 40 and fuzz_ctrl counts the 40-byte
    // datagram as well formed.
    write("fuzz_ctrl", "wrapping_sum", datagram(257, 9, 0x40000000u, 0, 0));
    // Shorter than the 40-byte header.
    write("fuzz_ctrl", "short", bytes(20, 0));
}

// Five length bytes, the five strings, then the contents; fuzz_ini reduces the lengths modulo 48
// or 96, so seeds stay shorter than that.
void ini_seed(const std::string &name, const std::string &sec, const std::string &key,
              const std::string &value, const std::string &psec, const std::string &pkey,
              const std::string &contents) {
    bytes in = {(uint8_t)sec.size(), (uint8_t)key.size(), (uint8_t)value.size(),
                (uint8_t)psec.size(), (uint8_t)pkey.size()};
    for (const std::string *s : {&sec, &key, &value, &psec, &pkey, &contents})
        in.insert(in.end(), s->begin(), s->end());
    write("fuzz_ini", name, in);
}

void ini_seeds() {
    const std::string cfg = "[Base]\nPath=/srv/in/\nAutoStart=1\nAutoSystemStartup=0\n";
    ini_seed("replace", "Base", "Path", "/data/", "Base", "AutoStart", cfg);
    ini_seed("add_key", "base", "New", "v", "Base", "Path", cfg);
    ini_seed("new_section", "Other", "k", "\"quoted\"", "Base", "Path", cfg);
    ini_seed("crlf_bom_comments",
             "Base", " Path ", " x ", "Tail", "a",
             "\xEF\xBB\xBF; comment\r\n[Base]\r\n  Path = old \r\n\r\n[Tail]\r\na=1\r\n");
    ini_seed("empty_file", "S", "k", "", "S", "k", "");
    ini_seed("duplicates", "A", "k", "2", "B", "k", "[A]\nk=0\nk=1\n[B]\nk=9\n[A]\nk=5");
    // The section holds ']', the key '=' and the value a line break, so the write must be refused.
    ini_seed("refused", "A]", "k=", "x\ny", "A", "k", "[A]\nk=1\n");
}

// Capacity in two little-endian bytes; fuzz_textconv takes it modulo 700.
void text_seed(const std::string &name, uint16_t cap, const std::string &text) {
    bytes in = {(uint8_t)cap, (uint8_t)(cap >> 8)};
    in.insert(in.end(), text.begin(), text.end());
    write("fuzz_textconv", name, in);
}

void text_seeds() {
    text_seed("ascii", 256, "hello.wav");
    // Five units in a capacity of 5 fill it exactly, so the rule expects "abcd" and a NUL.
    text_seed("ascii_exact_fit", 5, "abcde");
    text_seed("chinese", 260, "\xe4\xb8\xad\xe6\x96\x87\xe5\x90\x8d.txt");
    // 'a' and a surrogate pair make three UTF-16 units in a capacity of 3, an exact fit, so only
    // the first two units are expected.
    text_seed("emoji_surrogates", 3, "a\xf0\x9f\x98\x80");
    text_seed("invalid_utf8", 50, "\xc0\xaf\xed\xa0\x80\xff");
    // The NUL lies inside the given length and is converted like any other byte.
    text_seed("nul_inside", 10, std::string("a\0b", 3));
    // With capacity 0 only the guard area is checked.
    text_seed("zero_capacity", 0, "abc");
}

}  // namespace

// Exits with 2 unless given exactly one directory.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    upload_seeds();
    ctrl_seeds();
    ini_seeds();
    text_seeds();
    return 0;
}
