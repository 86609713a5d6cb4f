// Test harness for the reception service: byte-exact message builders, a
// raw-socket device, log and event capture, and a fixture that runs the
// service on free loopback ports with a temporary save root.
#pragma once

#include "base/pjlib.h"
#include "recv/recv_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rt {

using bytes = std::vector<uint8_t>;

void put32(uint8_t *p, uint32_t v);
void put64(uint8_t *p, uint64_t v);
uint32_t get32(const uint8_t *p);
uint64_t get64(const uint8_t *p);

// A header; total length = fixed_len + 4 * word_count + payload_len.
void put_header(uint8_t *p, int32_t cmd, int32_t param, uint32_t fixed_len, uint32_t word_count,
                uint32_t payload_len);
// CMD_FILE_BEGIN of total bytes (324 normally); name copied raw (with NUL
// when it fits), so tests can send any bytes.
bytes make_begin(const std::string &name, int64_t size, uint32_t file_id = 7, int32_t param = 2,
                 int32_t abs_path = 0, uint32_t total = 324);
// CMD_FILE_DATA: fixed body of fixed_len bytes (file_id at 40 when it fits),
// word_count words of filler, then the payload.
bytes make_data(const uint8_t *p, uint32_t n, uint32_t file_id = 7, uint32_t fixed_len = 44,
                uint32_t word_count = 0);
bytes make_end(uint32_t file_id = 7);
void append(bytes &out, const bytes &m);

bytes random_bytes(size_t n, uint32_t seed);
bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
bool exists(const std::string &path);  // lstat
long long file_size(const std::string &path);  // -1 when missing
bool wait_until(const std::function<bool()> &cond, int timeout_ms);

// A device on a raw TCP socket.
struct client {
    int fd = -1;
    ~client();
    bool connect_to(uint16_t port);
    void close_now();
    bool send_all(const void *p, size_t n);
    bool send_all(const bytes &b) { return send_all(b.data(), b.size()); }
    // false on timeout or close.
    bool recv_exact(void *p, size_t n, int timeout_ms);
    // true when the server closed the connection within timeout_ms; *extra
    // counts bytes that arrived before the close.
    bool wait_closed(int timeout_ms, size_t *extra = nullptr);
    // true when nothing arrives within ms.
    bool silent_for(int ms);

    // Sends a file-begin and returns the offset of its reply; INT64_MIN when
    // no well-formed reply came. Checks the reply's bytes.
    int64_t begin(const std::string &name, int64_t size, uint32_t file_id = 7, int32_t param = 2,
                  int32_t abs_path = 0);
    int64_t read_begin_ack(uint32_t file_id, int timeout_ms = 5000);
    // Reads one data ACK: returns its status and file id; false on timeout.
    bool read_data_ack(int32_t *status, uint32_t *file_id, int timeout_ms = 5000);
    // Sends data[from..] in messages of chunk bytes, then the empty message.
    bool send_file(const bytes &data, size_t from, size_t chunk = 28000, bool end = true,
                   uint32_t file_id = 7);
};

struct event_rec {
    std::string name;
    int event;
    uint32_t rate;
};

// Captured state shared with the service's callbacks.
std::vector<event_rec> events();
void clear_events();
int count_events(int event, const std::string &name);
std::vector<std::string> recv_lines(int level = -1);  // texts of "recv_file" lines
int count_lines(const std::string &prefix, int level = -1);
void clear_lines();
void install_capture();  // log writer and event callback

pj_pool_factory *factory();
uint16_t free_port();
std::string make_temp_dir();
void remove_tree(const std::string &path);

// The service on a free port with a fresh save root.
class service : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return root + "/" + name; }
    uint16_t port = 0;
    std::string root;
};

}  // namespace rt
