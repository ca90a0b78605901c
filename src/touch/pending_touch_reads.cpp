// Stand-ins for the tactile reads until they are built: each fails, so a tactile
// collector counts an error on every tactile cycle and pushes its motor samples.
#include "touch/touch_reads.h"

namespace velmo::touch {

namespace {
Error not_built() {
    return Error("touch reads not built");
}
}  // namespace

Result<std::vector<TouchFingerItem>> get_touch_sensor_status(DeviceContext&, uint8_t) {
    return not_built();
}

Result<std::vector<uint16_t>> get_modulus_touch_summary(DeviceContext&, uint8_t) {
    return not_built();
}

Result<std::vector<uint16_t>> get_modulus_touch_data(DeviceContext&, uint8_t) {
    return not_built();
}

Result<ArrayPressureTouchData> get_array_pressure_touch_data(DeviceContext&, uint8_t) {
    return not_built();
}

}  // namespace velmo::touch
