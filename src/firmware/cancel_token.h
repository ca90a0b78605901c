// A cancellation token for the tasks of an upgrade: cancelling it ends a wait
// on it at once (its descriptor becomes readable), and cancelling twice does
// nothing more. It carries the runtime's token, so the shared serial stream and
// broadcast waits of an upgrade watch the very token the session cancels.
#pragma once

#include "runtime/cancellation.h"

namespace velmo {

class CancelToken {
  public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel() { token_.cancel(); }
    bool cancelled() const { return token_.is_cancelled(); }
    // Readable once cancelled; for poll() next to other descriptors.
    int fd() const { return token_.fd(); }
    // A copy shares the cancellation: for waits that take the runtime's token.
    const rt::CancellationToken& token() const { return token_; }

  private:
    rt::CancellationToken token_;
};

}  // namespace velmo
