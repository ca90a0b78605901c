#include "protobuf/protobuf_serial_context.h"

#include <algorithm>
#include <thread>

#include "protobuf/decode.h"
#include "protobuf/frame.h"
#include "protobuf/frame_reader.h"
#include "protobuf/msg_builder.h"
#include "transport/serial/serial_write.h"

namespace velmo {

namespace {

using Clock = SerialPort::Clock;

// Longest wait a caller's timeout can ask for; larger numbers mean "very long", not overflow.
constexpr uint64_t kMaxTimeoutMs = 24ull * 3600 * 1000;
// One read's room; a reply is gathered over as many reads as its frame needs.
constexpr size_t kReadChunk = 1024;

Error closed_link() {
    return Error("serial port is closed");
}

// Whether the bytes gathered so far settle the reply: a whole first frame, or no magic at all
// (nor the start of one at the end), which is handed back raw.
bool reply_settled(std::span<const uint8_t> bytes) {
    auto at = proto::find_magic(bytes);
    if (!at) return proto::magic_prefix_at_end(bytes) == 0;
    std::span<const uint8_t> rest = bytes.subspan(*at);
    if (rest.size() < proto::kFramePrefixLength) return false;
    const size_t n = size_t{rest[6]} << 8 | rest[7];
    return rest.size() >= proto::frame_length(n);
}

// The reply's payload, the raw bytes when they hold no magic, or the frame reader's failure.
Result<std::vector<uint8_t>> reply_payload(std::vector<uint8_t> bytes) {
    auto frame = proto::parse_protobuf_frame(bytes);
    if (frame) return std::move(frame->payload);
    if (!proto::find_magic(bytes)) return bytes;
    return frame.error();
}

}  // namespace

ProtobufSerialContext::ProtobufSerialContext(std::unique_ptr<SerialPort> port,
                                             std::string port_name,
                                             std::chrono::milliseconds reply_pause)
    : port_name_(std::move(port_name)),
      stream_(std::make_shared<SharedSerialPort>(std::move(port))),
      reply_pause_(reply_pause) {}

Status ProtobufSerialContext::write_locked(std::span<const uint8_t> frame, bool discard_first) {
    SerialPort* port = stream_->port.get();
    if (port == nullptr || !port->is_open()) return closed_link();
    if (discard_first) VELMO_CHECK(port->discard_input());
    return write_whole(*port, frame, kProtobufWriteProgress);
}

Result<std::vector<uint8_t>> ProtobufSerialContext::request(std::span<const uint8_t> frame,
                                                            uint64_t timeout_ms) {
    {
        std::lock_guard lk(stream_->mu);
        VELMO_CHECK(write_locked(frame, true));
    }
    std::this_thread::sleep_for(reply_pause_);

    const auto deadline =
        Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kMaxTimeoutMs));
    std::vector<uint8_t> got;
    std::lock_guard lk(stream_->mu);
    SerialPort* port = stream_->port.get();
    if (port == nullptr || !port->is_open()) return closed_link();
    // Reads until the first frame is whole; after its magic at most one largest frame.
    while (got.size() < kReadChunk + proto::kMaxFrameLength) {
        const size_t room = std::min(kReadChunk, kReadChunk + proto::kMaxFrameLength - got.size());
        const size_t old = got.size();
        got.resize(old + room);
        auto n = port->read_some(std::span(got).subspan(old), deadline);
        if (!n) {
            got.resize(old);
            if (got.empty()) return n.error();
            break;  // the line failed after part of a reply: judge what came
        }
        got.resize(old + *n);
        if (*n == 0) {
            if (got.empty()) return Error("deadline has elapsed");
            break;
        }
        if (reply_settled(got)) break;
    }
    return reply_payload(std::move(got));
}

Status ProtobufSerialContext::send(std::span<const uint8_t> frame) {
    std::lock_guard lk(stream_->mu);
    return write_locked(frame, false);
}

Status ProtobufSerialContext::send_answered(std::span<const uint8_t> frame) {
    VELMO_CHECK(send(frame));
    std::this_thread::sleep_for(reply_pause_);
    std::lock_guard lk(stream_->mu);
    SerialPort* port = stream_->port.get();
    if (port != nullptr && port->is_open()) (void)port->discard_input();
    return {};
}

Result<SerialPortConfig> ProtobufSerialContext::get_serial_port_config(uint8_t slave_id) {
    proto::UMainToMtr message;
    message.rs485_cfg_req.emplace().req = true;
    VELMO_TRY(auto reply,
              request(proto::encode_mcu_to_mtr(message, slave_id), kSerialConfigTimeoutMs));
    auto decoded = proto::decode_UMtrToMain(reply);
    if (!decoded || !decoded->rs485_cfg_resp)
        return Error("Failed to parse serial port config response");
    return SerialPortConfig{decoded->rs485_cfg_resp->id, decoded->rs485_cfg_resp->baudrate};
}

Status ProtobufSerialContext::set_serial_port_config(uint8_t slave_id, uint32_t id,
                                                     uint32_t baudrate) {
    proto::UMainToMtr message;
    message.rs485_cfg.emplace() = proto::Rs485Config{id, baudrate};
    return send(proto::encode_mcu_to_mtr(message, slave_id));
}

}  // namespace velmo
