/*
 * Backs the token with a non-blocking eventfd: the first cancel sets the atomic flag and writes
 * one count, making the descriptor readable.
 */
#include "firmware/cancel_token.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace velmo {

CancelToken::CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken() {
    if (fd_ >= 0) ::close(fd_);
}

void CancelToken::cancel() {
    if (cancelled_.exchange(true)) return;
    if (fd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
}

}  // namespace velmo
