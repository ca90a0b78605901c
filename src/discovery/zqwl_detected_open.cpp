#include "discovery/detected_device.h"

namespace velmo {

// The ZQWL adapter's back end is not part of this build yet.
Status open_zqwl_for_detected(const std::string& port, bool, uint32_t, uint32_t) {
    return Error::format("ZQWL adapter is not available in this build: {}", port);
}

}  // namespace velmo
