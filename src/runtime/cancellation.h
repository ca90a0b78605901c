// A cancellation token shared by copies: whoever holds a copy may cancel it; waits end at
// once when it is. It offers a descriptor for poll() sets (readable once cancelled) and
// wake-up hooks for waits on condition variables.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace velmo::rt {

class CancellationToken {
  public:
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;

    // Readable from the moment the token is cancelled; owned by the token.
    int fd() const;

    // Calls `wake` when the token is cancelled (on the cancelling thread). Returns an id for
    // remove(); a token already cancelled does not call it: check is_cancelled() after adding.
    uint64_t add_waker(std::function<void()> wake) const;
    void remove_waker(uint64_t id) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmo::rt
