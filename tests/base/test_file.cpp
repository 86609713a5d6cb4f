/*
 * Exercises the file wrapper in base/pjlib.h against a real temporary directory. Each test creates
 * files through the wrapper or std::ofstream, acts on them with open, write, move, delete,
 * truncate, size, exists or lkind, then reads the bytes back with plain iostreams to check the
 * outcome. Expected failures are compared as PJ_STATUS_FROM_OS(errno) values. The write-fault hook
 * is process-wide state, so the fixture clears it after every test.
 */
#include "base/pjlib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so tmpl must be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/qd_base_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // Clearing the hook here means a test that fails midway cannot leave fail_enospc installed
        // for the tests that follow.
        pj_file_set_write_fault(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    static std::string slurp(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Turns a short write into PJ_EBUG, so a write that stops partway fails the ASSERT instead of
    // passing silently.
    static pj_status_t write_str(pj_oshandle_t h, const std::string &s) {
        pj_ssize_t n = (pj_ssize_t)s.size();
        pj_status_t st = pj_file_write(h, s.data(), &n);
        if (st == PJ_SUCCESS && n != (pj_ssize_t)s.size())
            return PJ_EBUG;
        return st;
    }
    std::string dir;
};

TEST_F(FileTest, AppendModeCreatesThenAppends) {
    const std::string p = path("a.bin.tmp");
    EXPECT_FALSE(pj_file_exists(p.c_str()));
    EXPECT_EQ(pj_file_size(p.c_str()), -1);
    // Each piece gets its own open and close, so the first open must create the file and the later
    // ones must append: 6 + 5 + 0 bytes gives 11. The empty piece checks that a zero-length write
    // succeeds and adds nothing.
    for (const char *piece : {"hello ", "world", ""}) {
        pj_oshandle_t h = nullptr;
        ASSERT_EQ(pj_file_open(nullptr, p.c_str(), PJ_O_WRONLY | PJ_O_APPEND, &h), PJ_SUCCESS);
        ASSERT_EQ(write_str(h, piece), PJ_SUCCESS);
        ASSERT_EQ(pj_file_close(h), PJ_SUCCESS);
    }
    EXPECT_TRUE(pj_file_exists(p.c_str()));
    EXPECT_EQ(pj_file_size(p.c_str()), 11);
    EXPECT_EQ(slurp(p), "hello world");
}

TEST_F(FileTest, OpenedFileIsCloseOnExec) {
    const std::string p = path("cloexec");
    pj_oshandle_t h = nullptr;
    ASSERT_EQ(pj_file_open(nullptr, p.c_str(), PJ_O_WRONLY | PJ_O_APPEND, &h), PJ_SUCCESS);
    // Find the descriptor that refers to our file among the open ones.
    int found = -1;
    // The descriptor is found by matching the symlink targets under /proc/self/fd against the
    // path, so the test never reads the handle's contents.
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == fs::path(p))
            found = std::atoi(e.path().filename().c_str());
    }
    ASSERT_GE(found, 0);
    int flags = fcntl(found, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_EQ(pj_file_close(h), PJ_SUCCESS);
}

TEST_F(FileTest, WriteAllOfALargeBuffer) {
    const std::string p = path("large");
    // 3 MiB plus 17 bytes, filled with a position-dependent pattern, so a dropped, repeated or
    // reordered chunk or a lost odd tail changes the bytes read back.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)(i * 31 + 7);
    pj_oshandle_t h = nullptr;
    ASSERT_EQ(pj_file_open(nullptr, p.c_str(), PJ_O_WRONLY | PJ_O_APPEND, &h), PJ_SUCCESS);
    ASSERT_EQ(write_str(h, data), PJ_SUCCESS);
    ASSERT_EQ(pj_file_close(h), PJ_SUCCESS);
    EXPECT_EQ(pj_file_size(p.c_str()), (pj_off_t)data.size());
    EXPECT_TRUE(slurp(p) == data);
}

TEST_F(FileTest, OpenErrors) {
    pj_oshandle_t h = nullptr;
    EXPECT_EQ(pj_file_open(nullptr, path("missing").c_str(), PJ_O_RDONLY, &h),
              PJ_STATUS_FROM_OS(ENOENT));
    EXPECT_EQ(pj_get_os_error(), PJ_STATUS_FROM_OS(ENOENT));
    EXPECT_EQ(pj_file_open(nullptr, path("no/such/dir/f").c_str(), PJ_O_WRONLY, &h),
              PJ_STATUS_FROM_OS(ENOENT));
    // Opening the directory itself for writing must fail with EISDIR.
    EXPECT_EQ(pj_file_open(nullptr, dir.c_str(), PJ_O_WRONLY | PJ_O_APPEND, &h),
              PJ_STATUS_FROM_OS(EISDIR));
    EXPECT_EQ(pj_file_open(nullptr, nullptr, PJ_O_WRONLY, &h), PJ_EINVAL);
    // A zero flag set is refused as PJ_EINVAL before any system call.
    EXPECT_EQ(pj_file_open(nullptr, path("x").c_str(), 0, &h), PJ_EINVAL);
    pj_ssize_t n = 1;
    EXPECT_EQ(pj_file_write(nullptr, "x", &n), PJ_EINVAL);
}

TEST_F(FileTest, ReadOnlyHandleRefusesWrites) {
    const std::string p = path("ro");
    std::ofstream(p) << "abc";
    pj_oshandle_t h = nullptr;
    ASSERT_EQ(pj_file_open(nullptr, p.c_str(), PJ_O_RDONLY, &h), PJ_SUCCESS);
    pj_ssize_t n = 2;
    // The write must fail with the OS's EBADF and report zero bytes written, and the file keeps
    // its old content.
    EXPECT_EQ(pj_file_write(h, "zz", &n), PJ_STATUS_FROM_OS(EBADF));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(pj_file_close(h), PJ_SUCCESS);
    EXPECT_EQ(slurp(p), "abc");
}

TEST_F(FileTest, MoveReplacesTargetAndDeleteRemoves) {
    const std::string tmp = path("song.wav.tmp"), fin = path("song.wav");
    std::ofstream(tmp) << "new content";
    std::ofstream(fin) << "old";
    ASSERT_EQ(pj_file_move(tmp.c_str(), fin.c_str()), PJ_SUCCESS);
    EXPECT_FALSE(pj_file_exists(tmp.c_str()));
    EXPECT_EQ(slurp(fin), "new content");
    // The source is gone after the first move, so moving it again fails with ENOENT. Deleting
    // twice below fails the same way.
    EXPECT_EQ(pj_file_move(tmp.c_str(), fin.c_str()), PJ_STATUS_FROM_OS(ENOENT));

    ASSERT_EQ(pj_file_delete(fin.c_str()), PJ_SUCCESS);
    EXPECT_FALSE(pj_file_exists(fin.c_str()));
    EXPECT_EQ(pj_file_delete(fin.c_str()), PJ_STATUS_FROM_OS(ENOENT));
}

TEST_F(FileTest, TruncateAndSixtyFourBitSize) {
    const std::string p = path("t");
    std::ofstream(p) << "0123456789";
    ASSERT_EQ(pj_file_truncate(p.c_str(), 4), PJ_SUCCESS);
    EXPECT_EQ(pj_file_size(p.c_str()), 4);
    EXPECT_EQ(slurp(p), "0123");
    const pj_off_t big = ((pj_off_t)5 << 30) + 3;  // sparse, beyond 32 bits
    // The 5 GiB + 3 size is only checked when the filesystem accepts the truncate.
    if (pj_file_truncate(p.c_str(), big) == PJ_SUCCESS) {
        EXPECT_EQ(pj_file_size(p.c_str()), big);
    }
    EXPECT_EQ(pj_file_truncate(path("missing").c_str(), 0), PJ_STATUS_FROM_OS(ENOENT));
}

TEST_F(FileTest, LkindTellsWhatLiesAtAPath) {
    const std::string reg = path("reg"), link = path("link"), sub = path("sub");
    std::ofstream(reg) << "x";
    fs::create_symlink(reg, link);
    fs::create_directory(sub);
    struct {
        std::string p;
        pj_file_kind kind;
    } cases[] = {
        {path("none"), PJ_FILE_NONE},
        {reg, PJ_FILE_REGULAR},
        {link, PJ_FILE_OTHER},  // the link itself, not its target
        {sub, PJ_FILE_OTHER},
        {reg + "/below", PJ_FILE_ERROR},  // ENOTDIR
    };
    for (const auto &c : cases)
        EXPECT_EQ(pj_file_lkind(c.p.c_str()), c.kind) << c.p;
    EXPECT_TRUE(pj_file_exists(link.c_str()));  // exists follows the link
}

std::string g_fault_path;
pj_ssize_t g_fault_size;
int g_fault_calls;
// Fault hook for the test below: it records each call's path and size, and fails only paths
// containing "victim", with ENOSPC.
pj_status_t fail_enospc(const char *p, pj_ssize_t size) {
    g_fault_calls++;
    g_fault_path = p;
    g_fault_size = size;
    return std::strstr(p, "victim") ? PJ_STATUS_FROM_OS(ENOSPC) : PJ_SUCCESS;
}

TEST_F(FileTest, WriteFaultHookFailsChosenWritesBeforeAnyByte) {
    const std::string victim = path("victim.tmp"), other = path("other.tmp");
    pj_oshandle_t hv = nullptr, ho = nullptr;
    ASSERT_EQ(pj_file_open(nullptr, victim.c_str(), PJ_O_WRONLY | PJ_O_APPEND, &hv), PJ_SUCCESS);
    ASSERT_EQ(pj_file_open(nullptr, other.c_str(), PJ_O_WRONLY | PJ_O_APPEND, &ho), PJ_SUCCESS);
    ASSERT_EQ(write_str(hv, "keep"), PJ_SUCCESS);

    g_fault_calls = 0;
    pj_file_set_write_fault(fail_enospc);
    pj_ssize_t n = 5;
    // The hook runs before any byte is written. It sees the victim's path and the 5-byte size, and
    // the write reports n = 0.
    EXPECT_EQ(pj_file_write(hv, "12345", &n), PJ_STATUS_FROM_OS(ENOSPC));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(g_fault_path, victim);
    EXPECT_EQ(g_fault_size, 5);
    EXPECT_EQ(write_str(ho, "fine"), PJ_SUCCESS);
    // One call for the refused victim write and one for the allowed write to the other file.
    EXPECT_EQ(g_fault_calls, 2);

    pj_file_set_write_fault(nullptr);
    EXPECT_EQ(write_str(hv, "more"), PJ_SUCCESS);
    // With the hook removed, the count stays at 2, and the victim holds only "keep" + "more".
    EXPECT_EQ(g_fault_calls, 2);
    pj_file_close(hv);
    pj_file_close(ho);
    EXPECT_EQ(slurp(victim), "keepmore");
    EXPECT_EQ(slurp(other), "fine");
}

}  // namespace
