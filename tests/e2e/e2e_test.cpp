// quaydropd and quaydrop-send end to end, as separate processes on loopback.
#include "tests/e2e/e2e_util.h"
#include "tools/send_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace e2e;

namespace {

// Each test gets a fresh temporary directory holding src_ for the sender's inputs and save_ as the
// daemon's save directory; d_ is the daemon that most tests launch through start(), which fails
// the test with the daemon's log when it does not come up.
class E2E : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path means the temporary directory could not be made, and every path built
        // below would then be relative.
        ASSERT_FALSE(tmp_.path.empty());
        // save_ is only named here, not created.
        save_ = tmp_.path + "/save";
        src_ = tmp_.path + "/src";
        mkdir(src_.c_str(), 0755);
    }
    void start(const std::vector<std::string> &extra = {}) {
        ASSERT_TRUE(d_.start(save_, tmp_.path + "/daemon.log", extra)) << d_.log();
    }
    // Prepends the running daemon's port, so the sender talks to d_ rather than to its default
    // port.
    std::vector<std::string> to_daemon(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", std::to_string(d_.port)});
        return args;
    }
    // Tests that kill the daemon or never start one leave nothing running, so the stop is skipped;
    // a daemon that does not exit 0 after SIGTERM fails the test.
    void TearDown() override {
        if (d_.proc.running()) {
            EXPECT_TRUE(d_.stop()) << d_.log();
        }
    }

    temp_dir tmp_;
    std::string save_, src_;
    server_proc d_;
};

TEST_F(E2E, FilesArriveByteIdentical) {
    start();
    // The sizes cover an empty file, a single byte, a few MiB with an odd remainder, and a name
    // with non-ASCII characters and a blank.
    struct {
        const char *name;
        size_t size;
    } files[] = {{"empty.bin", 0}, {"one.bin", 1}, {"big.bin", 3 * 1024 * 1024 + 7},
                 {"中文 名字.txt", 12345}};
    std::vector<std::string> args;
    // A different seed per file keeps the contents distinct, so a file saved under the wrong name
    // would not compare equal.
    unsigned seed = 1;
    for (auto &f : files) {
        write_file(src_ + "/" + f.name, random_bytes(f.size, seed));
        ++seed;
        args.push_back(src_ + "/" + f.name);
    }
    std::string out;
    ASSERT_EQ(run_sender(to_daemon(args), &out), 0) << out;
    for (auto &f : files) {
        EXPECT_EQ(file_size(save_ + "/" + f.name), (long long)f.size) << f.name;
        EXPECT_TRUE(read_file(save_ + "/" + f.name) == read_file(src_ + "/" + f.name)) << f.name;
        // file_size gives -1 for a missing file, so this checks that no .tmp file is left next to
        // a finished one.
        EXPECT_EQ(file_size(save_ + "/" + f.name + ".tmp"), -1) << f.name;
    }
    EXPECT_NE(out.find("4 sent, 0 skipped, 0 failed"), std::string::npos) << out;
}

TEST_F(E2E, DirectoryTreeKeepsRelativePaths) {
    start();
    const char *rel[] = {"tree/a.txt", "tree/sub/b.bin", "tree/sub/deeper/c.bin",
                         "tree/other/d.bin"};
    unsigned seed = 10;
    // Sizes grow with the seed: 10000, 11000, 12000 and 13000 bytes.
    for (const char *r : rel) {
        write_file(src_ + "/" + r, random_bytes(1000 * seed, seed));
        ++seed;
    }
    std::string out;
    // With the trailing slash the saved paths still begin with "tree/", so the directory's own
    // name is kept below save_.
    ASSERT_EQ(run_sender(to_daemon({src_ + "/tree/"}), &out), 0) << out;
    for (const char *r : rel)
        EXPECT_TRUE(read_file(save_ + "/" + r) == read_file(src_ + "/" + r)) << r;

    // --as renames a single file, into a subdirectory too.
    ASSERT_EQ(run_sender(to_daemon({"--as", "x/y/renamed.bin", src_ + "/tree/a.txt"}), &out), 0)
        << out;
    EXPECT_TRUE(read_file(save_ + "/x/y/renamed.bin") == read_file(src_ + "/tree/a.txt"));
}

TEST_F(E2E, AlreadyThereIsSkippedAndOtherSizesAreReplaced) {
    start();
    std::string data = random_bytes(200000, 3);
    write_file(src_ + "/f.bin", data);
    std::string out;
    // The inode of the first upload is recorded so that the second run can show the file was left
    // alone.
    ASSERT_EQ(run_sender(to_daemon({src_ + "/f.bin"}), &out), 0) << out;
    struct stat before;
    ASSERT_EQ(stat((save_ + "/f.bin").c_str(), &before), 0);

    ASSERT_EQ(run_sender(to_daemon({src_ + "/f.bin"}), &out), 0) << out;
    EXPECT_NE(out.find("skipped f.bin (already on the server)"), std::string::npos) << out;
    EXPECT_NE(out.find("0 sent, 1 skipped, 0 failed"), std::string::npos) << out;
    struct stat after;
    ASSERT_EQ(stat((save_ + "/f.bin").c_str(), &after), 0);
    // A replacement by rename or a new file would have a new inode, so an equal one means the file
    // was not written again.
    EXPECT_EQ(before.st_ino, after.st_ino);  // not written again

    // A local file of another size under the same name is sent whole.
    std::string changed = random_bytes(150000, 4);
    // 150000 bytes against the 200000 already saved, so the sizes differ and the whole new file
    // must arrive.
    write_file(src_ + "/f.bin", changed);
    ASSERT_EQ(run_sender(to_daemon({src_ + "/f.bin"}), &out), 0) << out;
    EXPECT_TRUE(read_file(save_ + "/f.bin") == changed);
}

TEST_F(E2E, TwentyParallelUploads) {
    start();
    const int n = 20;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        names.push_back("p" + std::to_string(i) + ".bin");
        // Each file is 1.5 MiB plus i*977 bytes, so no two sizes match; file 3 is 1572864 + 2931 =
        // 1575795 bytes.
        write_file(src_ + "/" + names.back(), random_bytes(1536 * 1024 + (size_t)i * 977, 100 + (unsigned)i));
    }
    std::vector<child> senders(n);
    for (int i = 0; i < n; ++i) {
        // Each sender writes stdout and stderr to its own file, so a failure shows only that
        // sender's messages.
        std::string log = tmp_.path + "/sender" + std::to_string(i);
        ASSERT_TRUE(senders[(size_t)i].start(
            {sender_path(), "--port", std::to_string(d_.port), src_ + "/" + names[(size_t)i]}, log,
            log));
    }
    // All senders are started before the first wait, so the uploads overlap; each one has up to 60
    // seconds.
    for (int i = 0; i < n; ++i) {
        child &c = senders[(size_t)i];
        ASSERT_TRUE(c.wait(60000));
        EXPECT_TRUE(c.exited_with(0)) << c.out();
    }
    for (const std::string &name : names)
        EXPECT_TRUE(read_file(save_ + "/" + name) == read_file(src_ + "/" + name)) << name;
}

// Condition for wait_until, taking the .tmp path through a void pointer: true once the partial
// file holds at least 1 MiB, which a missing file (size -1) never does.
bool tmp_has_a_flush(void *arg) {
    return file_size(*(std::string *)arg) >= 1024 * 1024;
}

TEST_F(E2E, KilledDaemonResumesFromThePartialFile) {
    start();
    std::string data = random_bytes(12 * 1024 * 1024 + 123, 5);
    write_file(src_ + "/big.bin", data);
    child slow;
    std::string slow_log = tmp_.path + "/slow.log";
    // The rate limit keeps the upload going long enough to kill the daemon mid-file, and with no
    // retries the sender gives up instead of reconnecting.
    ASSERT_TRUE(slow.start({sender_path(), "--port", std::to_string(d_.port), "--limit-rate",
                            "4000000", "--retries", "0", src_ + "/big.bin"},
                           slow_log, slow_log));
    std::string tmp_file = save_ + "/big.bin.tmp";
    ASSERT_TRUE(wait_until([&] { return tmp_has_a_flush(&tmp_file); }, 20000)) << slow.out();
    // SIGKILL gives the daemon no chance to tidy up, so the .tmp file stays as it was at the
    // moment of the kill.
    d_.proc.signal(SIGKILL);
    ASSERT_TRUE(d_.proc.wait(5000));

    // The client notices and, with no retries, gives up.
    ASSERT_TRUE(slow.wait(20000));
    EXPECT_TRUE(slow.exited_with(1)) << slow.out();
    EXPECT_NE(slow.out().find("FAILED big.bin"), std::string::npos) << slow.out();
    // Read after the sender has ended; it must lie between the 1 MiB already seen and the full
    // size.
    long long partial = file_size(tmp_file);
    ASSERT_GE(partial, 1024 * 1024);
    ASSERT_LT(partial, (long long)data.size());
    EXPECT_EQ(file_size(save_ + "/big.bin"), -1);

    // A second daemon on a new port but the same save directory must pick up the partial file, and
    // the sender must name the exact byte it resumed from.
    server_proc again;
    ASSERT_TRUE(again.start(save_, tmp_.path + "/daemon2.log")) << again.log();
    std::string out;
    int rc = run_sender({"--port", std::to_string(again.port), src_ + "/big.bin"}, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("resumed from byte " + std::to_string(partial)), std::string::npos) << out;
    EXPECT_TRUE(read_file(save_ + "/big.bin") == data);
    EXPECT_EQ(file_size(tmp_file), -1);
    EXPECT_TRUE(again.stop()) << again.log();
}

// A device made for a Chinese Windows server: names in GBK, param 0.
TEST_F(E2E, GbkNameWithDeviceCharset) {
    start({"--device-charset", "GBK"});
    const char gbk_name[] = "\xD6\xD0\xCE\xC4.txt";  // 中文.txt
    std::string data = random_bytes(5000, 6);

    // The protocol is driven by hand over a raw TCP socket, with the send_client builders making
    // the begin message and data headers so the param byte can be changed before sending.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(d_.port);
    ASSERT_EQ(connect(s, (sockaddr *)&a, sizeof a), 0);
    uint8_t begin[SEND_CLIENT_BEGIN_LEN];
    ASSERT_EQ(send_client_build_begin(begin, 9, (int64_t)data.size(), gbk_name), 0);
    begin[16] = 0;  // param: the device's own code page
    // MSG_NOSIGNAL makes a closed peer show up as a failed send rather than a SIGPIPE that would
    // end the test process.
    ASSERT_EQ(send(s, begin, sizeof begin, MSG_NOSIGNAL), (ssize_t)sizeof begin);
    uint8_t ack[56];
    // The reply may arrive in pieces; the loop gathers all 56 bytes, waits at most 5 seconds for
    // each piece and fails on a closed or broken connection.
    size_t got = 0;
    while (got < sizeof ack) {
        pollfd p = {s, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ssize_t n = recv(s, ack + got, sizeof ack - got, 0);
        ASSERT_GT(n, 0);
        got += (size_t)n;
    }
    // Byte 8 must be 2, and bytes 48 to 55, reported as offset bytes, must be zero because the
    // save directory holds no partial file.
    EXPECT_EQ(ack[8], 2);
    for (int i = 48; i < 56; ++i)
        EXPECT_EQ(ack[i], 0) << "offset byte " << i;
    uint8_t hdr[SEND_CLIENT_DATA_HDR_LEN];
    // The 9 given to the begin message is repeated in each data header; all 5000 bytes go in one
    // data message.
    send_client_build_data_hdr(hdr, 9, (uint32_t)data.size());
    ASSERT_EQ(send(s, hdr, sizeof hdr, MSG_NOSIGNAL), (ssize_t)sizeof hdr);
    ASSERT_EQ(send(s, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
    send_client_build_data_hdr(hdr, 9, 0);
    ASSERT_EQ(send(s, hdr, sizeof hdr, MSG_NOSIGNAL), (ssize_t)sizeof hdr);
    shutdown(s, SHUT_WR);
    char sink[64];
    pollfd p = {s, POLLIN, 0};
    // The daemon must close its side without sending anything, so recv reads end of stream instead
    // of a reply.
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(s, sink, sizeof sink, 0), 0);  // closed, no failure reply
    close(s);

    // The file is looked up under its UTF-8 name, so the GBK name sent must have been converted.
    std::string stored = save_ + "/中文.txt";
    EXPECT_TRUE(read_file(stored) == data);
}

TEST_F(E2E, ControlDatagramRule) {
    start({"--log-level", "4"});
    // Builds a control datagram: a zeroed buffer of at least 40 bytes gets the tag at 0, the
    // command at 8, param at 16 and the word count at 32, in host byte order, then is cut to len;
    // at 39 the last header byte is dropped, at 44 four zero bytes follow the header.
    auto send_dgram = [&](size_t len, int32_t param, uint32_t word_count) {
        std::vector<uint8_t> d(len < 40 ? 40 : len, 0);
        memcpy(d.data(), "DMCC", 4);
        uint32_t cmd = 257;
        memcpy(&d[8], &cmd, 4);
        memcpy(&d[16], &param, 4);
        memcpy(&d[32], &word_count, 4);
        d.resize(len);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(d_.ctrl_port);
        // The send result is not checked; a lost datagram shows up only as a missing log line.
        sendto(s, d.data(), d.size(), 0, (sockaddr *)&a, sizeof a);
        close(s);
    };
    // Every start runs the self-test, which sets 6.
    EXPECT_NE(d_.log().find("filter_valid_duration_set 6 "), std::string::npos);
    // Only a length of 40 plus four bytes per announced word with a non-negative param should be
    // taken: 44 = 40 + 4*1 passes, while 41 and 44 with no words do not.
    send_dgram(41, 5, 0);   // longer than its header says
    send_dgram(39, 7, 0);   // too short
    send_dgram(44, 8, 0);   // word missing from the header
    send_dgram(40, -1, 0);  // negative: ignored
    // The valid datagram goes last, so once its line appears the earlier ones have had their turn
    // and their absence means they were refused.
    send_dgram(44, 12, 1);  // valid: one word
    auto has12 = [](void *arg) {
        return ((server_proc *)arg)->log().find("filter_valid_duration_set 12 ") != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return has12(&d_); }, 5000)) << d_.log();
    std::string log = d_.log();
    for (const char *bad : {"filter_valid_duration_set 5 ", "filter_valid_duration_set 7 ",
                            "filter_valid_duration_set 8 ", "filter_valid_duration_set -1 "})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad;
}

TEST_F(E2E, StopSignalsEndPromptlyWithStatusZero) {
    // Each signal gets its own daemon and log file; the save directory is shared.
    for (int sig : {SIGTERM, SIGINT}) {
        server_proc d;
        d.no_mp3 = sig == SIGINT;  // the WAV worker must not hold up a stop either
        ASSERT_TRUE(d.start(save_, tmp_.path + "/sig" + std::to_string(sig) + ".log")) << d.log();
        // The stop must take under 4 seconds, although the wait allows 5, and the exit status must
        // be 0.
        auto t0 = std::chrono::steady_clock::now();
        d.proc.signal(sig);
        ASSERT_TRUE(d.proc.wait(5000)) << "signal " << sig;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
        EXPECT_TRUE(d.proc.exited_with(0)) << "signal " << sig << ": " << d.log();
    }
}

// One refused command line: a label, the daemon's arguments, and text expected somewhere in its
// standard error.
struct bad_start {
    const char *what;
    std::vector<std::string> args;
    const char *message;
};

TEST_F(E2E, BadStartsExitNonZeroWithAMessage) {
    temp_dir t;
    write_file(t.path + "/plain", "x");
    // The charset case brings a valid save directory and a free port, so only the charset can be
    // refused.
    const bad_start cases[] = {
        {"unknown option", {"--bogus"}, "unknown or incomplete option '--bogus'"},
        {"missing value", {"--port"}, "unknown or incomplete option"},
        {"port 0", {"--port", "0"}, "invalid port '0'"},
        {"port too big", {"--port", "70000"}, "invalid port '70000'"},
        {"port not a number", {"--port", "12ab"}, "invalid port '12ab'"},
        {"log level", {"--log-level", "9"}, "invalid log level '9'"},
        {"stray argument", {"extra"}, "unexpected argument 'extra'"},
        {"charset", {"--save-dir", t.path + "/ok", "--port", std::to_string(free_tcp_port()),
                     "--device-charset", "NO-SUCH-CHARSET"},
         "unknown device charset 'NO-SUCH-CHARSET'"},
        {"save dir below a file", {"--save-dir", t.path + "/plain/sub"}, "save directory"},
        {"save dir is a file", {"--save-dir", t.path + "/plain"}, "save directory"},
    };
    for (const bad_start &c : cases) {
        child p;
        std::vector<std::string> argv = {daemon_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Standard error goes to a file named after the case, so each case reads only its own
        // messages.
        ASSERT_TRUE(p.start(argv, t.path + "/out", t.path + "/err." + c.what));
        ASSERT_TRUE(p.wait(5000)) << c.what;
        // Any normal exit other than 0 passes; a death by signal fails.
        EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) != 0) << c.what;
        EXPECT_NE(p.err().find(c.message), std::string::npos) << c.what << ": " << p.err();
    }
}

TEST_F(E2E, ReadOnlySaveDirIsRefused) {
    temp_dir t;
    std::string ro = t.path + "/ro";
    // Mode 0500 lets the owner read and enter the directory but not create files in it.
    mkdir(ro.c_str(), 0500);
    // Root writes through permission bits; sysfs refuses new files to anyone.
    if (geteuid() == 0)
        ro = "/sys/kernel";
    child p;
    ASSERT_TRUE(p.start({daemon_path(), "--save-dir", ro, "--port", std::to_string(free_tcp_port())},
                        t.path + "/out", t.path + "/err"));
    ASSERT_TRUE(p.wait(5000));
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) != 0);
    EXPECT_NE(p.err().find("is not writable"), std::string::npos) << p.err();
    // Gives the owner write access again so that the temporary directory can be removed.
    chmod(ro.c_str(), 0700);
}

TEST_F(E2E, TakenPortIsRefused) {
    // A zeroed sockaddr_in binds port 0, so the kernel picks a free port; listen holds it and
    // getsockname reads the number back.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    uint16_t port = ntohs(a.sin_port);

    child p;
    ASSERT_TRUE(p.start({daemon_path(), "--save-dir", save_, "--port", std::to_string(port),
                         "--control-port", "0", "--no-mp3"},
                        tmp_.path + "/out", tmp_.path + "/err"));
    ASSERT_TRUE(p.wait(8000));
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) != 0);
    EXPECT_NE(p.err().find("cannot listen on TCP port " + std::to_string(port)), std::string::npos)
        << p.err();
    // The port stays taken until the daemon has ended.
    close(s);
}

TEST_F(E2E, HelpAndVersion) {
    for (const std::string &prog : {daemon_path(), sender_path()}) {
        child h, v;
        ASSERT_TRUE(h.start({prog, "--help"}, tmp_.path + "/h", tmp_.path + "/he"));
        ASSERT_TRUE(v.start({prog, "--version"}, tmp_.path + "/v", tmp_.path + "/ve"));
        ASSERT_TRUE(h.wait(5000));
        ASSERT_TRUE(v.wait(5000));
        EXPECT_TRUE(h.exited_with(0)) << prog;
        EXPECT_TRUE(v.exited_with(0)) << prog;
        // rfind from position 0 checks that the help text starts with "Usage: ".
        EXPECT_EQ(h.out().rfind("Usage: ", 0), 0u) << h.out();
        EXPECT_NE(v.out().find(" 1."), std::string::npos) << v.out();
    }
}

TEST_F(E2E, SenderUsageErrorsAndMissingFiles) {
    write_file(src_ + "/a", "a");
    write_file(src_ + "/b", "b");
    std::string out;
    // Exit code 2 marks a usage error: an unknown option, no files, a chunk of 0 or 200000, --as
    // with two files, or port 0; none of these runs needs a daemon, which is started only
    // afterwards.
    EXPECT_EQ(run_sender({"--bogus", src_ + "/a"}, &out), 2) << out;
    EXPECT_EQ(run_sender({}, &out), 2) << out;
    EXPECT_EQ(run_sender({"--chunk", "0", src_ + "/a"}, &out), 2) << out;
    EXPECT_EQ(run_sender({"--chunk", "200000", src_ + "/a"}, &out), 2) << out;
    EXPECT_EQ(run_sender({"--as", "x", src_ + "/a", src_ + "/b"}, &out), 2) << out;
    EXPECT_EQ(run_sender({"--port", "0", src_ + "/a"}, &out), 2) << out;

    // A missing file fails the run but the others still go.
    start();
    // Exit 1 for the missing file, yet the files before and after it are saved and counted.
    EXPECT_EQ(run_sender(to_daemon({src_ + "/a", src_ + "/missing", src_ + "/b"}), &out), 1)
        << out;
    EXPECT_EQ(read_file(save_ + "/a"), "a");
    EXPECT_EQ(read_file(save_ + "/b"), "b");
    EXPECT_NE(out.find("2 sent, 0 skipped, 1 failed"), std::string::npos) << out;
}

TEST_F(E2E, SenderWithoutServerFails) {
    write_file(src_ + "/a", "a");
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    // Nothing listens on a free port, so each connect fails; with one retry the sender must still
    // give up within 5 seconds.
    EXPECT_EQ(run_sender({"--port", std::to_string(free_tcp_port()), "--retries", "1",
                          src_ + "/a"},
                         &out),
              1)
        << out;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_NE(out.find("FAILED a: cannot connect"), std::string::npos) << out;
}

TEST_F(E2E, SmallChunksAndTheLargestSafeMessage) {
    start();
    std::string data = random_bytes(300000, 7);
    write_file(src_ + "/c.bin", data);
    std::string out;
    // --as gives each run its own saved name, so the two chunk sizes are checked separately
    // against the same source.
    ASSERT_EQ(run_sender(to_daemon({"--chunk", "1", "--as", "one.bin", src_ + "/c.bin"}), &out), 0)
        << out;
    EXPECT_TRUE(read_file(save_ + "/one.bin") == data);
    // A chunk of 28629 is accepted here, while 200000 is refused as a usage error.
    ASSERT_EQ(run_sender(to_daemon({"--chunk", "28629", "--as", "max.bin", src_ + "/c.bin"}), &out),
              0)
        << out;
    EXPECT_TRUE(read_file(save_ + "/max.bin") == data);
}

}  // namespace
