/*
 * Enforces the in-flight bound. write reserves a slot before spawning, and the spawned write's
 * completion frees that slot.
 */
#include "firmware/dfu_write_bound.h"

namespace velmo {

DfuWriteBound::DfuWriteBound(Spawn spawn, size_t bound) : spawn_(std::move(spawn)), bound_(bound) {}

bool DfuWriteBound::write(std::vector<uint8_t> bytes) {
    size_t now = in_flight_->load();
    do {
        // The loop retries when another writer changed the count. With bound 16 and 16 writes
        // pending, the write is refused and nothing is spawned.
        if (now >= bound_) return false;
    } while (!in_flight_->compare_exchange_weak(now, now + 1));
    spawn_(std::move(bytes), [count = in_flight_] { count->fetch_sub(1); });
    return true;
}

DfuWriteBound serial_write_bound(SerialWriterHandle writer) {
    return DfuWriteBound(
        [writer = std::move(writer)](std::vector<uint8_t> bytes, std::function<void()> done) {
            serial_write_spawn(writer, bytes, std::move(done));
        });
}

}  // namespace velmo
