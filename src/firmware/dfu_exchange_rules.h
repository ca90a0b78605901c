// Which response of the bootloader leads to which session state, progress and
// next command: one rule for the serial link and both CAN links. The device
// drives the offsets; the library keeps no transfer position of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/enums.h"
#include "firmware/dfu_protocol.h"

namespace velmo::dfu {

struct DfuStep {
    enum class End { None, Finish, Exit };
    std::optional<DfuState> enter;  // Starting, Started or Transfer
    std::vector<uint8_t> command;   // the next command, framed for the link; empty: none
    std::optional<float> progress;  // after the command: (offset + length) / size
    End end = End::None;            // Finish: finish_transfer(status); Exit: Aborted
    uint8_t status = 0;
};

// Applies the rule for one response (and writes the rule's log lines, which
// differ a little between the serial link and CAN). `link` is the ProtocolType
// byte of the upgrade; commands carry `slave_id`, except the transfer-done
// command, which carries the device id of the response that led to it.
DfuStep dfu_exchange_rule(const DfuResponse& response, std::span<const uint8_t> image,
                          uint8_t slave_id, uint8_t link);

}  // namespace velmo::dfu
