/*
 * Builds and runs the hand's CAN 2.0 request and reply exchanges on top of can20_exchange and
 * can20_send. Each public call first derives the frame identifier with can_identifier, which
 * rejects an out-of-range slave id or target before any frame is sent. Parameter and multi-frame
 * requests go out as a payload that padded_frame zero-fills to eight bytes, while the command read
 * and the no-reply sends pass their bytes as given. Replies are checked for non-empty data, and
 * parameter reads also check the echoed address. Multi-frame replies go through
 * join_multi_frame_chunks, which strips the chunk headers.
 */
#include "hand/can_protocol.h"

#include <chrono>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/can/can20_exchange.h"

namespace velmo::hand {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::can_comm";

// One reply frame is awaited; the multi-frame read passes 0 so the back end
// gathers the whole run.
constexpr uint8_t kReceiveOne = 1;
constexpr uint8_t kReceiveRun = 0;

// The hand needs this long to queue the frames of a multi-frame reply.
constexpr std::chrono::milliseconds kMultiFramePause{50};

// Targets occupy the low three bits of the identifier, so 7 is the largest that fits; the
// whole-hand target 6 is inside that range.
constexpr uint8_t kMaxTarget = 7;

std::string id_hex(uint32_t can_id) {
    return fmtx::hex_upper(can_id);
}
std::string bytes_dec(std::span<const uint8_t> bytes) {
    return fmtx::dec_list(bytes);
}

// A payload of [first, data...] padded with zero bytes to a whole frame.
std::vector<uint8_t> padded_frame(uint8_t first, std::span<const uint8_t> data) {
    // Index 0 holds the first byte, so at most seven data bytes fit and any beyond that are cut.
    // For example, first 5 with data {9} gives {5, 9, 0, 0, 0, 0, 0, 0}.
    std::vector<uint8_t> payload(kCanFramePayload, 0);
    payload[0] = first;
    for (size_t i = 0; i < data.size() && i + 1 < payload.size(); ++i) payload[i + 1] = data[i];
    return payload;
}

// One request frame, then the reply with the same identifier (in the adapter's
// turn, transport/can20_exchange.h).
Result<CanFrame> exchange(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> payload,
                          uint8_t receive_flag,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    // The request's can_id is also passed as the identifier the reply must carry; receive_flag and
    // pause go through unchanged.
    return can20_exchange({slave_id, can_id, std::move(payload), can_id, receive_flag, pause});
}

}  // namespace

Result<uint32_t> can_identifier(uint8_t slave_id, CanCommand command, uint8_t target) {
    if (slave_id > kCanMaxSlaveId)
        return Error::format("CAN 2.0 slave id {} is out of range (0..={})", slave_id,
                             kCanMaxSlaveId);
    if (target > kMaxTarget)
        return Error::format("CAN 2.0 target {} is out of range (0..={})", target, kMaxTarget);
    // The command is masked to four bits. For slave 2, command code 3 and target 6 this gives 256
    // | 24 | 6 = 286 (0x11E). The largest result, 15 << 7 | 15 << 3 | 7 = 2047, still fits 11
    // bits.
    return uint32_t{slave_id} << 7 | uint32_t{static_cast<uint8_t>(command) & 0x0Fu} << 3 |
           uint32_t{target};
}

CanParam can_param_from_byte(uint8_t address) {
    // Addresses 15, 23 to 31, 0 and anything above 34 become Unknown. In this file the result only
    // feeds the debug line of get_can_params.
    const bool listed = (address >= 1 && address <= 14) || (address >= 16 && address <= 22) ||
                        (address >= 32 && address <= 34);
    return listed ? static_cast<CanParam>(address) : CanParam::Unknown;
}

Result<std::vector<uint8_t>> get_can_params(uint8_t slave_id, CanParam address) {
    const auto addr = static_cast<uint8_t>(address);
    VELMO_TRY(uint32_t can_id, can_identifier(slave_id, CanCommand::ParamRead, kCanWholeHand));
    // The request is the address byte followed by seven zero bytes, and a single reply frame is
    // awaited.
    VELMO_TRY(CanFrame reply, exchange(slave_id, can_id, padded_frame(addr, {}), kReceiveOne));
    if (reply.data.empty())
        return Error::format("get_can_params: no response data, can_id: {}, address: {}",
                             id_hex(reply.can_id), address);
    LOG_DEBUG(kTarget, "get_can_params, resp_can_id: 0x{}, {}, data: {}", id_hex(reply.can_id),
              can_param_from_byte(reply.data[0]), bytes_dec(reply.data));
    // The first reply byte must echo the requested address; any other byte fails the read instead
    // of returning some other parameter's value.
    if (reply.data[0] != addr)
        return Error::format("get_can_params: address mismatch, expected: {}, got: {}", addr,
                             reply.data[0]);
    // This drops the echoed address, so a reply consisting of only that byte gives an empty
    // vector.
    return std::vector<uint8_t>(reply.data.begin() + 1, reply.data.end());
}

Status set_can_params(uint8_t slave_id, CanParam address, std::span<const uint8_t> data) {
    // This length check runs before can_identifier. An eight-byte write therefore fails with this
    // message even when the slave id is also out of range.
    if (data.size() > kCanParamMaxData) return Error("data length must be <= 7");
    std::vector<uint8_t> payload = padded_frame(static_cast<uint8_t>(address), data);
    LOG_DEBUG(kTarget, "set_can_params, slave_id: {}, address: {}, data: {}", slave_id, address,
              bytes_dec(payload));
    VELMO_TRY(uint32_t can_id, can_identifier(slave_id, CanCommand::ParamConfig, kCanWholeHand));
    VELMO_TRY(CanFrame reply, exchange(slave_id, can_id, std::move(payload), kReceiveOne));
    if (reply.data.empty())
        return Error::format("set_can_params: no response data, can_id: {}, address: {}",
                             id_hex(reply.can_id), address);
    LOG_DEBUG(kTarget, "set_can_params, resp_can_id: 0x{}, data: {}", id_hex(reply.can_id),
              bytes_dec(reply.data));
    return {};
}

Status set_can_param_u8(uint8_t slave_id, CanParam address, uint8_t value) {
    const uint8_t data[] = {value};
    return set_can_params(slave_id, address, data);
}

Result<std::vector<uint8_t>> send_can_cmd(uint8_t slave_id, CanCommand command, uint8_t target) {
    VELMO_TRY(uint32_t can_id, can_identifier(slave_id, command, target));
    // The registry puts the single byte 0 on the wire for an empty request.
    VELMO_TRY(CanFrame reply, exchange(slave_id, can_id, {}, kReceiveOne));
    if (reply.data.empty())
        // The comma after "data" is the full-width U+FF0C, as hosts match the text.
        return Error::format("send_can_cmd, no response data\uFF0Ccan_id: {}, cmd: {}",
                             id_hex(reply.can_id), command);
    LOG_DEBUG(kTarget, "send_can_cmd, cmd: {}, resp_can_id: 0x{}, data: {}", command,
              id_hex(reply.can_id), bytes_dec(reply.data));
    // The reply data is returned whole, with no address byte stripped, unlike get_can_params.
    return std::move(reply.data);
}

Result<std::vector<uint8_t>> get_can_multi_frames(uint8_t slave_id, MultiFrameReadType read_type) {
    VELMO_TRY(uint32_t can_id, can_identifier(slave_id, CanCommand::MultiRead, kCanWholeHand));
    // Unlike the single-frame exchanges, kReceiveRun and the pause let the back end gather several
    // frames into one buffer. That buffer must then be a whole number of 8-byte chunks.
    VELMO_TRY(CanFrame reply,
              exchange(slave_id, can_id, padded_frame(static_cast<uint8_t>(read_type), {}),
                       kReceiveRun, kMultiFramePause));
    if (reply.data.empty())
        return Error::format("get_can_multi_frames: no response data, can_id: {}, read_type: {}",
                             id_hex(reply.can_id), read_type);
    LOG_DEBUG(kTarget, "get_can_multi_frames, resp_can_id: 0x{}, data: {}", id_hex(reply.can_id),
              bytes_dec(reply.data));
    VELMO_TRY(MultiFrameChunks joined, join_multi_frame_chunks(reply.data));
    // What came is the answer: a hand whose firmware never sets the last-chunk
    // flag ends every reply like this. A lost frame ends it like this too, which
    // the warn line makes visible (rare: the bus repeats an unacknowledged frame).
    if (!joined.last_seen)
        LOG_WARN(kTarget,
                 "get_can_multi_frames: reply ended without its last-chunk flag, {} chunk(s) "
                 "joined as they came, can_id: 0x{}, read_type: {}",
                 joined.chunks, id_hex(reply.can_id), read_type);
    return std::move(joined.data);
}

Result<MultiFrameChunks> join_multi_frame_chunks(std::span<const uint8_t> reply) {
    // Each chunk is 8 bytes: the address, a byte holding the last flag in bit 7 and the length in
    // bits 0 to 6, then six data bytes. A 20-byte reply fails here before any chunk is read.
    if (reply.size() % kMultiFrameChunk != 0)
        return Error("Invalid data length for multi-frame read");
    // An empty reply passes the size check and returns no data, zero chunks and last_seen false.
    MultiFrameChunks out;
    uint8_t expected_address = 0;
    // The first chunk's address becomes the one every later chunk must repeat; a mismatch fails
    // the whole read rather than joining data from different addresses.
    for (size_t offset = 0; offset < reply.size(); offset += kMultiFrameChunk) {
        std::span<const uint8_t> chunk = reply.subspan(offset, kMultiFrameChunk);
        if (offset == 0)
            expected_address = chunk[0];
        else if (chunk[0] != expected_address)
            return Error::format("Unexpected address in chunk: {}, expected: {}", chunk[0],
                                 expected_address);
        // Masking bit 7 still leaves lengths up to 127, so values above 6 are refused, which also
        // keeps the insert inside the 8-byte chunk.
        const size_t length = chunk[1] & 0x7F;
        if (length > kMultiFrameChunkData)
            return Error::format("Invalid length field in chunk: {}", length);
        // For example, the chunk {2, 0x83, 'a', 'b', 'c', 0, 0, 0} has length 3 with the last flag
        // set. It appends "abc" and the loop ends.
        out.data.insert(out.data.end(), chunk.begin() + 2,
                        chunk.begin() + 2 + static_cast<ptrdiff_t>(length));
        ++out.chunks;
        if ((chunk[1] & kMultiFrameLastChunk) != 0) {
            out.last_seen = true;
            // Chunks after the flagged one are not examined, whatever address they carry.
            break;
        }
    }
    return out;
}

Status send_can_command(uint8_t slave_id, CanCommand command, uint8_t target,
                        std::vector<uint8_t> payload) {
    VELMO_TRY(uint32_t can_id, can_identifier(slave_id, command, target));
    // No reply frame is read; the status is whatever can20_send returns.
    return can20_send(slave_id, can_id, std::move(payload));
}

Status send_can_reboot(uint8_t slave_id) {
    return send_can_command(slave_id, CanCommand::ParamConfig, kCanWholeHand,
                            {static_cast<uint8_t>(CanParam::StoreAndReboot), 1});
}

}  // namespace velmo::hand
