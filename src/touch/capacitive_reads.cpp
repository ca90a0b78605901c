// Capacitive status and raw data. The five-finger status is the collectors'
// periodic read: one block, one attempt. On CAN 2.0 only the first-generation
// advanced hand (type 4) answers touch frames; every other hand is read from
// registers there too.
#include "touch/capacitive_reads.h"

#include "device/enums.h"
#include "hand/operation.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "touch/ethercat_touch.h"
#include "touch/can_touch_frames.h"
#include "touch/touch_layouts.h"
#include "touch/touch_reads.h"
#include "touch/touch_rules.h"

namespace velmo::touch {

namespace {

// The one hardware type that status_over_can reads through touch frames; every other type goes
// back to the register read.
constexpr uint8_t kCanTouchHardware = static_cast<uint8_t>(HardwareType::Tavo1AdvancedTouch);

// Reads the hardware type to choose between the first- and second-generation status block, then
// reads that block in one attempt. decode_touch_status turns it into one item per finger and fails
// if the block came back short.
Result<std::vector<TouchFingerItem>> status_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(uint8_t hardware_type, touch_hardware_type(ctx, slave_id));
    const bool first = is_first_generation_touch(hardware_type);
    const uint16_t address = first ? kFirstGenStatusAddress : kSecondGenStatusAddress;
    const uint16_t count = first ? kFirstGenStatusRegisters : kSecondGenStatusRegisters;
    VELMO_TRY(Registers values, ctx.read_input_registers_no_retry(slave_id, address, count));
    LOG_DEBUG(kTouchTarget, "get_touch_sensor_status: values length: {}, values: {}", values.size(),
              fmtx::dec_list<uint16_t>(values));
    return decode_touch_status(values, first);
}

// Fifteen exchanges: force, proximity and status data of each finger in turn;
// the first failure ends the read and nothing partial is returned.
Result<std::vector<TouchFingerItem>> status_over_can_frames(uint8_t slave_id) {
    // On any failure this partly filled vector is dropped and only the error is returned.
    std::vector<TouchFingerItem> items;
    items.reserve(kCanTouchFingers.size());
    for (const CanTouchFinger& finger : kCanTouchFingers) {
        std::array<std::vector<uint8_t>, 3> data;
        // Data kind k goes into slot k, so the parser receives the three kinds in the order
        // kTouchDataKinds lists them.
        for (size_t k = 0; k < kTouchDataKinds.size(); ++k) {
            VELMO_TRY(data[k], read_can_touch_frames(slave_id, finger.channel,
                                                     static_cast<uint8_t>(kTouchDataKinds[k])));
        }
        VELMO_TRY(TouchFingerItem item,
                  parse_can_touch_channels(finger.channel, data[0], data[1], data[2]));
        items.push_back(item);
    }
    return items;
}

// The type is read again even though the public entry already checked it, because the choice
// between frames and registers depends on its value.
Result<std::vector<TouchFingerItem>> status_over_can(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(uint8_t hardware_type, touch_hardware_type(ctx, slave_id));
    if (hardware_type != kCanTouchHardware) return status_over_registers(ctx, slave_id);
    return status_over_can_frames(slave_id);
}

// EtherCAT takes the process-data image, CAN 2.0 takes status_over_can, and any other context
// falls through to the register read.
constexpr hand::WireHandlers<Result<std::vector<TouchFingerItem>>> kStatusWires{
    .ethercat = touch_status_over_ethercat,
    .can = status_over_can,
    .fallthrough = status_over_registers};

// index is already below kTouchFingers here, because get_single_touch_sensor_status rejects larger
// values before dispatch.
Result<TouchFingerItem> single_over_registers(DeviceContext& ctx, uint8_t slave_id, uint8_t index) {
    VELMO_TRY(uint8_t hardware_type, touch_hardware_type(ctx, slave_id));
    if (is_first_generation_touch(hardware_type)) {
        const FirstGenFingerLayout& f = kFirstGenFingers[index];
        // A first-generation finger has its own start and length, so only that finger's registers
        // are read, and f.start is passed to the decoder as the block base.
        VELMO_TRY(Registers values, ctx.read_input_registers_no_retry(slave_id, f.start, f.count));
        if (values.size() < f.count)
            return Error::format("get_single_touch_sensor_status: invalid values length, {}",
                                 values.size());
        return decode_first_gen_finger(values, f.start, index);
    }
    // Second-generation fingers sit in equal blocks one after another: index 2 starts two blocks
    // of kSingleFingerRegisters past kSingleFingerAddress.
    const auto address =
        static_cast<uint16_t>(kSingleFingerAddress + kSingleFingerRegisters * index);
    VELMO_TRY(Registers values,
              ctx.read_input_registers_no_retry(slave_id, address, kSingleFingerRegisters));
    LOG_DEBUG(kTouchTarget, "get_single_touch_sensor_status: values: {}",
              fmtx::dec_list<uint16_t>(values));
    return decode_single_finger_block(values);
}

constexpr hand::WireHandlers<Result<TouchFingerItem>, uint8_t> kSingleWires{
    .fallthrough = single_over_registers};

// The raw layout is chosen from capacitive_hardware_type, not touch_hardware_type.
Result<TouchRawData> raw_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(uint8_t hardware_type, capacitive_hardware_type(ctx, slave_id));
    const bool first = is_first_generation_touch(hardware_type);
    const uint16_t count = raw_registers(first);
    VELMO_TRY(Registers values,
              ctx.read_input_registers_no_retry(slave_id, kRawDataAddress, count));
    // A short read is only logged here; decode_raw_data then refuses it with its own error.
    if (values.size() < count)
        LOG_WARN(kTouchTarget, "velmo_get_touch_sensor_raw_data: invalid values length, {}",
                 values.size());
    return decode_raw_data(values, first);
}

constexpr hand::WireHandlers<Result<TouchRawData>> kRawWires{.fallthrough = raw_over_registers};

}  // namespace

Result<std::vector<TouchFingerItem>> get_touch_sensor_status(DeviceContext& ctx, uint8_t slave_id) {
    // Fails before any dispatch when the slave has no touch hardware type, so no wire handler runs
    // on a hand without touch.
    VELMO_CHECK(touch_hardware_type(ctx, slave_id));
    return hand::run_on_wire(kStatusWires, ctx, slave_id);
}

Result<TouchFingerItem> get_single_touch_sensor_status(DeviceContext& ctx, uint8_t slave_id,
                                                       uint8_t index) {
    VELMO_CHECK(touch_hardware_type(ctx, slave_id));
    // Checked after the hardware check and before any register is read.
    if (index >= kTouchFingers) return Error("get_single_touch_sensor_status: invalid index");
    return hand::run_on_wire(kSingleWires, ctx, slave_id, index);
}

Result<TouchRawData> velmo_get_touch_sensor_raw_data(DeviceContext& ctx, uint8_t slave_id) {
    // The raw read is gated on the capacitive check rather than the general touch check used by
    // the status reads.
    VELMO_CHECK(capacitive_hardware_type(ctx, slave_id));
    return hand::run_on_wire(kRawWires, ctx, slave_id);
}

}  // namespace velmo::touch
