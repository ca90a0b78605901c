/*
 * Walks the buffer from the front with one index and sorts each unit by its leading bytes: an 'I;'
 * prefix starts a config frame, and otherwise the parser seeks the header byte and tells
 * heartbeats from data frames by the byte after it. Decoded config and data frames go to the
 * sink's callbacks as they are found. The consumed prefix is erased in one step once the loop
 * stops at an empty rest or an incomplete unit.
 */
#include "transport/can/adapters/zqwl/zqwl_stream_parser.h"

#include <algorithm>
#include <span>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {

namespace {

constexpr size_t kShownBytes = 32;

// Limits a logged dump to the first kShownBytes bytes; a shorter span comes back whole.
std::span<const uint8_t> first_bytes(std::span<const uint8_t> s) {
    return s.first(std::min(s.size(), kShownBytes));
}

}  // namespace

void parse_zqwl_stream(std::vector<uint8_t>& buffer, const ZqwlParseSink& sink) {
    // Units are consumed by moving `pos`; the buffer is shortened once at the end.
    size_t pos = 0;
    for (;;) {
        // Rebuilt on every pass because pos has moved past the unit just consumed.
        std::span<const uint8_t> rest(buffer.data() + pos, buffer.size() - pos);
        const size_t len = rest.size();
        if (len == 0) break;
        LOG_TRACE(kZqwlTarget, "🔍 Parsing buffer, size: {}, first 32 bytes: {}", len,
                  fmtx::hex_list(first_bytes(rest)));

        // Tested only at the current position and before the header search, so a config frame is
        // recognised only where the previous unit ended.
        if (len >= 2 && rest[0] == 'I' && rest[1] == ';') {
            if (len < kZqwlConfigSize) {
                LOG_TRACE(kZqwlTarget, "Incomplete config frame, need {} bytes, have {}",
                          kZqwlConfigSize, len);
                break;
            }
            // A wrong footer means this 'I;' was not a frame start; dropping one byte lets the
            // next pass search for a header in what follows.
            if (rest[20] != 'E' || rest[21] != '.') {
                LOG_WARN(kZqwlTarget, "Invalid config frame footer, skipping first byte");
                pos += 1;
                continue;
            }
            auto unit = rest.first<kZqwlConfigSize>();
            // Consumed before decoding, so a config frame that fails to decode is dropped, not
            // retried.
            pos += kZqwlConfigSize;
            LOG_DEBUG(kZqwlTarget, "Parsing config frame ({} bytes): {}", kZqwlConfigSize,
                      fmtx::hex_list(unit));
            auto decoded = decode_zqwl_config(unit);
            if (auto* err = std::get_if<ZqwlError>(&decoded)) {
                LOG_WARN(kZqwlTarget, "Failed to decode config frame: {}", err->debug());
                continue;
            }
            auto& config = std::get<ZqwlConfigFrame>(decoded);
            LOG_INFO(kZqwlTarget, "✅ Received config frame - func_code: 0x{:02X}, is_write: {}",
                     config.func_code, config.is_write);
            if (sink.on_config) sink.on_config(std::move(config));
            continue;
        }

        auto header = std::find(rest.begin(), rest.end(), kZqwlHeader);
        if (header == rest.end()) {
            LOG_WARN(kZqwlTarget, "No frame header (0x5A) found, dropping {} bytes: {}", len,
                     fmtx::hex_list(first_bytes(rest)));
            // Marks every byte consumed, so the final erase empties the buffer.
            pos = buffer.size();
            break;
        }
        if (const size_t skip = static_cast<size_t>(header - rest.begin()); skip > 0) {
            LOG_DEBUG(kZqwlTarget, "Skipping {} bytes before frame header: {}", skip,
                      fmtx::hex_list(rest.first(skip)));
            pos += skip;
            rest = rest.subspan(skip);
        }
        const size_t have = rest.size();
        // A header that is the last byte stays buffered until its type byte arrives.
        if (have < 2) {
            LOG_TRACE(kZqwlTarget, "Buffer too short for header check");
            break;
        }
        // The quad-channel heartbeat type is tested before the single one; both are skipped whole
        // and never reach the sink.
        if (rest[1] == kZqwlQuadHeartbeat) {
            if (have < kZqwlQuadHeartbeatSize) {
                LOG_TRACE(kZqwlTarget, "Incomplete heartbeat packet (quad)");
                break;
            }
            LOG_DEBUG(kZqwlTarget, "Skipping heartbeat packet (quad channel)");
            pos += kZqwlQuadHeartbeatSize;
            continue;
        }
        if (rest[1] == kZqwlHeartbeat) {
            if (have < kZqwlHeartbeatSize) {
                LOG_TRACE(kZqwlTarget, "Incomplete heartbeat packet");
                break;
            }
            pos += kZqwlHeartbeatSize;
            continue;
        }
        // The low seven bits of the type byte give the payload length: for 0x88, n is 8 and
        // frame_len is 8 plus kZqwlFrameOverhead.
        const size_t n = rest[1] & 0x7F;
        const size_t frame_len = n + kZqwlFrameOverhead;
        LOG_TRACE(kZqwlTarget, "CAN frame: byte1=0x{:02X}, dlc={}, frame_len={}", rest[1], n,
                  frame_len);
        if (have < frame_len) {
            LOG_TRACE(kZqwlTarget, "Incomplete CAN frame, need {} bytes, have {}", frame_len, have);
            break;
        }
        if (rest[frame_len - 1] != kZqwlFooter) {
            LOG_WARN(kZqwlTarget,
                     "Invalid frame footer at position {}: 0x{:02X}, expected 0x{:02X}",
                     frame_len - 1, rest[frame_len - 1], kZqwlFooter);
            // Skips only the header byte, so a header value inside stray bytes cannot stall the
            // parser; the next pass searches again from the byte after it.
            pos += 1;
            continue;
        }
        auto unit = rest.first(frame_len);
        pos += frame_len;
        LOG_TRACE(kZqwlTarget, "Parsing CAN frame ({} bytes): {}", frame_len, fmtx::hex_list(unit));
        auto decoded = decode_zqwl_frame(unit);  // cannot fail after the checks above
        // A decode result that is not a frame is dropped silently; its bytes are already consumed.
        if (auto* frame = std::get_if<ZqwlCanFrame>(&decoded)) {
            LOG_DEBUG(kZqwlTarget, "✅ Received CAN frame - ID: 0x{:X}, DLC: {}, Data: {}",
                      frame->can_id, frame->data.size(), fmtx::hex_list(frame->data));
            if (sink.on_frame) sink.on_frame(std::move(*frame));
        }
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(pos));
}

}  // namespace velmo
