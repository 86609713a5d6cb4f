/*
 * Exercises the background WAV-to-MP3 worker through its free functions. These start it on a
 * directory given as UTF-16 or UTF-8, set a scan period and a converter program, count finished
 * scans and live workers, and stop them all. SetUp and TearDown set the period to 60000 and clear
 * the converter, so after its first scan a worker pauses long enough that a test sees one pass
 * unless it shortens the period or restarts. Most tests use a shell script that logs its arguments
 * and writes its last argument, letting them count converter runs and check the exact command
 * line; the first test needs a real ffmpeg.
 */
#include "app/wav_worker.h"

#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A short mono 16-bit PCM WAV file: a 440 Hz tone.
void write_wav(const std::string &path, int ms = 200)
{
    // At 8000 Hz, 200 ms gives 1600 samples of two bytes each, 3200 data bytes. The RIFF size
    // field counts everything after itself: 4 for WAVE, 24 for the fmt chunk and 8 for the data
    // chunk header make the 36, so 3236 here.
    const uint32_t rate = 8000;
    const uint32_t samples = rate * (uint32_t)ms / 1000;
    const uint32_t data_bytes = samples * 2;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + data_bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);        // PCM
    u16(1);        // mono
    u32(rate);
    u32(rate * 2); // bytes per second
    u16(2);        // block align
    u16(16);       // bits per sample
    f.write("data", 4);
    u32(data_bytes);
    for (uint32_t i = 0; i < samples; i++)
        u16((uint16_t)(int16_t)(8000 * std::sin(2 * M_PI * 440 * i / rate)));
}

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls the condition every 5 ms and gives up once the limit has passed, returning false so the
// caller's ASSERT reports the timeout instead of hanging.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit = 30s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class WavWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qd_wav_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        wav_worker_set_period(60000);
        wav_worker_set_converter(nullptr);
    }
    void TearDown() override
    {
        // Workers are stopped before the directory is removed so none is scanning or converting in
        // a tree that is vanishing.
        wav_worker_stop_all();
        wav_worker_set_period(60000);
        wav_worker_set_converter(nullptr);
        fs::remove_all(root);
    }
    std::string mkdir_in(const std::string &rel)
    {
        std::string d = root + "/" + rel;
        fs::create_directories(d);
        return d;
    }
    // Names in a directory, sorted.
    std::vector<std::string> names(const std::string &d)
    {
        std::vector<std::string> v;
        for (auto &e : fs::directory_iterator(d))
            v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
    bool nonempty(const std::string &p) { return fs::is_regular_file(p) && fs::file_size(p) > 0; }
    // A stand-in converter: logs its arguments, optionally sleeps, writes
    // its last argument.
    std::string fake_converter(const std::string &log, const char *sleep = "0", int status = 0)
    {
        // The script appends one line of arguments per run to the log, takes its last argument as
        // the output path, optionally sleeps, writes that file and exits with the given status;
        // lines() on the log therefore counts converter runs.
        std::string p = root + "/fake-ffmpeg";
        std::ofstream(p) << "#!/bin/sh\n"
                         << "echo \"$*\" >> '" << log << "'\n"
                         << "for a; do out=$a; done\n"
                         << "sleep " << sleep << "\n"
                         << "echo converted > \"$out\"\n"
                         << "exit " << status << "\n";
        chmod(p.c_str(), 0755);
        return p;
    }
    int lines(const std::string &p)
    {
        std::string s = slurp(p);
        return (int)std::count(s.begin(), s.end(), '\n');
    }
    std::string root;
};

TEST_F(WavWorker, OneScanConvertsMatchingFilesOnly)
{
    // The converter was cleared in SetUp, so this test relies on the real ffmpeg being found.
    ASSERT_NE("", platform_find_program("ffmpeg")) << "ffmpeg is needed (scripts/deps.sh installs it)";
    std::string d = mkdir_in("save");
    write_wav(d + "/a.wav");
    write_wav(d + "/b.wav");
    // b.wav already has an MP3 beside it, so it must be skipped and this content left as it is.
    std::ofstream(d + "/b.mp3") << "older mp3";
    // The extension match ignores case, and only the last extension is replaced, giving
    // Song.Final.mp3.
    write_wav(d + "/Song.Final.WAV");
    mkdir_in("save/sub");
    // Subdirectories are not scanned, names merely containing .wav are not matched, and a
    // directory whose name ends in .wav is ignored.
    write_wav(d + "/sub/c.wav");
    write_wav(d + "/x.wav.tmp");
    mkdir_in("save/folder.wav");

    ::testing::internal::CaptureStdout();
    ASSERT_EQ(1, wav_worker_start_utf8((d + "/").c_str()));
    ASSERT_TRUE(wait_for([] { return wav_worker_passes() >= 1; }));
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(nonempty(d + "/a.mp3"));
    EXPECT_TRUE(nonempty(d + "/Song.Final.mp3"));
    EXPECT_EQ("older mp3", slurp(d + "/b.mp3"));
    EXPECT_FALSE(fs::exists(d + "/sub/c.mp3"));
    const std::vector<std::string> expect = {"Song.Final.WAV", "Song.Final.mp3", "a.mp3", "a.wav", "b.mp3",
                                             "b.wav", "folder.wav", "sub", "x.wav.tmp"};
    EXPECT_EQ(expect, names(d)); // nothing else: no temporary file, no WAV removed
    EXPECT_EQ("", out);          // a readable directory prints nothing

    // The result really is MP3: ID3 tag or an MPEG frame sync.
    std::string mp3 = slurp(d + "/a.mp3");
    ASSERT_GE(mp3.size(), 3u);
    // Either an ID3 tag or an MPEG frame sync: the first byte 0xFF and the top three bits of the
    // second set.
    EXPECT_TRUE(mp3.compare(0, 3, "ID3") == 0 || ((unsigned char)mp3[0] == 0xFF && ((unsigned char)mp3[1] & 0xE0) == 0xE0));
}

TEST_F(WavWorker, Utf16DirectoryAndExactArguments)
{
    std::string log = root + "/args.log";
    wav_worker_set_converter(fake_converter(log).c_str());
    std::string d = mkdir_in("录音");
    write_wav(d + "/a.wav");
    std::u16string wide = fs::path(d).u16string();
    ASSERT_EQ(1, wav_worker_start(wide.c_str()));
    ASSERT_TRUE(wait_for([] { return wav_worker_passes() >= 1; }));
    EXPECT_EQ("converted\n", slurp(d + "/a.mp3"));
    std::string args = slurp(log);
    // The temporary output: ".a.mp3." + six random characters + ".part".
    std::string head = "-nostdin -hide_banner -loglevel error -f wav -i " + d + "/a.wav -f mp3 -y " + d + "/.a.mp3.";
    // Six random characters, then ".part" (five) and the newline from echo make the 12 bytes after
    // head.
    ASSERT_EQ(head.size() + 12, args.size()) << args;
    EXPECT_EQ(head, args.substr(0, head.size()));
    EXPECT_EQ(".part\n", args.substr(head.size() + 6));
    for (size_t i = head.size(); i < head.size() + 6; i++)
        EXPECT_TRUE(isalnum((unsigned char)args[i])) << args;
    // A null directory is refused with 0.
    EXPECT_EQ(0, wav_worker_start(nullptr));
}

TEST_F(WavWorker, FailingConverterLeavesNothingAndIsRetried)
{
    std::string d = mkdir_in("save");
    write_wav(d + "/a.wav");
    // A 20 ms period makes scans follow one another quickly.
    wav_worker_set_period(20);
    std::string log = root + "/args.log";
    // Each converter runs for a few scans; the worker is stopped before the
    // directory is looked at, so no conversion is half-way.
    struct {
        std::string program;
        const char *what;
    } failing[] = {
        {"/bin/false", "exit status 1, no output"},
        {fake_converter(log, "0", 1), "exit status 1 after writing its output"},
        {"qd-no-such-converter", "cannot be started"},
    };
    for (const auto &f : failing) {
        SCOPED_TRACE(f.what);
        wav_worker_set_converter(f.program.c_str());
        ASSERT_EQ(1, wav_worker_start_utf8(d.c_str()));
        ASSERT_TRUE(wait_for([] { return wav_worker_passes() >= 3; }));
        wav_worker_stop_all();
        EXPECT_EQ(std::vector<std::string>{"a.wav"}, names(d));
    }
    // Only the logging converter writes to the log, so three or more lines mean the same failing
    // file was tried again in later scans rather than set aside.
    EXPECT_GE(lines(log), 3); // the failing file was tried at every scan

    // Once a converter works, the next scan converts the file.
    wav_worker_set_converter(fake_converter(log).c_str());
    ASSERT_EQ(1, wav_worker_start_utf8(d.c_str()));
    ASSERT_TRUE(wait_for([&] { return fs::exists(d + "/a.mp3"); }));
}

TEST_F(WavWorker, UnreadableDirectoryPrintsLine)
{
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(1, wav_worker_start_utf8((root + "/missing").c_str()));
    ASSERT_TRUE(wait_for([] { return wav_worker_passes() >= 1; }));
    wav_worker_stop_all();
    // The worker is stopped before the capture ends so no later scan can add a second line.
    EXPECT_EQ("Invalid file handle. Error is 2\n", ::testing::internal::GetCapturedStdout());
}

TEST_F(WavWorker, RestartEndsOldPauseAtOnce)
{
    std::string log = root + "/args.log";
    wav_worker_set_converter(fake_converter(log).c_str());
    std::string a = mkdir_in("a");
    ASSERT_EQ(1, wav_worker_start_utf8(a.c_str()));
    ASSERT_TRUE(wait_for([] { return wav_worker_passes() >= 1; }));
    // The worker now pauses for a minute. A file arrives; a restart on the
    // same directory scans it at once and the old worker ends.
    write_wav(a + "/late.wav");
    auto t0 = std::chrono::steady_clock::now();
    // Restarting on the same directory must scan now; the old worker's 60000 pause would otherwise
    // delay late.wav, and finishing under 10 s proves it was cut short. wav_worker_live falling
    // back to 1 shows the old worker ended.
    ASSERT_EQ(1, wav_worker_start_utf8(a.c_str()));
    ASSERT_TRUE(wait_for([&] { return fs::exists(a + "/late.mp3"); }, 10s));
    ASSERT_TRUE(wait_for([] { return wav_worker_live() == 1; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    std::string b = mkdir_in("b");
    write_wav(b + "/b.wav");
    // Switching to another directory likewise leaves exactly one live worker.
    ASSERT_EQ(1, wav_worker_start_utf8(b.c_str()));
    ASSERT_TRUE(wait_for([&] { return fs::exists(b + "/b.mp3"); }, 10s));
    ASSERT_TRUE(wait_for([] { return wav_worker_live() == 1; }, 10s));
}

TEST_F(WavWorker, ReplacedWorkerFinishesItsConverterAndStartsNoMore)
{
    std::string log = root + "/args.log";
    // Each converter run sleeps one second, so with three files the first run is still going when
    // the restart happens.
    wav_worker_set_converter(fake_converter(log, "1").c_str());
    std::string a = mkdir_in("a");
    for (const char *n : {"w1.wav", "w2.wav", "w3.wav"})
        write_wav(a + "/" + n);
    ASSERT_EQ(1, wav_worker_start_utf8(a.c_str()));
    ASSERT_TRUE(wait_for([&] { return lines(log) >= 1; }));

    // The restart does not wait for the running converter.
    std::string b = mkdir_in("b");
    // b is empty, so the new worker adds no log lines and any further line would come from the
    // replaced worker.
    ASSERT_EQ(1, wav_worker_start_utf8(b.c_str()));
    int mp3_now = 0;
    for (auto &n : names(a))
        mp3_now += n.ends_with(".mp3");
    EXPECT_EQ(0, mp3_now);

    ASSERT_TRUE(wait_for([] { return wav_worker_live() == 1; }));
    EXPECT_EQ(1, lines(log)); // nothing started after the restart
    int mp3_after = 0, parts = 0;
    for (auto &n : names(a)) {
        mp3_after += n.ends_with(".mp3");
        parts += n.ends_with(".part");
    }
    // The conversion under way at the restart was finished and moved into place, with no .part
    // file left behind.
    EXPECT_EQ(1, mp3_after); // the running conversion completed
    EXPECT_EQ(0, parts);
}

TEST_F(WavWorker, StopAllEndsRunningConverterWithoutPartialMp3)
{
    std::string log = root + "/args.log";
    std::string conv = root + "/slow-ffmpeg";
    // exec makes the sleep replace the shell, so the process the worker started is the 30-second
    // sleep itself; stop_all returning within 10 s shows it was ended, not waited for.
    std::ofstream(conv) << "#!/bin/sh\necho \"$*\" >> '" << log << "'\nexec sleep 30\n";
    chmod(conv.c_str(), 0755);
    wav_worker_set_converter(conv.c_str());
    std::string d = mkdir_in("save");
    write_wav(d + "/a.wav");
    ASSERT_EQ(1, wav_worker_start_utf8(d.c_str()));
    ASSERT_TRUE(wait_for([&] { return lines(log) >= 1; }));
    auto t0 = std::chrono::steady_clock::now();
    wav_worker_stop_all();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(0, wav_worker_live());
    // Neither an MP3 nor a temporary file is left after the converter is ended.
    EXPECT_EQ(std::vector<std::string>{"a.wav"}, names(d));
}

} // namespace
