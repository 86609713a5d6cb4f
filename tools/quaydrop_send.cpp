// quaydrop-send: uploads files and directory trees to a quaydrop server.
#include "tools/send_client.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <getopt.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef QUAYDROP_VERSION
// Used in the --version line when the build supplies no version.
#define QUAYDROP_VERSION "unknown"
#endif

#define PROGRESS_REDRAW_NS 200000000  // at most five redraws a second

namespace {

// Prefix of every error message and the name shown in the help text.
const char *g_prog = "quaydrop-send";

// The defaults shown come from the send_client constants, so the help text follows them.
void usage(FILE *out) {
    fprintf(out,
            "Usage: %s [OPTION]... FILE|DIR...\n"
            "Upload files to a quaydrop server. A directory is sent with everything\n"
            "below it; its files keep their paths under the directory's own name.\n"
            "An upload that was cut off resumes where the server left off; files the\n"
            "server already holds complete are skipped.\n"
            "\n"
            "  --host HOST        server address (default 127.0.0.1)\n"
            "  --port N           server TCP port (default 5090)\n"
            "  --as NAME          store the single FILE under NAME ('/' for subdirectories)\n"
            "  --chunk BYTES      file bytes per data message (default %d, at most %d)\n"
            "  --retries N        reconnect attempts per file without progress (default %d)\n"
            "  --limit-rate BYTES send at most BYTES per second (default: no limit)\n"
            "  --help             show this help and exit\n"
            "  --version          show the version and exit\n"
            "\n"
            "Exit status: 0 when every file arrived or was already there, 1 when some\n"
            "file did not arrive, 2 for a usage error.\n",
            g_prog, SEND_CLIENT_DEFAULT_CHUNK, SEND_CLIENT_MAX_CHUNK, SEND_CLIENT_DEFAULT_RETRIES);
}

// fmt must contain exactly one %s, which receives arg; callers with nothing to insert end fmt with
// "%s" and pass "". Always exits with status 2, the usage-error status.
[[noreturn]] void usage_error(const char *fmt, const char *arg) {
    fprintf(stderr, "%s: ", g_prog);
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nTry '%s --help' for more information.\n", g_prog);
    exit(2);
}

// Accepts only a whole decimal number within [min, max]. A leading '-' is refused up front because
// strtoull would accept "-1" and wrap it to a huge value. Overflow sets errno, and trailing text
// such as "80x" leaves end short of the terminator. For example, "70000" as a port fails the max
// of 65535.
bool parse_u64(const char *s, uint64_t min, uint64_t max, uint64_t *out) {
    if (s == nullptr || *s == '\0' || *s == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// path is where the file is read from; name is what it is stored as on the server, with '/'
// separating subdirectories.
struct entry {
    std::string path;
    std::string name;
};

// Adds every regular file below dir; name_prefix ends with '/' or is empty.
// Symbolic links to directories are not followed (no loops).
bool walk_dir(const std::string &dir, const std::string &name_prefix, std::vector<entry> *out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        fprintf(stderr, "%s: cannot open directory %s: %s\n", g_prog, dir.c_str(),
                strerror(errno));
        return false;
    }
    // All names are read and the handle closed before recursing, so only one directory is open at
    // a time, and sorting sends files in a stable order.
    std::vector<std::string> names;
    while (dirent *de = readdir(d)) {
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
            names.emplace_back(de->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string &n : names) {
        std::string path = dir + "/" + n;
        struct stat lst, st;
        // An entry that cannot be examined, such as a dangling link, is reported and skipped
        // without marking the walk failed; only a directory that cannot be opened does that.
        if (lstat(path.c_str(), &lst) < 0 || stat(path.c_str(), &st) < 0) {
            fprintf(stderr, "%s: skipping %s: %s\n", g_prog, path.c_str(), strerror(errno));
            continue;
        }
        // Whether an entry is a directory comes from lstat, so linked directories are not
        // descended; whether it is a regular file comes from stat, so a link to a file is sent
        // under the link's own name.
        if (S_ISDIR(lst.st_mode))
            ok = walk_dir(path, name_prefix + n + "/", out) && ok;
        else if (S_ISREG(st.st_mode))
            out->push_back({path, name_prefix + n});
    }
    return ok;
}

// The directory's own name: "photos/" for "a/photos/", the real name for ".".
std::string dir_prefix(const std::string &arg) {
    std::string s = arg;
    // Trailing slashes go but a lone "/" stays, so "a/photos/" gives base "photos".
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    size_t slash = s.rfind('/');
    std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
    // For "." or ".." the last component of the resolved path is used. For "/" both steps give an
    // empty base, as does a failed realpath, so those files are named without any prefix.
    if (base.empty() || base == "." || base == "..") {
        char *real = realpath(arg.c_str(), nullptr);
        base.clear();
        if (real != nullptr) {
            std::string r = real;
            free(real);
            size_t p = r.rfind('/');
            base = p == std::string::npos ? r : r.substr(p + 1);
        }
    }
    return base.empty() ? std::string() : base + "/";
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Scales by 1000 up to TB and shows no decimals below 1000. For example, 1536000 becomes 1536 then
// 1.536, printed "1.5 MB", while 999 prints "999 B".
std::string human_bytes(double n) {
    const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (n >= 1000.0 && u < 4) {
        n /= 1000.0;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
    return buf;
}

// The monotonic clock keeps elapsed times and rates unaffected by changes to the wall clock.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Progress state shared by every callback of the run through user_data; bytes_sent grows across
// all files while the file_ fields restart with each BEGIN.
struct report {
    bool tty;
    int width;
    int64_t file_start_ns;
    // Bytes already done at BEGIN, so the rate counts only bytes sent in this attempt and not
    // those the server held before.
    int64_t file_start_bytes;
    int64_t last_draw_ns;
    bool line_open;  // a progress line waits for its end
    uint64_t bytes_sent;
    int64_t attempt_done;  // bytes of the current attempt counted in bytes_sent
};

void clear_line(report *r) {
    if (r->tty && r->line_open) {
        // Spaces one column short of the width, matching the progress line, then a carriage return
        // leave the cursor at the start of an empty line.
        fprintf(stdout, "\r%*s\r", r->width - 1, "");
        r->line_open = false;
    }
}

void draw_progress(report *r, const send_client_file *f, int64_t done) {
    double secs = (double)(now_ns() - r->file_start_ns) / 1e9;
    // Under 0.05 s the rate is shown as 0 so a tiny interval cannot give a wild figure.
    double rate = secs > 0.05 ? (double)(done - r->file_start_bytes) / secs : 0.0;
    // An empty file counts as 100 percent.
    int pct = f->size > 0 ? (int)(done * 100 / f->size) : 100;
    char eta[32] = "--:--";
    if (rate > 0 && done < f->size) {
        // Remaining seconds are rounded: 3725 shows as 1:02:05, 125 as 02:05.
        long left = (long)((double)(f->size - done) / rate + 0.5);
        if (left >= 3600)
            snprintf(eta, sizeof eta, "%ld:%02ld:%02ld", left / 3600, left / 60 % 60, left % 60);
        else
            snprintf(eta, sizeof eta, "%02ld:%02ld", left / 60, left % 60);
    } else if (done >= f->size) {
        snprintf(eta, sizeof eta, "00:00");
    }
    char tail[96];
    snprintf(tail, sizeof tail, " %3d%% %10s/s  ETA %s", pct, human_bytes(rate).c_str(), eta);
    // With width 80 the tail is 29 characters (with a five-character ETA), leaving 50 for the
    // name. A 60-character name becomes "..." and its last 47 characters, so the end of the path
    // stays visible.
    int room = r->width - 1 - (int)strlen(tail);
    if (room < 8)
        room = 8;
    std::string name = f->name;
    if ((int)name.size() > room)
        name = "..." + name.substr(name.size() - (size_t)(room - 3));
    fprintf(stdout, "\r%-*s%s", room, name.c_str(), tail);
    fflush(stdout);
    r->line_open = true;
}

// Turns client events into terminal output. Progress lines are drawn only on a terminal, but
// bytes_sent is counted either way for the final summary.
void on_progress(const send_client_progress *p, void *user) {
    report *r = (report *)user;
    const send_client_file *f = p->file;
    switch (p->event) {
    case SEND_CLIENT_EVT_BEGIN:
        r->file_start_ns = now_ns();
        r->file_start_bytes = p->done;
        // The per-attempt baseline restarts at the bytes already done, so resumed bytes are never
        // added to bytes_sent.
        r->attempt_done = p->done;
        // Zero makes the first PROGRESS event of the file draw at once.
        r->last_draw_ns = 0;
        if (r->tty)
            draw_progress(r, f, p->done);
        break;
    case SEND_CLIENT_EVT_PROGRESS:
        // Only the growth since the last event is added; done going from 4096 to 8192 adds 4096.
        r->bytes_sent += (uint64_t)(p->done - r->attempt_done);
        r->attempt_done = p->done;
        if (r->tty && now_ns() - r->last_draw_ns >= PROGRESS_REDRAW_NS) {
            r->last_draw_ns = now_ns();
            draw_progress(r, f, p->done);
        }
        break;
    case SEND_CLIENT_EVT_RETRY:
        // The open progress line is cleared first so the message starts in column 0.
        clear_line(r);
        fprintf(stdout, "retrying %s: %s\n", f->name, p->reason != nullptr ? p->reason : "");
        fflush(stdout);
        break;
    case SEND_CLIENT_EVT_DONE:
        // A final redraw at the full size shows 100 percent before the line is cleared and
        // replaced by the permanent result line.
        if (r->tty && f->result == SEND_CLIENT_SENT && r->line_open)
            draw_progress(r, f, f->size);
        clear_line(r);
        if (f->result == SEND_CLIENT_SENT) {
            if (f->offset > 0)
                fprintf(stdout, "sent %s (%lld bytes, resumed from byte %lld)\n", f->name,
                        (long long)f->size, (long long)f->offset);
            else
                fprintf(stdout, "sent %s (%lld bytes)\n", f->name, (long long)f->size);
        } else if (f->result == SEND_CLIENT_SKIPPED) {
            fprintf(stdout, "skipped %s (already on the server)\n", f->name);
        } else {
            fprintf(stdout, "FAILED %s: %s\n", f->name, f->error);
        }
        fflush(stdout);
        break;
    }
}

}  // namespace

int main(int argc, char **argv) {
    // With SIGPIPE ignored, writing to a closed connection or pipe returns an error instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);

    send_client_opts opts;
    send_client_opts_init(&opts);
    const char *as_name = nullptr;

    // Codes start at 256 so they cannot collide with any single-character option; the empty
    // short-option string accepts long options only.
    enum { OPT_HOST = 256, OPT_PORT, OPT_AS, OPT_CHUNK, OPT_RETRIES, OPT_LIMIT, OPT_HELP, OPT_VERSION };
    static const option longopts[] = {
        {"host", required_argument, nullptr, OPT_HOST},
        {"port", required_argument, nullptr, OPT_PORT},
        {"as", required_argument, nullptr, OPT_AS},
        {"chunk", required_argument, nullptr, OPT_CHUNK},
        {"retries", required_argument, nullptr, OPT_RETRIES},
        {"limit-rate", required_argument, nullptr, OPT_LIMIT},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long's own messages are silenced; unknown options and missing arguments arrive at the
    // default case, where argv[optind - 1] names the offending word.
    opterr = 0;
    int c;
    uint64_t v;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
        case OPT_HOST:
            if (*optarg == '\0')
                usage_error("empty host%s", "");
            opts.host = optarg;
            break;
        case OPT_PORT:
            if (!parse_u64(optarg, 1, 65535, &v))
                usage_error("invalid port '%s' (1 to 65535)", optarg);
            opts.port = (uint16_t)v;
            break;
        case OPT_AS:
            as_name = optarg;
            break;
        case OPT_CHUNK:
            // This message needs both the argument and the range, more than usage_error's single
            // %s can carry, so it is printed here with the same exit status 2.
            if (!parse_u64(optarg, 1, SEND_CLIENT_MAX_CHUNK, &v)) {
                char range[64];
                snprintf(range, sizeof range, "(1 to %d)", SEND_CLIENT_MAX_CHUNK);
                fprintf(stderr, "%s: invalid chunk size '%s' %s\n", g_prog, optarg, range);
                fprintf(stderr, "Try '%s --help' for more information.\n", g_prog);
                return 2;
            }
            opts.chunk = (uint32_t)v;
            break;
        case OPT_RETRIES:
            if (!parse_u64(optarg, 0, 1000, &v))
                usage_error("invalid retry count '%s' (0 to 1000)", optarg);
            opts.retries = (int)v;
            break;
        case OPT_LIMIT:
            if (!parse_u64(optarg, 1, UINT64_MAX / 2, &v))
                usage_error("invalid rate limit '%s'", optarg);
            opts.rate_limit = v;
            break;
        case OPT_HELP:
            usage(stdout);
            return 0;
        case OPT_VERSION:
            printf("quaydrop-send %s\n", QUAYDROP_VERSION);
            return 0;
        default:
            usage_error("unknown or incomplete option '%s'", argv[optind - 1]);
        }
    }
    if (optind >= argc)
        usage_error("no FILE or DIR given%s", "");

    std::vector<entry> entries;
    size_t bad_args = 0;
    for (int k = optind; k < argc; ++k) {
        std::string arg = argv[k];
        struct stat st;
        // stat follows links, so a link to a directory named on the command line is walked even
        // though links found inside are not.
        if (stat(arg.c_str(), &st) < 0) {
            fprintf(stderr, "%s: %s: %s\n", g_prog, arg.c_str(), strerror(errno));
            ++bad_args;
        } else if (S_ISDIR(st.st_mode)) {
            if (as_name != nullptr)
                usage_error("--as takes a single FILE, not the directory %s", arg.c_str());
            if (!walk_dir(arg, dir_prefix(arg), &entries))
                ++bad_args;
        } else if (S_ISREG(st.st_mode)) {
            // A plain file is stored under its last path component unless --as names it.
            entries.push_back({arg, as_name != nullptr ? as_name : base_name(arg)});
        } else {
            fprintf(stderr, "%s: %s: not a regular file or directory\n", g_prog, arg.c_str());
            ++bad_args;
        }
    }
    // Checked after the loop and on the operand count, so --as with two files fails even when one
    // of them could not be stat'ed.
    if (as_name != nullptr && argc - optind != 1)
        usage_error("--as takes a single FILE%s", "");

    // path and name point into the strings held by entries, which is not changed again, so the
    // pointers stay valid through the run.
    std::vector<send_client_file> files(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) {
        // Value-initialisation zeroes the fields the client fills in.
        files[k] = send_client_file{};
        files[k].path = entries[k].path.c_str();
        files[k].name = entries[k].name.c_str();
    }

    report rep{};
    // Progress lines need a terminal; the width comes from the terminal when it reports at least
    // 20 columns, otherwise 80 is assumed.
    rep.tty = isatty(STDOUT_FILENO) == 1;
    rep.width = 80;
    winsize ws;
    if (rep.tty && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20)
        rep.width = ws.ws_col;
    opts.progress = &on_progress;
    opts.user_data = &rep;

    int64_t t0 = now_ns();
    // The return value is taken as the number of files that did not arrive; with nothing to send,
    // the client is not called.
    size_t failed = files.empty() ? 0 : send_client_run(&opts, files.data(), files.size());
    double secs = (double)(now_ns() - t0) / 1e9;

    size_t sent = 0, skipped = 0;
    for (const send_client_file &f : files) {
        sent += f.result == SEND_CLIENT_SENT;
        skipped += f.result == SEND_CLIENT_SKIPPED;
    }
    // Unusable operands count as failures, so the exit status is 1 even when every file that was
    // found arrived.
    failed += bad_args;
    // The rate spans the whole run, connection time included, and bytes_sent holds only bytes
    // reported while sending, so skipped files and resumed offsets add nothing.
    printf("%zu sent, %zu skipped, %zu failed; %s in %.1f s (%s/s)\n", sent, skipped, failed,
           human_bytes((double)rep.bytes_sent).c_str(), secs,
           human_bytes(secs > 0 ? (double)rep.bytes_sent / secs : 0.0).c_str());
    return failed == 0 ? 0 : 1;
}
