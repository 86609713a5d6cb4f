// Child processes without a shell: posix_spawn with an argument vector,
// standard input from /dev/null, output discarded.
#pragma once

#include <string>
#include <sys/types.h>

enum {
    SPAWN_KEEP_STDERR = 1, // the child writes to our standard error
};

// Starts program (a path, or a bare name searched on PATH) with argv
// (NULL-terminated, argv[0] included). Returns the child's pid, or -1 when it
// could not be started.
pid_t platform_spawn(const char *program, const char *const argv[], int flags);
// Blocks until the child has ended but leaves it uncollected, so its pid
// cannot be reused while someone may still signal it. Returns 0, or -1.
int platform_wait_exit(pid_t pid);
// Collects the child. Returns its exit status, or -1 when it was killed by a
// signal or cannot be waited for.
int platform_wait(pid_t pid);
// platform_spawn followed by platform_wait; -1 when it could not start.
int platform_run(const char *program, const char *const argv[], int flags);

// Directory of the running executable, without a trailing '/'; empty when
// unknown.
std::string platform_exe_dir();
// Full path of an executable program: a name holding '/' is taken as it is,
// otherwise it is looked up beside our own executable first, then on PATH.
// Empty when not found.
std::string platform_find_program(const char *name);
