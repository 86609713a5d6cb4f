// quaydropd under load: a full slot table, the connection beyond it, slow
// devices beside fast ones, and SIGTERM with every slot busy.
#include "tests/reliability/rel_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <thread>

using namespace rel;

namespace {

const size_t MiB = 1024 * 1024;
const size_t CHUNK = 28000;
const int SLOTS = 100;  // the server's connection limit

class Load : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path.empty());
        save_ = tmp_.path + "/save";
        ASSERT_EQ(mkdir(save_.c_str(), 0755), 0);
        ASSERT_TRUE(d_.start(save_, tmp_.path + "/daemon.log")) << d_.log_tail();
    }
    void TearDown() override {
        if (d_.running()) {
            EXPECT_GE(d_.term(15000), 0);
            EXPECT_TRUE(d_.exited_zero()) << d_.log_tail();
        }
    }
    std::string path(const std::string &name) const { return save_ + "/" + name; }

    temp_dir tmp_;
    std::string save_;
    daemon_proc d_;
};

// Opens n connections and has each one's file-begin answered, so that all n
// are being served at once. Returns false when one was refused.
bool hold(std::vector<conn> &cs, int n, uint16_t port, const std::string &prefix) {
    cs.resize((size_t)n);
    for (int i = 0; i < n; ++i) {
        if (!cs[(size_t)i].connect_to(port) ||
            cs[(size_t)i].begin(prefix + std::to_string(i) + ".bin", 1000, (uint32_t)i) != 0)
            return false;
    }
    fig().held(n);
    return true;
}

// Every slot takes a device, all of them hold their connection until all
// are answered, then all upload at once; every file arrives byte-identical.
// Long runs repeat it in waves.
TEST_F(Load, HundredConnectionsUploadAtOnce) {
    const size_t size = (size_t)scale(300 * 1000, 3 * MiB);
    const int waves = scale(1, 5);
    for (int wave = 0; wave < waves && !HasFailure(); ++wave) {
        std::vector<std::string> files;
        for (int i = 0; i < SLOTS; ++i)
            files.push_back(random_bytes(size + (size_t)i * 13, 1000u + (uint32_t)(wave * SLOTS + i)));
        std::atomic<int> answered{0}, served{0};
        std::atomic<bool> go{false};
        std::vector<std::string> errors(SLOTS);
        std::vector<std::thread> th;
        for (int i = 0; i < SLOTS; ++i) {
            th.emplace_back([&, i] {
                const std::string name =
                    "load/w" + std::to_string(wave) + "/f" + std::to_string(i) + ".bin";
                const std::string &f = files[(size_t)i];
                conn c;
                // Slots of the wave before may still be on their way back.
                bool in = wait_until(
                    [&] { return c.connect_to(d_.port) && c.begin(name, (int64_t)f.size(), (uint32_t)i) == 0; },
                    10000, 100);
                served += in ? 1 : 0;
                answered++;
                if (!in) {
                    errors[(size_t)i] = "not answered";
                    return;
                }
                if (!wait_until([&] { return go.load(); }, 60000)) {
                    errors[(size_t)i] = "never released";
                    return;
                }
                if (!c.send_range(f, 0, f.size(), (uint32_t)i) || !c.send_end((uint32_t)i)) {
                    errors[(size_t)i] = "send failed";
                    return;
                }
                const std::string p = path(name);
                errors[(size_t)i] =
                    wait_until([&] { return file_size(p) == (long long)f.size(); }, 60000)
                        ? check_same(p, f)
                        : name + " did not arrive";
            });
        }
        bool all = wait_until([&] { return answered.load() == SLOTS; }, 60000);
        fig().held(served.load());
        go = true;
        for (auto &t : th)
            t.join();
        ASSERT_TRUE(all) << d_.log_tail();
        for (int i = 0; i < SLOTS; ++i)
            EXPECT_EQ(errors[(size_t)i], "") << "wave " << wave << ", device " << i;
    }
}

// With every slot taken the next device is closed at once, without an
// answer; when a slot frees it is served, and the table is full again.
TEST_F(Load, ConnectionBeyondTheLimitIsClosedAtOnceThenServedWhenASlotFrees) {
    std::vector<conn> held;
    ASSERT_TRUE(hold(held, SLOTS, d_.port, "held/h")) << d_.log_tail();

    for (int attempt = 0; attempt < 2; ++attempt) {
        conn extra;
        ASSERT_TRUE(extra.connect_to(d_.port));
        const long long t0 = now_ms();
        extra.send_begin("extra.bin", 10, 1);
        EXPECT_TRUE(extra.wait_closed(5000)) << "connection beyond the limit stays open";
        EXPECT_LT(now_ms() - t0, 2500) << "not closed at once";
    }

    const long long freed = now_ms();
    held[0].close_now();
    const std::string data = random_bytes(200000, 7);
    conn late;
    bool served = wait_until(
        [&] { return late.connect_to(d_.port) && late.begin("late.bin", (int64_t)data.size(), 2, 1000) == 0; },
        15000, 50);
    ASSERT_TRUE(served) << "no slot came free; " << d_.log_tail();
    const long long wait_ms = now_ms() - freed;
    EXPECT_LT(wait_ms, 6000) << "the freed slot was handed out late";
    ASSERT_TRUE(late.send_range(data, 0, data.size(), 2) && late.send_end(2));
    ASSERT_TRUE(wait_until([&] { return file_size(path("late.bin")) == (long long)data.size(); }, 20000));
    EXPECT_EQ(check_same(path("late.bin"), data), "");

    // Full again: the next one is refused once more.
    conn again;
    ASSERT_TRUE(again.connect_to(d_.port));
    EXPECT_TRUE(again.wait_closed(5000));
    // The held connections are still served.
    EXPECT_EQ(held[SLOTS - 1].begin("held/still.bin", 5, 99), 0);
}

// Devices that trickle one byte every two seconds, stopped in the middle
// of their messages, must not slow the others down; when they finally send
// the rest, their files are complete too.
TEST_F(Load, SlowClientsDoNotDelayOthers) {
    const int slow = scale(10, 40);
    const int fast = scale(20, 50);
    const size_t fast_size = (size_t)scale(1, 4) * MiB;
    std::vector<std::string> fast_files;
    for (int i = 0; i < fast; ++i)
        fast_files.push_back(random_bytes(fast_size + (size_t)i, 300 + i));

    auto run_fast = [&](const std::string &dir) {
        std::vector<std::string> errors((size_t)fast);
        std::vector<std::thread> th;
        const long long t0 = now_ms();
        for (int i = 0; i < fast; ++i)
            th.emplace_back([&, i] {
                errors[(size_t)i] = upload_file(d_.port, save_, dir + "/f" + std::to_string(i) + ".bin",
                                                fast_files[(size_t)i], (uint32_t)i, 0);
            });
        for (auto &t : th)
            t.join();
        for (int i = 0; i < fast; ++i)
            EXPECT_EQ(errors[(size_t)i], "") << d_.log_tail();
        return now_ms() - t0;
    };
    const long long alone = run_fast("alone");

    // Slow devices: file-begin answered, then a data message whose bytes come
    // one at a time.
    const std::string slow_data = random_bytes(5000, 9);
    std::vector<std::string> slow_msgs;
    std::vector<conn> slow_c((size_t)slow);
    for (int i = 0; i < slow; ++i) {
        const std::string name = "slow/s" + std::to_string(i) + ".bin";
        ASSERT_TRUE(slow_c[(size_t)i].connect_to(d_.port));
        ASSERT_EQ(slow_c[(size_t)i].begin(name, (int64_t)slow_data.size(), 50u + (uint32_t)i), 0);
        slow_msgs.push_back(msg_data_header(50u + (uint32_t)i, (uint32_t)slow_data.size()) + slow_data +
                            msg_data_header(50u + (uint32_t)i, 0));
    }
    fig().held(slow + fast);
    std::atomic<bool> stop{false};
    std::vector<size_t> trickled((size_t)slow, 0);
    std::thread trickler([&] {
        while (!stop.load()) {
            for (int i = 0; i < slow; ++i) {
                size_t &k = trickled[(size_t)i];
                if (k < 100 && slow_c[(size_t)i].send_all(slow_msgs[(size_t)i].data() + k, 1))
                    ++k;
            }
            wait_until([&] { return stop.load(); }, 2000, 20);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const long long with_slow = run_fast("beside_slow");
    stop = true;
    trickler.join();
    std::printf("[figures] fast uploads: %lld ms alone, %lld ms beside %d slow devices\n", alone,
                with_slow, slow);
    EXPECT_LT(with_slow, 3 * alone + 5000) << "slow devices held up the others";

    for (int i = 0; i < slow; ++i) {
        EXPECT_GE(trickled[(size_t)i], 2u);
        const std::string &m = slow_msgs[(size_t)i];
        ASSERT_TRUE(slow_c[(size_t)i].send_all(m.data() + trickled[(size_t)i], m.size() - trickled[(size_t)i]))
            << "slow device " << i << " was cut off";
    }
    for (int i = 0; i < slow; ++i) {
        const std::string p = path("slow/s" + std::to_string(i) + ".bin");
        EXPECT_TRUE(wait_until([&] { return file_size(p) == (long long)slow_data.size(); }, 20000));
        EXPECT_EQ(check_same(p, slow_data), "");
    }
}

// SIGTERM while every slot is uploading: the daemon ends within a few
// seconds with status 0 and every NAME.tmp is a prefix of its file; a few
// of them are then resumed to the end.
TEST_F(Load, SigtermDuringHundredActiveUploads) {
    const size_t size = (size_t)scale(2, 8) * MiB;
    std::vector<std::string> files;
    for (int i = 0; i < SLOTS; ++i)
        files.push_back(random_bytes(size + (size_t)i * 7, 500 + i));
    auto name = [](int i) { return "busy/b" + std::to_string(i) + ".bin"; };
    // Every slot uploading, and NAME.tmp files with a flush in them.
    const int flushed_wanted = scale(20, SLOTS);
    std::atomic<int> begun{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    for (int i = 0; i < SLOTS; ++i)
        th.emplace_back([&, i] {
            conn c;
            if (!c.connect_to(d_.port) ||
                c.begin(name(i), (int64_t)files[(size_t)i].size(), (uint32_t)i) != 0)
                return;
            begun++;
            // A few fast enough to get a flush into NAME.tmp soon, the rest
            // trickling; all of them mid-upload when the signal comes.
            const uint64_t rate = i < flushed_wanted ? 2 * MiB : 128 * 1024;
            c.send_range(files[(size_t)i], 0, files[(size_t)i].size(), (uint32_t)i, CHUNK, rate,
                         &stop);
        });
    bool busy = wait_until(
        [&] {
            if (begun.load() < SLOTS)
                return false;
            int flushed = 0;
            for (int i = 0; i < SLOTS; ++i)
                if (file_size(path(name(i) + ".tmp")) > 0)
                    ++flushed;
            return flushed >= flushed_wanted;
        },
        90000, 50);
    fig().held(begun.load());
    const long ms = d_.term(60000);
    fig().faults_injected++;
    stop = true;
    for (auto &t : th)
        t.join();
    ASSERT_TRUE(busy) << begun.load() << " began; " << d_.log_tail();
    std::printf("[figures] SIGTERM with %d active uploads took %ld ms\n", SLOTS, ms);
    EXPECT_GE(ms, 0) << "the daemon did not stop";
    EXPECT_LT(ms, 8000);
    EXPECT_TRUE(d_.exited_zero()) << d_.log_tail();
    for (int i = 0; i < SLOTS; ++i) {
        if (exists(path(name(i))))
            EXPECT_EQ(check_same(path(name(i)), files[(size_t)i]), "");
        else  // missing when no flush came before the stop
            EXPECT_EQ(check_prefix(path(name(i) + ".tmp"), files[(size_t)i], true), "");
    }

    daemon_proc again;
    ASSERT_TRUE(again.start(save_, tmp_.path + "/again.log")) << again.log_tail();
    const int resume = scale(6, SLOTS);
    std::vector<std::string> errors((size_t)resume);
    std::vector<std::thread> rt;
    for (int i = 0; i < resume; ++i)
        rt.emplace_back([&, i] {
            if (exists(path(name(i))))
                return;  // finished before the stop
            long long held = file_size(path(name(i) + ".tmp"));
            errors[(size_t)i] = upload_file(again.port, save_, name(i), files[(size_t)i],
                                            (uint32_t)i, held < 0 ? 0 : held);
        });
    for (auto &t : rt)
        t.join();
    for (int i = 0; i < resume; ++i)
        EXPECT_EQ(errors[(size_t)i], "") << again.log_tail();
    EXPECT_GE(again.term(15000), 0);
    EXPECT_TRUE(again.exited_zero()) << again.log_tail();
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    print_figures_at_exit("load_test");
    return RUN_ALL_TESTS();
}
