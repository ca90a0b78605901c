/*
 * Per-slave look-ups shared by the hand operations: the hardware type from the slave's entry, the
 * register address that type selects, and the checks that a per-finger list holds six values and
 * that a finger id lies in 1..6.
 */
#include "hand/slave_rules.h"

namespace velmo::hand {

Result<uint8_t> hardware_type_of(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    return entry->hardware_type;
}

Result<uint16_t> register_for(DeviceContext& ctx, uint8_t slave_id, RegisterPair pair) {
    if (pair.is_same()) return pair.first;
    VELMO_TRY(uint8_t hardware_type, hardware_type_of(ctx, slave_id));
    return pair.for_type(hardware_type);
}

Status check_six_values(std::string_view name, size_t size) {
    if (size != kFingerCount)
        return Error::format("{} must contain exactly 6 values, got {}", name, size);
    return {};
}

Result<size_t> finger_index(uint8_t finger) {
    if (!is_finger_id(finger)) return Error::format("Invalid finger id: {}", finger);
    // Finger 1 maps to index 0 and finger 6 to index 5.
    return static_cast<size_t>(finger - 1);
}

}  // namespace velmo::hand
