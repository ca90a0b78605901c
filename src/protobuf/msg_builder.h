// Every message the library sends to a first-generation hand leaves through here: encoded,
// wrapped into one frame and handed back as bytes for the serial link.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "protobuf/frame.h"
#include "protobuf/messages.h"

namespace velmo::proto {

// The frame assembler of one product line. Only the header prefix takes part in framing; the
// type and header version serve the construction log line.
class MsgBuilder {
  public:
    explicit MsgBuilder(BuilderType type);

    std::vector<uint8_t> build_frame(std::span<const uint8_t> payload, uint8_t source,
                                     uint8_t destination) const;

    const std::vector<uint8_t>& header_prefix() const { return header_prefix_; }
    BuilderType builder_type() const { return builder_type_; }
    uint8_t header_version() const { return header_version_; }

  private:
    std::vector<uint8_t> header_prefix_;
    BuilderType builder_type_;
    uint8_t header_version_ = 0;
};

// The process-wide builder of this product (Velmo), made on first use.
const MsgBuilder& velmo_builder();

// Motor boards below slave id 10 are reached as module 2; from 10 on by their own id (254 and
// 255 included: no hand answers those, and the request times out).
constexpr uint8_t destination_for_slave(uint8_t slave_id) {
    return slave_id < kFirstSlaveModule ? static_cast<uint8_t>(ModuleId::Mtr) : slave_id;
}

// From the library (module 3) to the motor board.
std::vector<uint8_t> encode_app_to_mtr(const UAppToMtr& message, uint8_t slave_id);
// From the main board's place (module 1) to the motor board.
std::vector<uint8_t> encode_mcu_to_mtr(const UMainToMtr& message, uint8_t slave_id);

// Ready-made frames: enter the update mode; set the force level (the level is passed on as
// given); move the six fingers to the given positions.
std::vector<uint8_t> build_enter_ota_frame(uint8_t slave_id);
std::vector<uint8_t> build_force_level_frame(uint8_t slave_id, int32_t force_level);
std::vector<uint8_t> build_finger_positions_frame(uint8_t slave_id,
                                                  const std::array<uint8_t, 6>& positions);

}  // namespace velmo::proto
