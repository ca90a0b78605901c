/*
 * Parses the loop-priority setting and applies it, after the timer slack, to the calling thread.
 * loop_priority_from parses strictly, loop_priority_setting turns a bad value into 0 with a
 * warning, and prepare_loop_thread applies the result.
 */
#include "ethercat/ec_loop_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "runtime/log.h"
#include "transport/serial/serial_port.h"

namespace velmo::ec {

namespace {

constexpr std::string_view kPdoTarget = "qz_velmo_sdk::ethercat::ec_pdo";
constexpr unsigned long kTimerSlackNs = 1;
constexpr long kMaxPriority = 99;

}  // namespace

int loop_priority_from(const char* value) {
    if (value == nullptr || *value == '\0') return 0;
    // strtol would accept a leading sign or space, so the first character must be a digit: " 5"
    // and "+5" both give -1.
    if (*value < '0' || *value > '9') return -1;  // no sign, no space
    char* end = nullptr;
    errno = 0;
    const long priority = std::strtol(value, &end, 10);
    // Trailing text ("5x"), overflow (errno set) or a value above 99 gives -1; "0" passes as 0.
    if (errno != 0 || *end != '\0' || priority > kMaxPriority) return -1;
    return static_cast<int>(priority);
}

int loop_priority_setting(const char* value) {
    const int priority = loop_priority_from(value);
    if (priority >= 0) return priority;
    LOG_WARN(kPdoTarget, "{} is not a priority from 0 to 99; using 0, the loop runs unprioritised",
             kLoopPriorityVariable);
    return 0;
}

void prepare_loop_thread() {
    ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    // The environment is read on the first call only, and later calls reuse that value.
    static const char* const setting = std::getenv(kLoopPriorityVariable);
    const int priority = loop_priority_setting(setting);
    // A priority of 0 keeps the normal scheduler, and no scheduling call is made.
    if (priority == 0) return;
    sched_param param{};
    param.sched_priority = priority;
    if (int rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param); rc != 0)
        LOG_WARN(kPdoTarget, "EtherCAT loop: real-time priority {} refused: {}", priority,
                 detail::os_error_text(rc));
}

}  // namespace velmo::ec
