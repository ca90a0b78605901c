// The ZQWL adapter as the process's CAN back end: opens the process-wide
// adapter connection in CAN 2.0 or CAN FD mode and registers its handlers under
// the owner tag "zqwl"; closes it (`zqwl_close`, transport/can_adapters.h);
// lists the adapters attached to the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "transport/can/can_registry.h"
#include "transport/serial/serial_port_list.h"

namespace velmo {

inline constexpr uint16_t kZqwlVendorId = 0x3562;
inline constexpr uint16_t kZqwlFirstProduct = 0x0100;
inline constexpr uint16_t kZqwlLastProduct = 0x0105;

struct ZqwlDeviceInfo {
    std::string port_name;
    std::optional<std::string> serial_number;
    uint16_t vendor_id = kZqwlVendorId;
    uint16_t product_id = 0;
};

struct ZqwlModel {
    bool canfd = false;
    uint8_t channels = 0;
};
// The model a product id names (0x0100..0x0105); nothing for other ids.
std::optional<ZqwlModel> zqwl_model(uint16_t product_id);

// The adapter's codes for a bit rate (arbitration: high nibble, data: low nibble).
std::optional<uint8_t> zqwl_arbitration_code(uint32_t bits_per_second);
std::optional<uint8_t> zqwl_data_code(uint32_t bits_per_second);

// Opens (or re-uses) the adapter on `port` and makes it the CAN back end. Both
// rates are checked before anything changes. A fresh open configures and starts
// channel 0 and lets the adapter settle; a failure of that closes the port
// again. Re-using the open port reconfigures it only when the rate codes differ
// from those it was started with. Errors read as the adapter's errors do
// ("IO error: Unsupported arbitration baudrate: 300000").
Status zqwl_open(const std::string& port, uint32_t arbitration_rate, uint32_t data_rate,
                 bool canfd);

// The adapters among the machine's serial ports: USB ports of vendor 0x3562,
// products 0x0100..0x0105, in the enumeration's order.
Result<std::vector<ZqwlDeviceInfo>> zqwl_list_devices(const PortEnumeration& enumerate);
Result<std::vector<ZqwlDeviceInfo>> zqwl_list_devices();

// The four handlers, as the registry calls them.
Status zqwl_can_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data);
Status zqwl_canfd_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data);
Result<CanFrame> zqwl_can_receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag);
Result<CanFrame> zqwl_canfd_receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag);

}  // namespace velmo
