// Factory backlash exports: read the six values (an array the host releases
// with free()), write six, start one finger's self check.
#include <algorithm>
#include <array>

#include "exports/c_records.h"
#include "exports/hand_op_frame.h"
#include "hand/factory_backlash.h"
#include "qz_velmo_sdk.h"

using namespace velmo;

// The count is written only on success. A read of no values gives count 0 and a
// heap block all the same: null means failure.
VELMO_EXPORT uint16_t* velmo_factory_get_backlash(DeviceHandler* handle, uint8_t slave_id,
                                                  uint16_t* count_out) {
    if (handle == nullptr) return nullptr;
    return cexp::guarded<uint16_t*>(nullptr, [&]() -> uint16_t* {
        auto values = cexp::run_blocking(
            handle, [&](DeviceContext& ctx) { return hand::factory_get_backlash(ctx, slave_id); });
        if (!values) return nullptr;
        uint16_t* out = cexp::new_u16_array(*values);
        if (out == nullptr) return nullptr;
        if (count_out != nullptr) *count_out = static_cast<uint16_t>(values->size());
        return out;
    });
}

VELMO_EXPORT void velmo_factory_set_backlash(DeviceHandler* handle, uint8_t slave_id,
                                             const uint16_t* values, int count) {
    if (handle == nullptr || values == nullptr || count != int{hand::kBacklashValues}) return;
    std::array<uint16_t, hand::kBacklashValues> owned{};
    std::copy_n(values, owned.size(), owned.begin());
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        return hand::factory_set_backlash(ctx, slave_id, owned);
    });
}

VELMO_EXPORT void velmo_factory_backlash_self_check(DeviceHandler* handle, uint8_t slave_id,
                                                    uint8_t finger_index) {
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        return hand::factory_backlash_self_check(ctx, slave_id, finger_index);
    });
}
