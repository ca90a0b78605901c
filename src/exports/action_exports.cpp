// Action-sequence exports: run a stored gesture, upload one from the host's
// flat array of rows.
#include <memory>

#include "exports/hand_op_frame.h"
#include "hand/action_sequences.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"

using namespace velmo;

namespace {

constexpr const char* kMotorTarget = "qz_velmo_sdk::modbus::modbus_c::motor_v1v2";

// Row length and row limit of an action sequence by its layout flag.
struct ActionLayout {
    size_t row_values;
    size_t max_rows;
};
ActionLayout action_layout(uint8_t layout) {
    return layout != 0 ? ActionLayout{27, 32} : ActionLayout{20, 8};
}

}  // namespace

VELMO_EXPORT void velmo_run_action_sequence(DeviceHandler* handle, uint8_t slave_id,
                                            uint8_t action_id) {
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        return hand::run_action_sequence(ctx, slave_id, action_id);
    });
}

VELMO_EXPORT void velmo_set_action_sequence(DeviceHandler* handle, uint8_t slave_id, uint8_t layout,
                                            uint8_t action_id, const uint16_t* data, size_t rows) {
    if (handle == nullptr || data == nullptr) return;
    cexp::guarded_void([&] {
        const ActionLayout shape = action_layout(layout);
        if (rows > shape.max_rows) {
            LOG_WARN(kMotorTarget, "transfer_action_sequence: len > {}", shape.max_rows);
            return;
        }
        // The host's array, cut into owned rows before the call returns.
        auto owned = std::make_shared<hand::ActionSequenceRows>();
        for (size_t r = 0; r < rows; ++r) {
            const uint16_t* row = data + r * shape.row_values;
            owned->emplace_back(row, row + shape.row_values);
        }
        cexp::queue_op(handle, [=](DeviceContext& ctx) {
            return hand::transfer_action_sequence(ctx, slave_id, action_id, *owned);
        });
    });
}
