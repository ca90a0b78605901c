/*
 * Simulates a first-generation hand on the protobuf serial link. The serving thread feeds raw
 * bytes into on_bytes, which drops them unless the line rate matches the profile's rate. It then
 * cuts the kept bytes into CRC-checked frames and hands each one to reply_to. reply_to records the
 * frame and its time, then answers only frames for module 2 or its own slave id. It decodes the
 * payload by source module, builds the answer from the profile through answer_app or answer_mcu,
 * and shapes the reply into timed pieces as the faults ask. The profile, faults and record are
 * shared with test threads under mu_, while pending_ and line_rate_ belong to the serving thread.
 */
#include "sim/protobuf_hand.h"

#include <algorithm>

#include "protobuf/decode.h"
#include "protobuf/encode.h"
#include "sim/protobuf_stand_in.h"

namespace velmo::sim {

namespace {

constexpr std::array<uint8_t, 4> kMagic{'Q', 'z', 'V', 'P'};
// Magic, destination, source and a two-byte payload length.
constexpr size_t kHeader = 8;
// Module ids: frames from 1 are decoded as main-board requests, frames from 3 as app requests, and
// 2 is the motor board this hand answers for.
constexpr uint8_t kMcu = 1, kMtr = 2, kApp = 3;

// A length-delimited field whose length runs past the payload's end.
const std::vector<uint8_t> kUndecodable{0x0A, 0x7F, 0x08};

}  // namespace

void ProtobufHand::set_faults(ProtobufHandFaults faults) {
    std::lock_guard lk(mu_);
    faults_ = std::move(faults);
}

ProtobufHandProfile ProtobufHand::profile() const {
    std::lock_guard lk(mu_);
    return profile_;
}

void ProtobufHand::set_profile(ProtobufHandProfile profile) {
    std::lock_guard lk(mu_);
    profile_ = std::move(profile);
}

std::vector<std::vector<uint8_t>> ProtobufHand::frames() const {
    std::lock_guard lk(mu_);
    return frames_;
}

std::vector<std::chrono::steady_clock::time_point> ProtobufHand::frame_times() const {
    std::lock_guard lk(mu_);
    return frame_times_;
}

// Works on a locked copy from frames(), so no lock is held while slicing.
std::vector<std::vector<uint8_t>> ProtobufHand::payloads() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : frames()) {
        // Big-endian length from header bytes 6 and 7, e.g. 0x01 0x02 gives 258; the padding and
        // CRC that follow are left out.
        const size_t n = size_t{f[6]} << 8 | f[7];
        out.emplace_back(f.begin() + kHeader, f.begin() + static_cast<ptrdiff_t>(kHeader + n));
    }
    return out;
}

void ProtobufHand::clear_frames() {
    std::lock_guard lk(mu_);
    frames_.clear();
    frame_times_.clear();
}

// A hand-information query and a force-level change may come in one request, and the reply then
// carries both answers.
std::vector<uint8_t> ProtobufHand::answer_app(const proto::UAppToMtr& request) {
    proto::UMtrToApp reply;
    std::lock_guard lk(mu_);
    if (request.hand_info_req) {
        auto& info = reply.hand_info_resp.emplace();
        info.board_sn = profile_.board_sn;
        info.fw_version = profile_.fw_version;
        info.bat_volt = profile_.bat_volt;
        info.force_control_paras.emplace().force_level = profile_.force_level;
    }
    // Writing the profile means a later hand-information reply reports the new level.
    if (request.factory_req && request.factory_req->set_force_control_paras) {
        profile_.force_level = request.factory_req->set_force_control_paras->force_level;
        reply.factory_resp.emplace().set_force_control_paras = 1;  // FACTORY_OP_OK
    }
    // A request asking for nothing this hand knows gives an empty vector, which reply_to treats as
    // silence.
    if (reply == proto::UMtrToApp{}) return {};
    return proto::encode(reply);
}

std::vector<uint8_t> ProtobufHand::answer_mcu(const proto::UMainToMtr& request) {
    proto::UMtrToMain reply;
    std::lock_guard lk(mu_);
    // Handled before any query in the same request, and returns at once. A new slave id changes
    // which destinations reply_to accepts. A new rate makes on_bytes ignore the line until the
    // host switches to it.
    if (request.rs485_cfg) {
        // New settings take effect without a word back.
        profile_.slave_id = static_cast<uint8_t>(request.rs485_cfg->id);
        profile_.rs485_baudrate = request.rs485_cfg->baudrate;
        return {};
    }
    if (request.rs485_cfg_req)
        reply.rs485_cfg_resp = proto::Rs485Config{profile_.slave_id, profile_.rs485_baudrate};
    if (request.bat_volt_req) reply.bat_volt_resp.emplace().bat_volt = profile_.bat_volt;
    if (request.hand_type_req) reply.hand_type_resp.emplace().hand_type = profile_.hand_type;
    if (request.button_req)
        reply.button_event = proto::ButtonEvent{profile_.press_status, profile_.button_timestamp};
    // Returning here also drops any query answers already put in the reply, and skips a
    // finger-status query in the same request.
    if (request.mtr_cmd) {
        // A command is carried out without a word back: the mode names the field it takes.
        const auto& cmd = *request.mtr_cmd;
        if (cmd.expect_status) {
            const proto::FingerStatus& want = *cmd.expect_status;
            // Copies only a list of exactly six values; any other length leaves the profile's
            // array unchanged.
            auto take = [](const std::vector<uint8_t>& from, std::array<uint8_t, 6>& to) {
                if (from.size() == to.size()) std::copy(from.begin(), from.end(), to.begin());
            };
            // Only the array named by the mode is taken, so the speeds carried by a POSITION
            // command are ignored.
            if (cmd.ctrl_mode == proto::num(proto::CtrlMode::POSITION))
                take(want.positions, profile_.positions);
            if (cmd.ctrl_mode == proto::num(proto::CtrlMode::SPEED))
                take(want.speeds, profile_.speeds);
            if (cmd.ctrl_mode == proto::num(proto::CtrlMode::CURRENT))
                take(want.currents, profile_.currents);
        }
        return {};
    }
    if (request.finger_status_req) {
        auto& status = reply.motor_feedback.emplace().current_finger_status.emplace_back();
        // Clamped to six, e.g. status_entries 4 reports the first four fingers of each list and 0
        // reports empty lists.
        const auto n = static_cast<ptrdiff_t>(std::min<size_t>(profile_.status_entries, 6));
        status.positions.assign(profile_.positions.begin(), profile_.positions.begin() + n);
        status.speeds.assign(profile_.speeds.begin(), profile_.speeds.begin() + n);
        status.currents.assign(profile_.currents.begin(), profile_.currents.begin() + n);
    }
    if (reply == proto::UMtrToMain{}) return {};
    return proto::encode(reply);
}

std::vector<Outgoing> ProtobufHand::reply_to(std::span<const uint8_t> frame) {
    // Header bytes 4 and 5; on_bytes only passes frames at least a header long.
    const uint8_t destination = frame[4], source = frame[5];
    ProtobufHandFaults faults;
    uint8_t own_id;
    {
        std::lock_guard lk(mu_);
        frames_.emplace_back(frame.begin(), frame.end());
        frame_times_.push_back(std::chrono::steady_clock::now());
        faults = faults_;
        own_id = profile_.slave_id;
    }
    // Module 2 is always accepted, but the own id only from 10 up. With slave_id 5, only
    // destination 2 is answered.
    const bool for_me = destination == kMtr || (own_id >= 10 && destination == own_id);
    if (!for_me || faults.silent) return {};
    std::span<const uint8_t> payload = frame.subspan(kHeader, size_t{frame[6]} << 8 | frame[7]);

    std::vector<uint8_t> reply_payload;
    if (source == kApp) {
        auto request = proto::decode_UAppToMtr(payload);
        // A request that does not decode gets no reply.
        if (!request) return {};
        reply_payload = answer_app(request.value());
    } else if (source == kMcu) {
        if (faults.silent_to_main) return {};
        auto request = proto::decode_UMainToMtr(payload);
        if (!request) return {};
        reply_payload = answer_mcu(request.value());
    } else {
        return {};
    }
    // Checked before the faults are applied, so missing_field and undecodable only change replies
    // the hand would have sent.
    if (reply_payload.empty()) return {};
    if (faults.missing_field) reply_payload.clear();
    if (faults.undecodable) reply_payload = kUndecodable;

    // Replies come from the module that was addressed, to the module that asked.
    std::vector<uint8_t> bytes = faults.leading_noise;
    if (faults.bare_payload) {
        bytes.insert(bytes.end(), reply_payload.begin(), reply_payload.end());
    } else {
        // Ids are swapped: the reply goes to the asking module, from the module that was
        // addressed.
        auto framed = protobuf_frame(source, destination, reply_payload);
        // The last byte is the CRC's low byte, since protobuf_frame writes the CRC big-endian.
        if (faults.bad_crc) framed.back() ^= 0xFF;
        bytes.insert(bytes.end(), framed.begin(), framed.end());
    }
    // The extra frame is always a hand-information message, whatever was asked, and bad_crc leaves
    // it intact.
    if (faults.two_frames) {
        proto::UMtrToApp second;
        second.hand_info_resp.emplace().board_sn = "second";
        auto framed = protobuf_frame(source, destination, proto::encode(second));
        bytes.insert(bytes.end(), framed.begin(), framed.end());
    }

    std::vector<Outgoing> out;
    // With 30 bytes and piece_size 8, the pieces are 8, 8, 8 and 6 bytes. They are due at delay,
    // delay+gap, delay+2·gap and delay+3·gap, counted from when the link queues them.
    const size_t piece = faults.piece_size == 0 ? bytes.size() : faults.piece_size;
    auto when = faults.delay;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        out.push_back({std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(at),
                                            bytes.begin() + static_cast<ptrdiff_t>(at + n)),
                       when});
        when += faults.piece_gap;
    }
    return out;
}

std::vector<Outgoing> ProtobufHand::on_bytes(std::span<const uint8_t> bytes) {
    // A rate of 0 hears any line rate. Otherwise a mismatch drops both the chunk and any partial
    // frame kept from before.
    uint32_t wanted = profile().rs485_baudrate;
    if (wanted != 0 && line_rate_ != wanted) {
        pending_.clear();
        return {};
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<Outgoing> out;
    for (;;) {
        auto start = std::search(pending_.begin(), pending_.end(), kMagic.begin(), kMagic.end());
        // Keep a magic's first bytes at the end: the rest may come with the next chunk.
        const size_t keep = start == pending_.end() ? std::min<size_t>(3, pending_.size()) : 0;
        pending_.erase(pending_.begin(), start == pending_.end()
                                             ? pending_.end() - static_cast<ptrdiff_t>(keep)
                                             : start);
        if (pending_.size() < kHeader) break;
        const size_t n = size_t{pending_[6]} << 8 | pending_[7];
        // Payload padded to four bytes plus a four-byte CRC, e.g. n = 5 gives 8 + 5 + 3 + 4 = 20
        // and n = 8 gives 8 + 8 + 0 + 4 = 20.
        const size_t total = kHeader + n + (4 - n % 4) % 4 + 4;
        if (pending_.size() < total) break;
        std::vector<uint8_t> frame(pending_.begin(),
                                   pending_.begin() + static_cast<ptrdiff_t>(total));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(total));
        // The CRC is stored big-endian and covers header, payload and padding.
        const uint32_t crc = uint32_t{frame[total - 4]} << 24 | uint32_t{frame[total - 3]} << 16 |
                             uint32_t{frame[total - 2]} << 8 | frame[total - 1];
        if (protobuf_frame_crc32(std::span(frame).first(total - 4)) != crc) {
            // A damaged frame: look for another magic after this one's.
            pending_.insert(pending_.begin(), frame.begin() + 4, frame.end());
            continue;
        }
        // A frame that changed the hand's rate leaves the frames behind it in the
        // same chunk unheard: they came at the old rate.
        const uint32_t now_wanted = profile().rs485_baudrate;
        if (now_wanted != 0 && line_rate_ != now_wanted) {
            pending_.clear();
            break;
        }
        // reply_to records every valid frame, including those it does not answer.
        auto replies = reply_to(frame);
        out.insert(out.end(), replies.begin(), replies.end());
    }
    return out;
}

}  // namespace velmo::sim
