// A pseudo-terminal whose slave side the library opens like a serial port, and
// the thread that serves its master side: bytes from the library go to a
// ByteServer, whose answers go back, each after its own delay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velmo::sim {

struct Outgoing {
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds delay{0};
};

// The protocol side of a link: gets every chunk the library sent, answers with
// bytes to send back. Called on the serving thread only.
class ByteServer {
  public:
    virtual ~ByteServer() = default;
    virtual std::vector<Outgoing> on_bytes(std::span<const uint8_t> bytes) = 0;
    // The line has been quiet for a while after some bytes (an RTU frame gap).
    virtual std::vector<Outgoing> on_idle() { return {}; }
    // The bit rate the library last set on its side of the line, told before
    // each chunk of bytes (a far end at another rate hears only noise).
    virtual void on_line_rate(uint32_t bits_per_second) {}
};

class PtyLink {
  public:
    // Silence after received bytes that counts as the end of a frame.
    static constexpr std::chrono::milliseconds kIdleGap{10};

    // Opens the pseudo-terminal (raw mode) and keeps a descriptor of its slave
    // side open, so the library can close and reopen the port at will. Throws
    // std::runtime_error when the system refuses.
    explicit PtyLink(ByteServer& server);
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // The path the library opens, for example /dev/pts/7.
    const std::string& slave_path() const { return slave_path_; }

    void start();
    // Stops the serving thread and waits for it; replies not yet due are dropped.
    void stop();

    // Queues raw bytes for the library, as if the far end sent them now.
    void inject(std::vector<uint8_t> bytes);

    // The far end goes away for good: the serving thread closes the master side
    // and ends, so the library's reads fail (a cable pulled). May be called from
    // the serving thread (inside on_bytes).
    void hang_up();

    size_t bytes_received() const { return bytes_received_.load(); }
    size_t writes_sent() const { return writes_sent_.load(); }
    // Answers queued with a delay that have not gone out yet.
    size_t answers_waiting();

  private:
    void serve();
    void queue(std::vector<Outgoing> out);
    void send_due();
    void wake();

    ByteServer& server_;
    int master_fd_ = -1;
    int slave_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::string slave_path_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> hang_up_{false};

    std::mutex mu_;  // guards due_
    std::multimap<std::chrono::steady_clock::time_point, std::vector<uint8_t>> due_;

    std::atomic<size_t> bytes_received_{0};
    std::atomic<size_t> writes_sent_{0};
};

}  // namespace velmo::sim
