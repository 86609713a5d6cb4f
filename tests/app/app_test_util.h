// Helpers of the desktop program's tests: the application object, temporary
// directories, free ports, waiting with the event loop running, and a raw
// upload client.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <string>

// Runs the event loop until pred() is true or timeout_ms passed.
bool wait_until(const std::function<bool()> &pred, int timeout_ms);
// Runs the event loop for ms milliseconds.
void pump_events(int ms);

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    QString qpath() const { return QString::fromStdString(m_path); }
    std::string sub(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
uint16_t free_tcp_port();
// 1 when something accepts connections on 127.0.0.1:port.
bool port_accepts(uint16_t port);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);

// One device connection speaking the upload protocol.
class UploadClient {
public:
    UploadClient() = default;
    ~UploadClient();
    bool connect_to(uint16_t port);
    // Sends a file-begin (param 2: the name is UTF-8; other values: the
    // device's own code page) and returns the offset the server answered, or
    // INT64_MIN when no answer came.
    int64_t begin(const std::string &name, int64_t size, uint32_t file_id = 7, int32_t param = 2);
    // One data message; an empty one ends the file.
    bool data(const std::string &payload, uint32_t file_id = 7);
    void close();
    int fd() const { return m_fd; }

private:
    bool send_all(const void *buf, size_t len);
    int m_fd = -1;
};
