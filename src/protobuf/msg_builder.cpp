/*
 * Frames outgoing messages for the motor board. Each helper fills in a record, logs its JSON form
 * when debug logging is on and encodes it. The shared Velmo builder then wraps the payload with
 * the prefix, module bytes, length, zero padding and CRC. That builder is created once, on first
 * use, and never freed.
 */
#include "protobuf/msg_builder.h"

#include <string_view>

#include "protobuf/encode.h"
#include "protobuf/json_form.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::proto {

namespace {

// The constructor logs under the first target and outgoing messages log under the second.
constexpr std::string_view kBuilderTarget = "qz_velmo_sdk::proto::msg_builder";
constexpr std::string_view kVelmoBuilderTarget =
    "qz_velmo_sdk::proto::velmo::msg_builder::velmo_msg_builder";

constexpr std::array<uint8_t, 4> kOtherLinesMagic = {'Q', 'Z', 'M', 'V'};

// The JSON form is rendered only when the line is written; a message that has none shows the
// rendering error in its place and is sent all the same.
template <typename T>
void log_outgoing(std::string_view what, const T& message) {
    // This check comes first so that no JSON is rendered when the line would be dropped anyway.
    if (!log::enabled(log::Level::Debug)) return;
    auto json = to_json(message);
    LOG_DEBUG(kVelmoBuilderTarget, "{}: {}", what, json ? *json : json.error().message());
}

template <typename T>
std::vector<uint8_t> encode_to_motor(std::string_view what, const T& message, uint8_t slave_id,
                                     ModuleId source) {
    log_outgoing(what, message);
    const std::vector<uint8_t> payload = encode(message);
    // The source is a fixed module number. The destination comes from destination_for_slave, which
    // maps low slave ids to the motor module and higher ones to their own id.
    return velmo_builder().build_frame(payload, static_cast<uint8_t>(source),
                                       destination_for_slave(slave_id));
}

}  // namespace

MsgBuilder::MsgBuilder(BuilderType type) : builder_type_(type) {
    if (type == BuilderType::Velmo) {
        header_prefix_.assign(kFrameMagic.begin(), kFrameMagic.end());
    } else {
        // Other product lines: their magic, a header version and the selector. This library
        // never frames for them.
        header_prefix_.assign(kOtherLinesMagic.begin(), kOtherLinesMagic.end());
        // The header version is 1 when the type number is below 10 and 2 otherwise, so type 12
        // yields the prefix Q Z M V 2 12.
        header_version_ = static_cast<uint8_t>(type) < 10 ? 1 : 2;
        header_prefix_.push_back(header_version_);
        header_prefix_.push_back(static_cast<uint8_t>(type));
    }
    LOG_DEBUG(kBuilderTarget,
              "BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
              builder_type_name(type), static_cast<unsigned>(type), header_version_,
              fmtx::hex_list_lower(header_prefix_));
}

// Layout: prefix, destination, source, payload length high byte then low byte, payload, zero
// padding, CRC. A 300-byte payload gives the length bytes 0x01 0x2C.
std::vector<uint8_t> MsgBuilder::build_frame(std::span<const uint8_t> payload, uint8_t source,
                                             uint8_t destination) const {
    const size_t n = payload.size();
    std::vector<uint8_t> frame;
    frame.reserve(header_prefix_.size() + 4 + n + frame_padding(n) + kFrameCrcLength);
    frame.insert(frame.end(), header_prefix_.begin(), header_prefix_.end());
    frame.push_back(destination);
    frame.push_back(source);
    frame.push_back(static_cast<uint8_t>(n >> 8));
    frame.push_back(static_cast<uint8_t>(n));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.resize(frame.size() + frame_padding(n), 0);
    // The CRC is computed over the prefix through the padding and appended most significant byte
    // first, the order both frame readers decode.
    const uint32_t crc = frame_crc32(frame);
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<uint8_t>(crc >> shift));
    return frame;
}

const MsgBuilder& velmo_builder() {
    // Never destroyed: an upgrade's task may still frame a message while the process exits.
    static const MsgBuilder* builder = new MsgBuilder(BuilderType::Velmo);
    return *builder;
}

std::vector<uint8_t> encode_app_to_mtr(const UAppToMtr& message, uint8_t slave_id) {
    return encode_to_motor("encode_app_to_mtr", message, slave_id, ModuleId::App);
}

std::vector<uint8_t> encode_mcu_to_mtr(const UMainToMtr& message, uint8_t slave_id) {
    return encode_to_motor("encode_mcu_to_mtr", message, slave_id, ModuleId::Mcu);
}

std::vector<uint8_t> build_enter_ota_frame(uint8_t slave_id) {
    UAppToMtr message;
    // emplace makes the optional nested request present, and num turns the enumeration value into
    // the number the int32 field stores.
    message.ota_operation_request.emplace().cmd_code = num(OtaCmd::OTACMD_ENTER_OTA);
    return encode_app_to_mtr(message, slave_id);
}

std::vector<uint8_t> build_force_level_frame(uint8_t slave_id, int32_t force_level) {
    UAppToMtr message;
    // Each emplace in the chain makes one level present, so the level travels inside factory_req
    // and set_force_control_paras.
    message.factory_req.emplace().set_force_control_paras.emplace().force_level = force_level;
    return encode_app_to_mtr(message, slave_id);
}

std::vector<uint8_t> build_finger_positions_frame(uint8_t slave_id,
                                                  const std::array<uint8_t, 6>& positions) {
    UMainToMtr message;
    MtrCmd& cmd = message.mtr_cmd.emplace();
    cmd.ctrl_mode = num(CtrlMode::POSITION);
    // The six positions are copied in array order into the repeated field of a freshly made
    // expect_status.
    cmd.expect_status.emplace().positions.assign(positions.begin(), positions.end());
    return encode_mcu_to_mtr(message, slave_id);
}

}  // namespace velmo::proto
