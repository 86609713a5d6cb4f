// Faults injected into a running quaydropd: failing file writes, SIGKILL in
// the middle of uploads, peers that vanish mid-message, and a peer that
// never reads its replies.
#include "tests/reliability/rel_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <thread>

using namespace rel;

namespace {

const size_t MiB = 1024 * 1024;
const size_t CHUNK = 28000;

class Fault : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path.empty());
        save_ = tmp_.path + "/save";
        ASSERT_EQ(mkdir(save_.c_str(), 0755), 0);
    }
    void start(daemon_proc &d, const char *log_name) {
        ASSERT_TRUE(d.start(save_, tmp_.path + "/" + log_name)) << d.log_tail();
    }
    std::string path(const std::string &name) const { return save_ + "/" + name; }

    temp_dir tmp_;
    std::string save_;
};

// ---- write failures ----

struct write_fault_case {
    const char *what;
    size_t limit;  // RLIMIT_FSIZE of the daemon while the fault lasts
    bool restart;  // the fault clears by a restart without the limit, else in place
};

void PrintTo(const write_fault_case &c, std::ostream *os) {
    *os << c.what;
}

class WriteFault : public Fault, public ::testing::WithParamInterface<write_fault_case> {};

// The file-size limit makes a flush of a 5 MiB upload fail in the middle of
// its write (the first, the third, or the last one at the end of the file).
// The device must hear -1, NAME.tmp must stay a prefix of the file with
// nothing of the failed or later messages in it and no more than one write
// buffer short of the limit, a file stored before must be untouched, and
// once the limit is gone the upload resumes from NAME.tmp and completes.
TEST_P(WriteFault, DeviceHearsMinusOneAndTheUploadResumesAfterwards) {
    const write_fault_case &tc = GetParam();
    daemon_proc d;
    start(d, "daemon.log");
    const std::string stored = random_bytes(MiB + MiB / 2 + 5, 1);
    ASSERT_EQ(upload_file(d.port, save_, "stored.bin", stored, 1), "");

    const rlim_t limit = tc.limit;
    ASSERT_TRUE(d.set_file_size_limit(limit));
    fig().faults_injected++;

    const std::string big = random_bytes(5 * MiB + 123, 2);
    conn c;
    ASSERT_TRUE(c.connect_to(d.port));
    ASSERT_EQ(c.begin("big.bin", (int64_t)big.size(), 7), 0);
    ASSERT_TRUE(c.send_range(big, 0, big.size(), 7, CHUNK));
    ASSERT_TRUE(c.send_end(7));
    const size_t messages = (big.size() + CHUNK - 1) / CHUNK + 1;  // with the empty one
    // A file-begin behind them: its reply comes once all of them are handled.
    ASSERT_TRUE(c.send_begin("sync.bin", 1, 8));
    size_t failed = 0;
    for (;;) {
        conn::reply r;
        ASSERT_TRUE(c.read_reply(&r, 20000)) << d.log_tail();
        if (r.cmd == 2) {
            ASSERT_EQ(r.id, 8u);
            break;
        }
        EXPECT_EQ(r.id, 7u);
        EXPECT_EQ(r.status, -1);
        ++failed;
    }
    ASSERT_GE(failed, 1u) << "no write failed under the limit";
    // Every message from the failed one on is answered -1 and none of their
    // bytes reaches NAME.tmp.
    const size_t first_failed = messages - failed;
    const long long tmp = file_size(path("big.bin.tmp"));
    EXPECT_FALSE(exists(path("big.bin")));
    EXPECT_EQ(check_prefix(path("big.bin.tmp"), big, true), "");
    EXPECT_LE(tmp, (long long)limit);
    EXPECT_LE(tmp, (long long)(first_failed * CHUNK))
        << "bytes of message " << first_failed << " or later were stored";
    EXPECT_GE(tmp, (long long)limit - (long long)(MiB + CHUNK))
        << "the flushes before the fault are kept";
    EXPECT_EQ(check_same(path("stored.bin"), stored), "");
    EXPECT_NE(d.log().find("write_data_to_file failed, data len:"), std::string::npos)
        << d.log_tail();
    // Still under the fault: the stored file is reported complete.
    EXPECT_EQ(c.begin("stored.bin", (int64_t)stored.size(), 9), -1);
    c.close_now();

    daemon_proc again;
    daemon_proc *srv = &d;
    if (tc.restart) {
        EXPECT_GE(d.term(10000), 0);
        EXPECT_TRUE(d.exited_zero()) << d.log_tail();
        start(again, "daemon2.log");
        srv = &again;
    } else {
        ASSERT_TRUE(d.set_file_size_limit(RLIM_INFINITY));
    }
    const long long resume_at = file_size(path("big.bin.tmp"));
    EXPECT_EQ(upload_file(srv->port, save_, "big.bin", big, 10, resume_at < 0 ? 0 : resume_at), "")
        << srv->log_tail();
    EXPECT_FALSE(exists(path("big.bin.tmp")));
    EXPECT_EQ(check_same(path("stored.bin"), stored), "");
    EXPECT_GE(srv->term(10000), 0);
    EXPECT_TRUE(srv->exited_zero()) << srv->log_tail();
}

INSTANTIATE_TEST_SUITE_P(Clears, WriteFault,
                         ::testing::Values(
                             write_fault_case{"ThirdFlushInPlace", 2 * MiB + MiB / 2, false},
                             write_fault_case{"ThirdFlushByRestart", 2 * MiB + MiB / 2, true},
                             write_fault_case{"FirstFlushInPlace", MiB / 2, false},
                             write_fault_case{"LastFlushByRestart", 5 * MiB + 60, true}),
                         [](const ::testing::TestParamInfo<write_fault_case> &i) {
                             return std::string(i.param.what);
                         });

// ---- SIGKILL with several uploads under way ----

// Several connections upload at a bounded rate; the daemon is killed once
// every NAME.tmp has grown by a flush, then restarted. Each round every
// NAME.tmp must be a prefix of its file, and every resume must be offered
// exactly what NAME.tmp holds. After the last round all files complete.
TEST_F(Fault, SigkillDuringUploadsOnSeveralConnectionsThenResume) {
    const int n = scale(6, 20);
    const int rounds = scale(1, 6);
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i)
        files.push_back(random_bytes((size_t)(rounds + 2) * 2 * MiB + (size_t)i * 1001, 100 + i));
    auto name = [](int i) { return "k/file" + std::to_string(i) + ".bin"; };

    for (int round = 0; round < rounds; ++round) {
        daemon_proc d;
        start(d, ("kill" + std::to_string(round) + ".log").c_str());
        std::vector<long long> base(n);
        for (int i = 0; i < n; ++i)
            base[(size_t)i] = std::max(0LL, file_size(path(name(i) + ".tmp")));
        std::atomic<int> resumed_ok{0};
        std::vector<std::string> errors((size_t)n);
        std::vector<std::thread> th;
        for (int i = 0; i < n; ++i) {
            th.emplace_back([&, i] {
                conn c;
                if (!c.connect_to(d.port)) {
                    errors[(size_t)i] = "cannot connect";
                    return;
                }
                const std::string &f = files[(size_t)i];
                int64_t off = c.begin(name(i), (int64_t)f.size(), (uint32_t)i);
                if (off != base[(size_t)i]) {
                    errors[(size_t)i] = "offset " + std::to_string(off) + ", NAME.tmp holds " +
                                        std::to_string(base[(size_t)i]);
                    return;
                }
                resumed_ok++;
                // Ends when the daemon dies.
                c.send_range(f, (size_t)off, f.size(), (uint32_t)i, CHUNK, 3 * MiB);
            });
        }
        bool grown = wait_until(
            [&] {
                for (int i = 0; i < n; ++i)
                    if (file_size(path(name(i) + ".tmp")) < base[(size_t)i] + (long long)MiB / 2)
                        return false;
                return true;
            },
            60000);
        d.kill9();
        fig().faults_injected++;
        for (auto &t : th)
            t.join();
        ASSERT_TRUE(grown) << "uploads did not get going; " << d.log_tail();
        EXPECT_EQ(resumed_ok.load(), n);
        fig().held(n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(errors[(size_t)i], "") << name(i);
            EXPECT_FALSE(exists(path(name(i))));
            EXPECT_EQ(check_prefix(path(name(i) + ".tmp"), files[(size_t)i], false), "");
        }
        if (HasFailure())
            return;
    }

    daemon_proc d;
    start(d, "final.log");
    std::vector<std::string> errors((size_t)n);
    std::vector<std::thread> th;
    for (int i = 0; i < n; ++i) {
        const long long held = file_size(path(name(i) + ".tmp"));
        th.emplace_back([&, i, held] {
            errors[(size_t)i] = upload_file(d.port, save_, name(i), files[(size_t)i],
                                            (uint32_t)i, held);
        });
    }
    for (auto &t : th)
        t.join();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(errors[(size_t)i], "") << d.log_tail();
        EXPECT_FALSE(exists(path(name(i) + ".tmp")));
    }
    EXPECT_GE(d.term(10000), 0);
    EXPECT_TRUE(d.exited_zero()) << d.log_tail();
}

// ---- peers that vanish in the middle of a message ----

struct vanish_case {
    const char *what;
    // What follows 1.5 MiB of whole data messages before the peer goes:
    // the first `cut` bytes of the next message.
    enum { DATA, BEGIN } next;
    size_t cut;
    bool reset;  // RST instead of FIN
};

void PrintTo(const vanish_case &c, std::ostream *os) {
    *os << c.what;
}

class Vanish : public Fault, public ::testing::WithParamInterface<vanish_case> {
protected:
    void vanish_once(const vanish_case &tc, int round);
};

// While another device uploads, one peer goes away partway through a
// message. The server keeps serving the other, NAME.tmp of the lost upload
// is a prefix of the file, a new connection is offered exactly its size,
// and the resumed upload completes.
TEST_P(Vanish, OthersAreServedAndTheTempFileStaysConsistent) {
    // Long runs add cuts at pseudo-random places of the same message.
    const int rounds = scale(1, 8);
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        vanish_case tc = GetParam();
        if (round > 0) {
            const size_t len = tc.next == vanish_case::DATA ? 44 + CHUNK : 324;
            tc.cut = 1 + (size_t)(random_bytes(4, 40u + (uint32_t)round)[0] & 0xff) * (len - 2) / 255;
        }
        SCOPED_TRACE("cut after " + std::to_string(tc.cut) + " bytes");
        vanish_once(tc, round);
    }
}

void Vanish::vanish_once(const vanish_case &tc, int round) {
    daemon_proc d;
    start(d, ("daemon" + std::to_string(round) + ".log").c_str());
    const std::string lost_name = "lost" + std::to_string(round) + ".bin";
    const std::string other_name = "other" + std::to_string(round) + ".bin";

    const std::string other = random_bytes(3 * MiB + 17, 3);
    std::string other_error = "not run";
    std::thread bystander([&] {
        conn c;
        if (!c.connect_to(d.port) || c.begin(other_name, (int64_t)other.size(), 1) != 0 ||
            !c.send_range(other, 0, other.size(), 1, CHUNK, 2 * MiB) || !c.send_end(1)) {
            other_error = "the other upload was cut off";
            return;
        }
        other_error = wait_until([&] { return file_size(path(other_name)) == (long long)other.size(); },
                                 30000)
                          ? check_same(path(other_name), other)
                          : other_name + " did not arrive";
    });
    // Joined on every way out, failed assertions included.
    struct joiner {
        std::thread &t;
        ~joiner() {
            if (t.joinable())
                t.join();
        }
    } join_bystander{bystander};

    const std::string lost = random_bytes(3 * MiB + 99, 4);
    {
        conn c;
        ASSERT_TRUE(c.connect_to(d.port));
        ASSERT_EQ(c.begin(lost_name, (int64_t)lost.size(), 2), 0);
        const size_t whole = MiB + MiB / 2;
        ASSERT_TRUE(c.send_range(lost, 0, whole, 2, CHUNK));
        // The first flush is on disk before anything goes wrong.
        ASSERT_TRUE(wait_until([&] { return file_size(path(lost_name + ".tmp")) > 0; }, 20000))
            << d.log_tail();
        std::string next = tc.next == vanish_case::DATA
                               ? msg_data_header(2, (uint32_t)CHUNK) + lost.substr(whole, CHUNK)
                               : msg_begin("next" + std::to_string(round) + ".bin", 5, 3);
        ASSERT_LT(tc.cut, next.size());
        ASSERT_TRUE(c.send_all(next.data(), tc.cut));
        // Let the server take in what was sent before the peer goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (tc.reset)
            c.reset_now();
        else
            c.close_now();
        fig().faults_injected++;
    }
    bystander.join();
    EXPECT_EQ(other_error, "") << d.log_tail();
    ASSERT_TRUE(d.running()) << d.log_tail();

    EXPECT_EQ(check_prefix(path(lost_name + ".tmp"), lost, false), "");
    EXPECT_GE(file_size(path(lost_name + ".tmp")), (long long)(MiB - CHUNK)) << "the first flush was lost";
    EXPECT_FALSE(exists(path(lost_name)));
    EXPECT_FALSE(exists(path("next" + std::to_string(round) + ".bin.tmp")));
    EXPECT_EQ(upload_file(d.port, save_, lost_name, lost, 4, file_size(path(lost_name + ".tmp"))), "")
        << d.log_tail();
    EXPECT_GE(d.term(10000), 0);
    EXPECT_TRUE(d.exited_zero()) << d.log_tail();
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, Vanish,
    ::testing::Values(vanish_case{"ResetInPayload", vanish_case::DATA, 44 + CHUNK / 2, true},
                      vanish_case{"HalfAHeader", vanish_case::DATA, 20, false},
                      vanish_case{"ResetInHeader", vanish_case::DATA, 20, true},
                      vanish_case{"HalfAPayload", vanish_case::DATA, 44 + CHUNK / 2, false},
                      vanish_case{"HalfAFileBegin", vanish_case::BEGIN, 162, false}),
    [](const ::testing::TestParamInfo<vanish_case> &i) { return std::string(i.param.what); });

// ---- refused messages ----

struct refused_case {
    const char *what;
    std::string (*messages)(const std::string &outside);
    bool closes;  // the server ends the connection; else it answers each data message -1
};

void PrintTo(const refused_case &c, std::ostream *os) {
    *os << c.what;
}

std::string data_msg(const std::string &payload, uint32_t id) {
    return msg_data_header(id, (uint32_t)payload.size()) + payload;
}

const refused_case refused_cases[] = {
    {"DotDotName",
     [](const std::string &) {
         return msg_begin("../outside/x.bin", 3, 1) + data_msg("abc", 1) + data_msg("", 1);
     },
     true},
    {"AbsoluteNameOutside",
     [](const std::string &outside) {
         return msg_begin(outside + "/x.bin", 3, 1, 1) + data_msg("abc", 1) + data_msg("", 1);
     },
     true},
    {"NameEndingInTmp",
     [](const std::string &) {
         return msg_begin("x.bin.tmp", 3, 1) + data_msg("abc", 1) + data_msg("", 1);
     },
     true},
    {"UnterminatedName",
     [](const std::string &) {
         return msg_begin(std::string(260, 'n'), 3, 1) + data_msg("abc", 1) + data_msg("", 1);
     },
     true},
    {"DataBeforeAnyFileBegin",
     [](const std::string &) { return data_msg("abc", 1) + data_msg("", 1); }, false},
};

class Refused : public Fault, public ::testing::WithParamInterface<refused_case> {};

// A refused file-begin, or data with no file to go to, writes nothing: not
// in the save directory, not beside it; the server goes on serving.
TEST_P(Refused, NothingIsWrittenAnywhere) {
    const refused_case &tc = GetParam();
    const std::string outside = tmp_.path + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    daemon_proc d;
    start(d, "daemon.log");
    const std::string kept = random_bytes(70000, 11);
    ASSERT_EQ(upload_file(d.port, save_, "kept.bin", kept, 1), "");
    const std::vector<std::string> before = list_tree(save_);
    // All that sits beside the save directory, but for the growing log.
    auto beside_save = [&] {
        std::vector<std::string> all = list_tree(tmp_.path), out;
        for (const std::string &e : all)
            if (e.compare(0, 12, "/daemon.log ") != 0)
                out.push_back(e);
        return out;
    };
    const std::vector<std::string> beside = beside_save();

    conn c;
    ASSERT_TRUE(c.connect_to(d.port));
    ASSERT_TRUE(c.send_all(tc.messages(outside)));
    fig().faults_injected++;
    if (tc.closes) {
        EXPECT_TRUE(c.wait_closed(5000)) << "the refused connection stays open";
    } else {
        for (int i = 0; i < 2; ++i) {
            int32_t st = 0;
            uint32_t id = 0;
            ASSERT_TRUE(c.read_data_ack(&st, &id, 5000)) << d.log_tail();
            EXPECT_EQ(st, -1);
            EXPECT_EQ(id, 1u);
        }
    }
    EXPECT_EQ(list_tree(save_), before);
    EXPECT_EQ(list_tree(outside), std::vector<std::string>{});
    EXPECT_EQ(beside_save(), beside);
    EXPECT_EQ(upload_file(d.port, save_, "after.bin", kept, 2), "") << d.log_tail();
    EXPECT_EQ(check_same(path("kept.bin"), kept), "");
    EXPECT_GE(d.term(10000), 0);
    EXPECT_TRUE(d.exited_zero()) << d.log_tail();
}

INSTANTIATE_TEST_SUITE_P(Messages, Refused, ::testing::ValuesIn(refused_cases),
                         [](const ::testing::TestParamInfo<refused_case> &i) {
                             return std::string(i.param.what);
                         });

// ---- a peer that never reads ----

// Devices that pour file-begins into the server without reading a single
// reply leave their connection threads stuck in sends. The server still
// serves others, and SIGTERM still ends it within a few seconds.
TEST_F(Fault, PeersThatNeverReadRepliesDoNotHoldUpTheStop) {
    daemon_proc d;
    start(d, "daemon.log");
    const int stuck = scale(3, 10);
    std::vector<conn> peers((size_t)stuck);
    std::string begins;
    for (int i = 0; i < 2000; ++i)
        begins += msg_begin("never/read" + std::to_string(i % 7) + ".bin", 10, (uint32_t)i);
    for (int i = 0; i < stuck; ++i) {
        ASSERT_TRUE(peers[(size_t)i].connect_to(d.port, 2048));
        // Until the server stops taking bytes: its replies have nowhere to go.
        for (int k = 0; k < 100 && peers[(size_t)i].send_all(begins.data(), begins.size(), 1000); ++k) {
        }
        fig().faults_injected++;
    }
    fig().held(stuck + 1);
    EXPECT_EQ(upload_file(d.port, save_, "meanwhile.bin", random_bytes(300000, 5), 1), "")
        << d.log_tail();
    ASSERT_TRUE(d.running());
    const long ms = d.term(60000);
    std::printf("[figures] SIGTERM with %d peers stuck in sends took %ld ms\n", stuck, ms);
    EXPECT_GE(ms, 0) << "the daemon did not stop";
    EXPECT_LT(ms, 10000) << d.log_tail();
    EXPECT_TRUE(d.exited_zero()) << d.log_tail();
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    print_figures_at_exit("fault_test");
    return RUN_ALL_TESTS();
}
