// Device-side upload client: sends files to a quaydrop server over one TCP
// connection, resuming where the server left off, reconnecting a bounded
// number of times when the connection drops.
#pragma once

#include <cstddef>
#include <cstdint>

// A message of at most 131072 - 102400 + 1 bytes can never overflow the
// server's receive ring, whatever it has buffered.
#define SEND_CLIENT_MAX_SAFE_MSG 28673
#define SEND_CLIENT_BEGIN_LEN 324
#define SEND_CLIENT_DATA_HDR_LEN 44  // header + file_id
#define SEND_CLIENT_DEFAULT_CHUNK (SEND_CLIENT_MAX_SAFE_MSG - SEND_CLIENT_DATA_HDR_LEN)
// The server takes messages of up to 131072 bytes.
#define SEND_CLIENT_MAX_CHUNK (131072 - SEND_CLIENT_DATA_HDR_LEN)
#define SEND_CLIENT_NAME_MAX 259  // bytes, without the terminating NUL
#define SEND_CLIENT_DEFAULT_RETRIES 3
#define SEND_CLIENT_DEFAULT_TIMEOUT_MS 30000

enum send_client_result {
    SEND_CLIENT_PENDING = 0,  // not decided yet
    SEND_CLIENT_SENT = 1,     // arrived complete
    SEND_CLIENT_SKIPPED = 2,  // the server already held the complete file
    SEND_CLIENT_FAILED = 3,
};

enum send_client_event {
    SEND_CLIENT_EVT_BEGIN,     // the server answered a file-begin; offset is set
    SEND_CLIENT_EVT_PROGRESS,  // more bytes went out
    SEND_CLIENT_EVT_RETRY,     // the connection or the file failed; trying again
    SEND_CLIENT_EVT_DONE,      // the file's result is known
};

struct send_client_file {
    const char *path;  // local file
    const char *name;  // name on the server, UTF-8, '/' between directories
    // Filled by send_client_run.
    int result;        // send_client_result
    int64_t size;
    int64_t offset;    // resume offset of the last accepted file-begin (-1: skipped)
    int attempts;      // retries used
    char error[160];   // why it failed
};

struct send_client_progress {
    int event;  // send_client_event
    size_t index;
    const send_client_file *file;
    int64_t done;  // bytes of the file sent or held by the server so far
    const char *reason;  // for SEND_CLIENT_EVT_RETRY
};

typedef void (*send_client_progress_fn)(const send_client_progress *p, void *user_data);

struct send_client_opts {
    const char *host;       // default "127.0.0.1"
    uint16_t port;          // default 5090
    uint32_t chunk;         // payload bytes per data message
    int retries;            // reconnects/re-begins per file without progress
    int timeout_ms;         // connect, reply and send timeout
    int confirm_timeout_ms; // wait for the server to close after the last file
    uint64_t rate_limit;    // bytes per second, 0: unlimited
    send_client_progress_fn progress;
    void *user_data;
};

void send_client_opts_init(send_client_opts *opts);

// Sends every file in order. Returns the number of files that did not
// arrive (0: all sent or already there); each file's result is filled in.
size_t send_client_run(const send_client_opts *opts, send_client_file *files, size_t count);

// Builds the 324-byte file-begin message (param 2: UTF-8 name, abs_path 0).
// Returns 0, or -1 when the name does not fit.
int send_client_build_begin(uint8_t *msg, uint32_t file_id, int64_t size, const char *name);
// Builds the 44-byte header of a data message with payload_len bytes.
void send_client_build_data_hdr(uint8_t *hdr, uint32_t file_id, uint32_t payload_len);
