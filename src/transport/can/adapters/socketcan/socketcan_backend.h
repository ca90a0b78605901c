// SocketCAN as the process's CAN back end: opens the process-wide SocketCAN
// device on an interface in CAN 2.0 or CAN FD mode and registers its send and
// receive handlers under the owner tag "socketcan"; closes it again
// (`socketcan_close`, transport/can_adapters.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "transport/can/can_registry.h"

namespace velmo {

// $VELMO_SOCKETCAN_IFACE when set and valid UTF-8 (unchanged, even empty), else "can0".
std::string socketcan_interface_name();

// Opens the interface (the caller's name, else `socketcan_interface_name()`),
// replaces the stored device (the new socket is open before the old one
// closes) and registers the handlers of the mode. Gives the name opened. A
// failed open leaves the stored device as it was; an invalid name fails before
// the route is touched.
Result<std::string> socketcan_init_can(std::optional<std::string> iface);
Result<std::string> socketcan_init_canfd(std::optional<std::string> iface);

// The four handlers, as the registry calls them.
Status socketcan_can_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data);
Status socketcan_canfd_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data);
Result<CanFrame> socketcan_can_receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag);
Result<CanFrame> socketcan_canfd_receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag);

}  // namespace velmo
