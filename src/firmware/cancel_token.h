// A cancellation token for the tasks of an upgrade: cancelling it ends a wait
// on it at once (its descriptor becomes readable), and cancelling twice does
// nothing more.
#pragma once

#include <atomic>
#include <memory>

namespace velmo {

class CancelToken {
  public:
    CancelToken();
    ~CancelToken();
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    // Readable once cancelled; for poll() next to other descriptors (-1 when
    // the system gave none: then only cancelled() tells).
    int fd() const { return fd_; }

  private:
    std::atomic<bool> cancelled_{false};
    int fd_ = -1;
};

}  // namespace velmo
