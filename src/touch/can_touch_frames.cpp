/*
 * Asks a CAN 2.0 hand for one finger channel's data of one kind and joins the reply frames into
 * their data bytes. A finger's force, proximity and status bytes then become a TouchFingerItem.
 * read_can_touch_frames sends the request through can20_exchange and passes the received bytes to
 * reassemble_can_touch_frames. parse_can_touch_channels works on data that has already been
 * joined, and takes field sizes and counts from can_channel_layout. Multi-byte values are
 * little-endian and are read only after a length check against the layout.
 */
#include "touch/can_touch_frames.h"

#include "device/enums.h"
#include "hand/can_protocol.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "touch/touch_layouts.h"
#include "touch/touch_rules.h"
#include "transport/can20_exchange.h"

namespace velmo::touch {

namespace {

// A touch reply is a run of frames: the back end gathers all of them.
constexpr uint8_t kReceiveRun = 0;

// Low byte first; bytes 0x34, 0x12 give 0x1234. The caller must ensure `at + 1` is inside `b`.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

// Uses the channel's number when channel_name gives no name, so log and error texts always show
// something.
std::string channel_text(uint8_t channel) {
    std::string_view name = channel_name(channel);
    return name.empty() ? std::to_string(channel) : std::string(name);
}

// Each sensor takes 6 bytes: normal at 6s, tangential at 6s + 2, and dir at 6s + 4. Sensor 2
// therefore reads bytes 12 to 17. `sensors` must not be above 3, the number of field slots.
void fill_force(TouchFingerItem& item, std::span<const uint8_t> force, uint8_t sensors) {
    uint16_t* normal[] = {&item.normal1, &item.normal2, &item.normal3};
    uint16_t* tangential[] = {&item.tangential1, &item.tangential2, &item.tangential3};
    uint16_t* dir[] = {&item.dir1, &item.dir2, &item.dir3};
    for (size_t s = 0; s < sensors; ++s) {
        *normal[s] = le16(force, 6 * s);
        *tangential[s] = le16(force, 6 * s + 2);
        *dir[s] = le16(force, 6 * s + 4);
    }
}

// Each proximity value takes 4 bytes at offset 4v. Value 1 reads bytes 4 to 7.
void fill_proximity(TouchFingerItem& item, std::span<const uint8_t> proximity, uint8_t values) {
    uint32_t* out[] = {&item.self_proximity1, &item.self_proximity2, &item.self_proximity3};
    for (size_t v = 0; v < values; ++v) *out[v] = le32(proximity, 4 * v);
}

}  // namespace

Result<std::vector<uint8_t>> read_can_touch_frames(uint8_t slave_id, uint8_t channel,
                                                   uint8_t kind) {
    VELMO_TRY(uint32_t can_id,
              hand::can_identifier(slave_id, CanCommand::TouchSensorRead, channel));
    std::vector<uint8_t> payload(hand::kCanFramePayload, 0);
    payload[0] = kind;
    VELMO_TRY(CanFrame reply,
              can20_exchange({slave_id, can_id, std::move(payload), can_id, kReceiveRun}));
    LOG_DEBUG(kTouchTarget, "Received touch data: can_id=0x{:X}, data_len={}", reply.can_id,
              reply.data.size());
    return reassemble_can_touch_frames(reply.data);
}

Result<std::vector<uint8_t>> reassemble_can_touch_frames(std::span<const uint8_t> received) {
    // The length test comes first. An empty input passes it (0 % 8 == 0) and is caught by the next
    // test.
    if (received.size() % kTouchFrameBytes != 0)
        return Error::format("Invalid frame data length: {}, must be multiple of 8",
                             received.size());
    if (received.empty()) return Error("No frames received");

    std::vector<uint8_t> out;
    // These hold the state of the run being joined: its total, its first seq and the frame index
    // where it began.
    uint8_t expected_total = 0;
    uint8_t start_seq = 0;
    size_t start_position = 0;
    const size_t frames = received.size() / kTouchFrameBytes;
    for (size_t i = 0; i < frames; ++i) {
        std::span<const uint8_t> frame = received.subspan(i * kTouchFrameBytes, kTouchFrameBytes);
        // Example: byte 0 = 0x31 gives total 3, seq 1.
        const uint8_t total = frame[0] >> 4;
        const uint8_t seq = frame[0] & 0x0F;
        std::span<const uint8_t> data = frame.subspan(2);
        LOG_DEBUG(kTouchTarget, "Parsing touch frame {}: total={}, seq={}, type=0x{:02X}, data={}",
                  i, total, seq, frame[1], fmtx::hex_list(data));
        // Tested before the total check, so a restart frame is never skipped. Its data becomes the
        // first of the new run.
        if (seq == 1 && i != 0) {
            LOG_DEBUG(kTouchTarget, "Detected new frame sequence start at frame {}, resetting", i);
            out.clear();
            expected_total = total;
            start_seq = 1;
            start_position = i;
        } else if (i != 0 && total != expected_total) {
            LOG_DEBUG(kTouchTarget,
                      "Frame total mismatch at frame {}: expected {}, got {}, skipping", i,
                      expected_total, total);
            continue;
        } else if (i == 0) {
            expected_total = total;
            start_seq = seq;
            start_position = 0;
        } else {
            // Example: start_seq 1 and start_position 0 at i = 2 expect seq 3. A restart at i = 4
            // expects seq 2 at i = 5.
            const auto expected_seq = static_cast<uint8_t>((i - start_position + start_seq) % 256);
            if (seq != expected_seq) {
                LOG_DEBUG(kTouchTarget, "Frame sequence mismatch at frame {}: expected {}, got {}",
                          i, expected_seq, seq);
                return Error::format("Frame sequence mismatch: expected {}, got {}", expected_seq,
                                     seq);
            }
        }
        out.insert(out.end(), data.begin(), data.end());
    }
    // Every joined frame adds exactly 6 bytes, so this counts the frames joined since the last
    // restart. A total of 3 needs 18 bytes.
    const size_t joined = out.size() / kTouchFrameData;
    if (joined != expected_total)
        return Error::format("Incomplete frames: expected {}, got {}", expected_total, joined);
    return out;
}

Result<TouchFingerItem> parse_can_touch_channels(uint8_t channel, std::span<const uint8_t> force,
                                                 std::span<const uint8_t> proximity,
                                                 std::span<const uint8_t> status) {
    LOG_DEBUG(kTouchTarget,
              "Channel {} raw data - force({} bytes): {}, proximity({} bytes): {}, status({} "
              "bytes): {}",
              channel_text(channel), force.size(), fmtx::hex_list(force), proximity.size(),
              fmtx::hex_list(proximity), status.size(), fmtx::hex_list(status));
    // Gives the channel's sensor count, proximity value count and the least force and proximity
    // byte lengths. It gives nothing for a channel without sensors.
    const std::optional<CanChannelLayout> layout = can_channel_layout(channel);
    if (!layout) return Error::format("Invalid channel: {}", channel_text(channel));

    TouchFingerItem item;
    // Status shorter than its layout length leaves `status` at its default value, as short force
    // or proximity data leave theirs.
    if (status.size() >= kCanStatusBytes) item.status = le16(status, 0);
    const bool force_ok = force.size() >= layout->force_bytes;
    const bool proximity_ok = proximity.size() >= layout->proximity_bytes;
    if (force_ok) fill_force(item, force, layout->sensors);
    if (proximity_ok) fill_proximity(item, proximity, layout->proximity_values);

    // The two-sensor fingers log what they took (the thumb also its short force
    // data); the three-sensor fingers log nothing.
    const auto ch = static_cast<TouchChannel>(channel);
    if (ch == TouchChannel::Thumb) {
        if (force_ok)
            LOG_DEBUG(kTouchTarget,
                      "Thumb parsed: normal1={}, tangential1={}, dir1={}, normal2={}, "
                      "tangential2={}, dir2={}",
                      item.normal1, item.tangential1, item.dir1, item.normal2, item.tangential2,
                      item.dir2);
        else
            LOG_DEBUG(kTouchTarget, "Thumb force_data too short: {} bytes, need 12", force.size());
    }
    if (ch == TouchChannel::Thumb || ch == TouchChannel::Pinky) {
        const char* name = ch == TouchChannel::Thumb ? "Thumb" : "Pinky";
        if (proximity_ok)
            LOG_DEBUG(kTouchTarget, "{} self_proximity1={}", name, item.self_proximity1);
        else
            LOG_DEBUG(kTouchTarget, "{} proximity_data too short: {} bytes, need 4", name,
                      proximity.size());
    }
    return item;
}

}  // namespace velmo::touch
