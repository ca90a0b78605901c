#include "protobuf/protobuf_serial_context.h"

#include <algorithm>
#include <thread>

#include "protobuf/decode.h"
#include "protobuf/frame.h"
#include "protobuf/frame_reader.h"
#include "protobuf/msg_builder.h"
#include "transport/serial_write.h"

namespace velmo {

namespace {

// Longest wait a caller's timeout can ask for; larger numbers mean "very long", not overflow.
constexpr uint64_t kMaxTimeoutMs = 24ull * 3600 * 1000;
// One read's room; a reply is gathered over as many reads as its frame needs.
constexpr size_t kReadChunk = 1024;
// The most a reply read gathers: noise and skipped frame starts before the reply, then one
// longest frame.
constexpr size_t kMaxReplyBytes = kReadChunk + 2 * proto::kMaxHandFrameLength;
constexpr double kBitsPerCharacter = 10;  // start bit, eight data bits, stop bit

Error closed_link() {
    return Error("serial port is closed");
}

// Where the reply frame starts: the first magic whose header states a length a hand sends
// (a longer one is damage and skipped); the first magic when the bytes hold only such damage.
std::optional<size_t> reply_start(std::span<const uint8_t> bytes) {
    auto first = proto::find_magic(bytes);
    for (auto at = first; at; at = proto::find_magic(bytes, 4, *at + 1)) {
        std::span<const uint8_t> rest = bytes.subspan(*at);
        if (rest.size() < proto::kFramePrefixLength ||
            proto::hand_frame_length_ok(proto::stated_payload_length(rest)))
            return at;
    }
    return first;
}

// Whether the bytes gathered so far settle the reply: a whole first frame, or no magic at all
// (nor the start of one at the end), which is handed back raw.
bool reply_settled(std::span<const uint8_t> bytes) {
    auto at = reply_start(bytes);
    if (!at) return proto::magic_prefix_at_end(bytes) == 0;
    std::span<const uint8_t> rest = bytes.subspan(*at);
    if (rest.size() < proto::kFramePrefixLength) return false;
    const size_t n = proto::stated_payload_length(rest);
    return proto::hand_frame_length_ok(n) && rest.size() >= proto::frame_length(n);
}

std::chrono::microseconds turnaround_gap(uint32_t baud_rate) {
    if (baud_rate == 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(
        static_cast<int64_t>(kTurnaroundCharacters * kBitsPerCharacter * 1e6 / baud_rate) + 1);
}

}  // namespace

ProtobufSerialContext::ProtobufSerialContext(std::unique_ptr<SerialPort> port,
                                             std::string port_name,
                                             std::chrono::milliseconds reply_pause,
                                             std::chrono::milliseconds late_reply_quiet)
    : port_name_(std::move(port_name)),
      stream_(std::make_shared<SharedSerialPort>(std::move(port))),
      reply_pause_(reply_pause),
      late_reply_quiet_(late_reply_quiet) {}

Status ProtobufSerialContext::write_locked(std::span<const uint8_t> frame, bool discard_first) {
    SerialPort* port = stream_->port.get();
    if (port == nullptr || !port->is_open()) return closed_link();
    // The hand may still hold the line just after its reply.
    const auto free_at = line_free_at_ + turnaround_gap(port->baud_rate());
    if (Clock::now() < free_at) std::this_thread::sleep_until(free_at);
    if (discard_first) VELMO_CHECK(port->discard_input());
    return write_whole(*port, frame, kProtobufWriteProgress);
}

void ProtobufSerialContext::settle_late_reply_locked(SerialPort& port) {
    if (!unanswered_) return;
    unanswered_ = false;
    const auto limit = Clock::now() + 2 * late_reply_quiet_;
    auto quiet_until = unanswered_at_ + late_reply_quiet_;
    uint8_t scratch[256];
    for (;;) {
        auto n = port.read_some(scratch, std::min(quiet_until, limit));
        if (!n || *n == 0) return;  // quiet (a port fault shows in the write that follows)
        const auto now = Clock::now();
        if (now >= limit) return;
        quiet_until = now + late_reply_quiet_;
    }
}

Result<std::vector<uint8_t>> ProtobufSerialContext::read_reply_locked(SerialPort& port,
                                                                      Clock::time_point deadline,
                                                                      bool& framed) {
    framed = false;
    std::vector<uint8_t> got;
    while (got.size() < kMaxReplyBytes) {
        const size_t room = std::min(kReadChunk, kMaxReplyBytes - got.size());
        const size_t old = got.size();
        got.resize(old + room);
        auto n = port.read_some(std::span(got).subspan(old), deadline);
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
    // The reply's payload, the raw bytes when they hold no magic, or the frame reader's failure.
    auto at = reply_start(got);
    if (!at) return got;
    std::span<const uint8_t> all = got;
    std::span<const uint8_t> rest = all.subspan(*at);
    if (rest.size() >= proto::kFramePrefixLength &&
        !proto::hand_frame_length_ok(proto::stated_payload_length(rest)))
        return Error(proto::oversized_frame_text(proto::stated_payload_length(rest)));
    // From the reply's start when damage was skipped before it; otherwise the whole read, so the
    // reader's texts count what came.
    const bool skipped = *at > *proto::find_magic(all);
    auto frame = proto::parse_protobuf_frame(skipped ? rest : all);
    if (!frame) return frame.error();
    framed = true;
    return std::move(frame->payload);
}

Result<std::vector<uint8_t>> ProtobufSerialContext::request(std::span<const uint8_t> frame,
                                                            uint64_t timeout_ms) {
    std::lock_guard lk(stream_->mu);
    SerialPort* port = stream_->port.get();
    if (port == nullptr || !port->is_open()) return closed_link();
    settle_late_reply_locked(*port);
    VELMO_CHECK(write_locked(frame, true));
    // No pause before reading: the reply is the first whole frame after the write, whenever the
    // read starts; the hand's time to answer still counts from the reply pause.
    const auto deadline = Clock::now() + reply_pause_ +
                          std::chrono::milliseconds(std::min(timeout_ms, kMaxTimeoutMs));
    bool framed = false;
    auto reply = read_reply_locked(*port, deadline, framed);
    const auto now = Clock::now();
    if (framed) {
        line_free_at_ = now;
    } else {
        // No reply frame: the answer may still be on its way.
        unanswered_ = true;
        unanswered_at_ = now;
    }
    return reply;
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
