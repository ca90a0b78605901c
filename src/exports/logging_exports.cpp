// init_logging, init_logging_with_options.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"

// Same as init_logging_with_options with file_output false.
VELMO_EXPORT void init_logging(uint8_t level) {
    velmo::cexp::guarded_void([&] { velmo::log::init(level, false); });
}

VELMO_EXPORT void init_logging_with_options(uint8_t level, bool file_output) {
    // Exceptions from log::init are swallowed, so the host gets no sign of failure.
    velmo::cexp::guarded_void([&] { velmo::log::init(level, file_output); });
}
