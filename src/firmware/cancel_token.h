// The token of one of an upgrade's tasks as its session keeps it: the library's cancellation
// token (a serial listener takes it as it is), held by a shared pointer so that a new upgrade
// can replace and release it. Cancelling ends a wait on it at once (its descriptor becomes
// readable); cancelling twice does nothing more.
#pragma once

#include "runtime/cancellation.h"

namespace velmo {

class CancelToken : public rt::CancellationToken {
  public:
    bool cancelled() const { return is_cancelled(); }
    // The runtime's token itself, for waits that take one by name.
    const rt::CancellationToken& token() const { return *this; }
};

}  // namespace velmo
