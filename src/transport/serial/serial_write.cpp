/*
 * Writes a frame in chunks and gives each write_all call a fresh deadline `progress` from now, so
 * a slow line passes while it keeps taking bytes.
 */
#include "transport/serial/serial_write.h"

namespace velmo {

Status write_whole(SerialPort& port, std::span<const uint8_t> bytes,
                   std::chrono::milliseconds progress) {
    size_t done = 0;
    while (done < bytes.size()) {
        VELMO_TRY(size_t n,
                  port.write_all(bytes.subspan(done), SerialPort::Clock::now() + progress));
        // Zero bytes taken before the deadline ends the loop with kWriteZero instead of spinning.
        if (n == 0) return Error(kWriteZero);
        done += n;
    }
    return {};
}

}  // namespace velmo
