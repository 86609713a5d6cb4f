#include "app/wav_worker.h"

#include "platform/spawn.h"
#include "util/text_conv.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct wav_worker {
    std::thread thread;
    std::string directory; // absolute, no trailing '/'
    std::mutex mu;
    std::condition_variable wake;
    std::atomic<bool> running{true};
    bool kill_child = false; // under mu: stop_all asks for the converter's end
    pid_t child = -1;        // under mu: converter not yet collected
    std::atomic<long> passes{0};
    std::atomic<bool> ended{false};
};

std::mutex g_mu; // the current worker, the replaced ones and the settings
std::shared_ptr<wav_worker> g_current;
std::vector<std::shared_ptr<wav_worker>> g_replaced;
std::string g_converter = "ffmpeg";
std::atomic<int> g_period_ms{60000};

std::string converter_name()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_converter;
}

// Temporary output beside the MP3: hidden, not "*.wav", unique per run so
// two workers on one directory never share it.
int make_temp(const std::string &dir, const std::string &mp3_name, std::string *tmp)
{
    std::string base = "." + mp3_name + ".XXXXXX.part";
    if (base.size() > NAME_MAX)
        base = ".wav2mp3.XXXXXX.part";
    *tmp = dir + "/" + base;
    int fd = mkostemps(&(*tmp)[0], 5, O_CLOEXEC);
    if (fd < 0)
        return -1;
    // ffmpeg truncates the file and keeps its mode; the MP3 is for everyone.
    fchmod(fd, 0644);
    close(fd);
    return 0;
}

// Runs the converter on one WAV file. Returns 0 when the MP3 already exists,
// else 1 (whether or not the conversion worked).
int wav_convert_one(wav_worker *w, const char *name)
{
    std::string wav = w->directory;
    if (wav != "/")
        wav += '/';
    wav += name;
    std::string mp3 = wav.substr(0, wav.rfind('.')) + ".mp3";

    struct stat st;
    if (lstat(mp3.c_str(), &st) == 0)
        return 0;

    std::string program = platform_find_program(converter_name().c_str());
    if (program.empty())
        return 1;
    std::string tmp;
    if (make_temp(w->directory, mp3.substr(mp3.rfind('/') + 1), &tmp) != 0)
        return 1;

    // The input format is forced: a ".wav" that is really a playlist or
    // another container must not make the converter open other files.
    const char *argv[] = {program.c_str(), "-nostdin", "-hide_banner", "-loglevel", "error",
                          "-f", "wav", "-i", wav.c_str(), "-f", "mp3", "-y", tmp.c_str(), nullptr};
    int status = -1;
    pid_t pid = platform_spawn(program.c_str(), argv, 0);
    if (pid > 0) {
        {
            std::lock_guard<std::mutex> lock(w->mu);
            w->child = pid;
            if (w->kill_child)
                kill(pid, SIGTERM);
        }
        platform_wait_exit(pid);
        {
            std::lock_guard<std::mutex> lock(w->mu);
            w->child = -1;
        }
        status = platform_wait(pid);
    }

    // Only a finished conversion becomes the MP3; a partial one would count
    // as done forever.
    if (status != 0 || rename(tmp.c_str(), mp3.c_str()) != 0)
        unlink(tmp.c_str());
    return 1;
}

bool is_wav_name(const char *name)
{
    size_t n = strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".wav") == 0;
}

void wav_scan(wav_worker *w)
{
    DIR *d = opendir(w->directory.c_str());
    if (!d) {
        printf("Invalid file handle. Error is %u\n", (unsigned)errno);
        fflush(stdout);
        return;
    }
    // Names first, conversions after: the directory changes under them.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            if (errno != 0) {
                printf("FindNextFile error. Error is %u\n", (unsigned)errno);
                fflush(stdout);
            }
            break;
        }
        if (!is_wav_name(e->d_name))
            continue;
        // Regular files directly in the directory only.
        if (e->d_type != DT_REG) {
            struct stat st;
            if (e->d_type != DT_UNKNOWN ||
                fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
        }
        names.push_back(e->d_name);
    }
    closedir(d);

    for (const std::string &name : names) {
        if (!w->running)
            break; // a replaced worker starts nothing more
        wav_convert_one(w, name.c_str());
    }
}

void wav_worker_proc(std::shared_ptr<wav_worker> w)
{
    while (w->running) {
        wav_scan(w.get());
        w->passes++;
        std::unique_lock<std::mutex> lock(w->mu);
        w->wake.wait_for(lock, std::chrono::milliseconds(g_period_ms.load()),
                         [&] { return !w->running; });
    }
    w->ended = true;
}

void stop_worker(wav_worker *w, bool end_child)
{
    std::lock_guard<std::mutex> lock(w->mu);
    w->running = false;
    if (end_child) {
        w->kill_child = true;
        if (w->child > 0)
            kill(w->child, SIGTERM);
    }
    w->wake.notify_all();
}

std::string absolute_dir(const char *dir)
{
    std::string d = dir;
    if (!d.empty() && d[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            d = std::string(cwd) + "/" + d;
    }
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

} // namespace

int wav_worker_start_utf8(const char *dir)
{
    if (!dir)
        return 0;
    auto w = std::make_shared<wav_worker>();
    w->directory = absolute_dir(dir);

    std::lock_guard<std::mutex> lock(g_mu);
    if (g_current) {
        // The old worker is told to stop; the restart does not wait for it.
        stop_worker(g_current.get(), false);
        g_replaced.push_back(std::move(g_current));
    }
    // Collect replaced workers that are already done.
    for (auto it = g_replaced.begin(); it != g_replaced.end();) {
        if ((*it)->ended) {
            (*it)->thread.join();
            it = g_replaced.erase(it);
        } else {
            ++it;
        }
    }
    try {
        w->thread = std::thread(wav_worker_proc, w);
    } catch (const std::system_error &) {
        return 0;
    }
    g_current = std::move(w);
    return 1;
}

int wav_worker_start(const char16_t *dir)
{
    if (!dir)
        return 0;
    int len = 0;
    while (dir[len])
        len++;
    char buf[PATH_MAX];
    unicode_to_ansi_gpk(dir, len, buf, sizeof buf);
    return wav_worker_start_utf8(buf);
}

void wav_worker_stop_all()
{
    std::vector<std::shared_ptr<wav_worker>> all;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        all.swap(g_replaced);
        if (g_current)
            all.push_back(std::move(g_current));
    }
    for (auto &w : all)
        stop_worker(w.get(), true);
    for (auto &w : all)
        if (w->thread.joinable())
            w->thread.join();
}

void wav_worker_set_period(int ms)
{
    g_period_ms = ms > 0 ? ms : 1;
}

void wav_worker_set_converter(const char *program)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_converter = program && *program ? program : "ffmpeg";
}

long wav_worker_passes()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_current ? g_current->passes.load() : 0;
}

int wav_worker_live()
{
    std::lock_guard<std::mutex> lock(g_mu);
    int n = 0;
    if (g_current && !g_current->ended)
        n++;
    for (auto &w : g_replaced)
        if (!w->ended)
            n++;
    return n;
}
