// The USB CAN FD adapter as the process's CAN back end: opens one channel of
// the process-wide adapter (MORVANE_DEVICE) in CAN 2.0 or CAN FD mode and
// registers its send and receive handlers, bound to that channel, under the
// owner tag "morvane"; lists the attached adapters; reports the channel count.
// `morvane_close` is declared in transport/can_adapters.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "transport/can_registry.h"

namespace velmo {

// An arbitration rate other than 1M, 500k and 250k, and in CAN FD mode a data
// rate other than 1M, 2M and 5M, is refused before anything changes ("Unsupported
// arbitration baudrate: {}" / "Unsupported data baudrate: {}"). The channel is
// not checked against the channel count: the adapter refuses a channel it lacks.
Status morvane_open(uint8_t channel, bool canfd, uint32_t arbitration_rate, uint32_t data_rate);

struct MorvaneDeviceInfo {
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial_number;
    uint8_t bus_number = 0;
    uint8_t device_address = 0;
};

// Every attached adapter; one that cannot be opened is listed without strings.
Result<std::vector<MorvaneDeviceInfo>> morvane_list_devices();
// Opens the adapter when it is not open (and leaves it open).
Result<uint8_t> morvane_channel_count();

// The pause after a channel start, with the device lock held, before the
// queues are emptied (100 ms). Tests shorten it.
void set_morvane_start_settle(std::chrono::milliseconds pause);

// The handlers, as `morvane_open` registers them (bound to a channel).
Status morvane_can_send(uint8_t channel, uint8_t slave_id, uint32_t can_id,
                        std::vector<uint8_t> data);
Status morvane_canfd_send(uint8_t channel, uint8_t slave_id, uint32_t can_id,
                          std::vector<uint8_t> data);
Result<CanFrame> morvane_can_receive(uint8_t channel, uint32_t expected_can_id, uint8_t flag);
CanFrame morvane_canfd_receive(uint8_t channel, uint8_t slave_id, uint32_t expected_can_id);

}  // namespace velmo
