// quaydropd: the upload server without a window. Receives files on the
// upload port, takes control datagrams on the control port and gives every
// WAV file in the save directory an MP3 twin.
#include "app/wav_worker.h"
#include "base/pjlib.h"
#include "recv/recv_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUAYDROP_VERSION
#define QUAYDROP_VERSION "unknown"
#endif

#define THIS_FILE "quaydropd"
// How long main waits for the TCP listener to report success or failure before giving up.
#define LISTEN_WAIT_MS 2000
// Received paths are at most 255 bytes; leave room below the root for names.
#define SAVE_DIR_MAX 240

namespace {

const char *g_prog = "quaydropd";

// Values used when an option is absent; RECV_FILE_PORT and RECV_FILE_CTRL_PORT come from the
// receiver's header.
struct daemon_opts {
    std::string save_dir = "./received/";
    pj_uint16_t port = RECV_FILE_PORT;
    pj_uint16_t ctrl_port = RECV_FILE_CTRL_PORT;
    std::string charset = "UTF-8";
    int log_level = 3;
    bool mp3 = true;
};

void usage(FILE *out) {
    fprintf(out,
            "Usage: %s [OPTION]...\n"
            "Receive files uploaded by devices and store them under the save directory.\n"
            "\n"
            "  --save-dir DIR         where received files go (default ./received/,\n"
            "                         created when missing)\n"
            "  --port N               TCP upload port (default %d)\n"
            "  --control-port N       UDP control port (default %d, 0: none)\n"
            "  --device-charset NAME  encoding of names that devices send in their own\n"
            "                         code page, e.g. GBK (default UTF-8)\n"
            "  --log-level N          0 (silent) to 6 (everything); default 3\n"
            "  --no-mp3               do not convert WAV files to MP3\n"
            "  --help                 show this help and exit\n"
            "  --version              show the version and exit\n"
            "\n"
            "The log goes to standard error. SIGINT or SIGTERM stops the server.\n",
            g_prog, RECV_FILE_PORT, RECV_FILE_CTRL_PORT);
}

// Exit status 2 marks a usage problem and is also what main returns for an unknown charset; other
// start-up failures exit with 1.
[[noreturn]] void usage_error(const std::string &msg) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", g_prog, msg.c_str(),
            g_prog);
    exit(2);
}

// Accepts only a whole base-10 number within min..max: "80x" fails on the trailing character, an
// empty string fails at once, and a value beyond long sets ERANGE and fails. strtol skips leading
// white space, so " 80" passes.
bool parse_int(const char *s, long min, long max, long *out) {
    if (s == nullptr || *s == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

void parse_args(int argc, char **argv, daemon_opts *o) {
    // Long-only option codes start at 256 so they cannot clash with any character getopt_long may
    // return, such as '?'.
    enum { OPT_SAVE = 256, OPT_PORT, OPT_CTRL, OPT_CHARSET, OPT_LEVEL, OPT_NOMP3, OPT_HELP,
           OPT_VERSION };
    static const option longopts[] = {
        {"save-dir", required_argument, nullptr, OPT_SAVE},
        {"port", required_argument, nullptr, OPT_PORT},
        {"control-port", required_argument, nullptr, OPT_CTRL},
        {"device-charset", required_argument, nullptr, OPT_CHARSET},
        {"log-level", required_argument, nullptr, OPT_LEVEL},
        {"no-mp3", no_argument, nullptr, OPT_NOMP3},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // opterr 0 stops getopt_long from printing its own message; an unknown option or a missing
    // argument returns '?' and reaches the default branch.
    opterr = 0;
    int c;
    long v;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
        case OPT_SAVE:
            if (*optarg == '\0')
                usage_error("empty save directory");
            o->save_dir = optarg;
            break;
        case OPT_PORT:
            if (!parse_int(optarg, 1, 65535, &v))
                usage_error(std::string("invalid port '") + optarg + "' (1 to 65535)");
            o->port = (pj_uint16_t)v;
            break;
        case OPT_CTRL:
            if (!parse_int(optarg, 0, 65535, &v))
                usage_error(std::string("invalid control port '") + optarg + "' (0 to 65535)");
            o->ctrl_port = (pj_uint16_t)v;
            break;
        case OPT_CHARSET:
            o->charset = optarg;
            break;
        case OPT_LEVEL:
            if (!parse_int(optarg, 0, 6, &v))
                usage_error(std::string("invalid log level '") + optarg + "' (0 to 6)");
            o->log_level = (int)v;
            break;
        case OPT_NOMP3:
            o->mp3 = false;
            break;
        case OPT_HELP:
            usage(stdout);
            exit(0);
        case OPT_VERSION:
            printf("quaydropd %s\n", QUAYDROP_VERSION);
            exit(0);
        default:
            // optind has already moved past the offending word, so argv[optind - 1] names it in
            // the message.
            usage_error(std::string("unknown or incomplete option '") + argv[optind - 1] + "'");
        }
    }
    // Any word left after the options is rejected, not ignored.
    if (optind < argc)
        usage_error(std::string("unexpected argument '") + argv[optind] + "'");
}

// mkdir -p. Returns 0 or an errno value.
int make_dir_tree(const std::string &dir) {
    // Creates each prefix that ends before a slash, then the whole string: "a/b/" tries "a", "a/b"
    // and "a/b/". An absolute path gives an empty first prefix, which is skipped like "." and
    // "..".
    std::string path;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t slash = dir.find('/', pos);
        if (slash == std::string::npos)
            slash = dir.size();
        path = dir.substr(0, slash);
        pos = slash + 1;
        if (path.empty() || path == "." || path == "..")
            continue;
        // EEXIST is accepted even when the existing entry is a file; the stat below then reports
        // ENOTDIR.
        if (mkdir(path.c_str(), 0755) < 0 && errno != EEXIST)
            return errno;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) < 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Makes the save directory usable: created, a directory, writable. On
// success *abs holds its absolute path.
bool prepare_save_dir(const std::string &dir, std::string *abs) {
    int err = make_dir_tree(dir);
    if (err != 0) {
        fprintf(stderr, "%s: save directory %s: %s\n", g_prog, dir.c_str(), strerror(err));
        return false;
    }
    // realpath resolves ".", ".." and symbolic links and returns malloc'd memory, which is freed
    // once copied.
    char *real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) {
        fprintf(stderr, "%s: save directory %s: %s\n", g_prog, dir.c_str(), strerror(errno));
        return false;
    }
    *abs = real;
    free(real);
    // Room is needed below the root for names; the receiver's paths are
    // limited to 255 bytes.
    if (abs->size() > SAVE_DIR_MAX) {
        // With at most 240 bytes for the root, at least 15 of the receiver's 255 remain for names
        // below it.
        fprintf(stderr, "%s: save directory %s: path too long (%zu bytes, at most %d)\n", g_prog,
                abs->c_str(), abs->size(), SAVE_DIR_MAX);
        return false;
    }
    // access() trusts permission bits alone; creating a file tells the truth
    // (read-only mounts, ACLs, capabilities).
    std::string probe = *abs + "/.quaydropd-probe-" + std::to_string(getpid());
    // O_EXCL makes the probe fail instead of opening an existing file, and the process id in the
    // name keeps two daemons from sharing one probe.
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "%s: save directory %s is not writable: %s\n", g_prog, abs->c_str(),
                strerror(errno));
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    daemon_opts o;
    // Exits directly on --help, --version or a usage error, before any resource exists.
    parse_args(argc, argv, &o);

    // Signals: SIGINT and SIGTERM are taken by sigwait below, so every thread
    // must have them blocked, which it inherits from here. A peer that goes
    // away and a file-size limit must fail a call, not end the server.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    // Comes before pj_init and before any server thread is started below.
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    // With these ignored, a send to a closed peer fails with EPIPE and a write past the file-size
    // limit fails with EFBIG.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    std::string root;
    // Checked before the runtime is initialised, so this failure needs no shutdown.
    if (!prepare_save_dir(o.save_dir, &root))
        return 1;

    pj_log_set_level(o.log_level);
    if (pj_init() != PJ_SUCCESS) {
        fprintf(stderr, "%s: cannot initialise the runtime\n", g_prog);
        return 1;
    }
    if (recv_file_set_device_charset(o.charset.c_str()) != PJ_SUCCESS) {
        fprintf(stderr, "%s: unknown device charset '%s'\n", g_prog, o.charset.c_str());
        pj_shutdown();
        return 2;
    }

    pj_caching_pool cp;
    pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);

    pj_status_t st = recv_file_start_ports(&cp.factory, root.c_str(), o.port, o.ctrl_port);
    // The wait happens only after a successful start; a failed start gives -1, the same value as a
    // failed listen.
    int listening = st == PJ_SUCCESS ? recv_file_wait_listening(LISTEN_WAIT_MS) : -1;
    if (listening != 1) {
        char errmsg[PJ_ERR_MSG_SIZE];
        // The three messages tell apart a start that failed, a listener that reported failure, and
        // one still undecided after LISTEN_WAIT_MS.
        if (st != PJ_SUCCESS)
            fprintf(stderr, "%s: cannot start the server: %s\n", g_prog,
                    pj_strerror(st, errmsg, sizeof errmsg));
        else if (listening < 0)
            fprintf(stderr, "%s: cannot listen on TCP port %u (in use, or not allowed)\n", g_prog,
                    (unsigned)o.port);
        else
            fprintf(stderr, "%s: TCP port %u is not listening after %d ms\n", g_prog,
                    (unsigned)o.port, LISTEN_WAIT_MS);
        // Even after a failure, teardown runs in the order of the normal stop: receiver, then
        // pool, then runtime.
        recv_file_stop();
        pj_caching_pool_destroy(&cp);
        pj_shutdown();
        return 1;
    }

    // The converter starts only once the port is known to be listening, so a failed start never
    // leaves it running.
    if (o.mp3)
        wav_worker_start_utf8(root.c_str());

    PJ_LOG(3, (THIS_FILE, "quaydropd %s: port %u, control port %u, saving to %s", QUAYDROP_VERSION,
               (unsigned)o.port, (unsigned)o.ctrl_port, root.c_str()));

    int sig = 0;
    // sigwait returns nonzero only on error, so the loop retries until SIGINT or SIGTERM arrives;
    // sig then holds its number.
    while (sigwait(&stop_set, &sig) != 0) {
    }
    PJ_LOG(3, (THIS_FILE, "signal %d: stopping", sig));

    // The receiver stops first so that no new files arrive while the converters shut down; the
    // caching pool is destroyed only after both have stopped, and pj_shutdown comes last.
    recv_file_stop();
    if (o.mp3)
        wav_worker_stop_all();
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
    return 0;
}
