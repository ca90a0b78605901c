/*
 * Simulates a Tavo1 motor board that can take a firmware update. In App mode it serves normal
 * traffic through a Modbus or protobuf hand until it hears an enter-OTA request. It then moves to
 * Rebooting, where it drops all bytes and asks its wiring to reboot. booted() puts it in
 * Bootloader mode, where protobuf OTA requests are taken from pending_, recorded and answered by
 * answer(), which fills image_ and finishes with an updated message after the last chunk.
 * Tavo1HandSim serves the hand on a pty behind a symlink. reboot() removes the link, and a timer
 * thread restores it after the reboot gap and then calls booted().
 */
#include "sim/tavo1_ota_hand.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>

#include "protobuf/decode.h"
#include "protobuf/encode.h"
#include "sim/protobuf_stand_in.h"
#include "transport/modbus_frame.h"

namespace velmo::sim {

namespace {

// Module numbers in the frame header: replies go out built from these, and requests whose header
// byte 5 is not kApp are dropped.
constexpr uint8_t kApp = 3;
constexpr uint8_t kMtr = 2;
// A Modbus function 0x06 write of 1 to this register sends the app into OTA.
constexpr uint16_t kEnterOtaRegister = 900;
using proto::OtaCmd;
using proto::OtaCmdStatus;

int32_t num(OtaCmd c) {
    return static_cast<int32_t>(c);
}
int32_t num(OtaCmdStatus s) {
    return static_cast<int32_t>(s);
}

// A reply of the motor board to the library.
std::vector<uint8_t> to_app(const proto::UMtrToApp& msg) {
    return protobuf_frame(kApp, kMtr, proto::encode(msg));
}

std::vector<uint8_t> ota_resp(OtaCmd cmd, OtaCmdStatus status,
                              std::optional<proto::Extra> extra = std::nullopt) {
    proto::UMtrToApp msg;
    auto& r = msg.ota_resp.emplace();
    r.cmd_code = num(cmd);
    r.cmd_status = num(status);
    if (extra) r.cmd_extra_info = proto::ExtraInfo{*extra};
    return to_app(msg);
}

proto::Extra next(uint32_t offset) {
    return proto::NextOffsetExpected{offset};
}

// Whole frames from the library to the motor board at the front of `pending`,
// taken out: (destination module, request). Damaged frames are skipped.
struct Heard {
    uint8_t destination;
    proto::UAppToMtr request;
};
// Frame layout: 4-byte magic, destination at byte 4, byte 5 checked against kApp, big-endian
// length n at bytes 6-7, then payload, zero to three padding bytes to reach a multiple of 4, and a
// big-endian CRC32 of everything before it.
std::vector<Heard> take_requests(std::vector<uint8_t>& pending) {
    static constexpr std::array<uint8_t, 4> kMagic{'Q', 'z', 'V', 'P'};
    constexpr size_t kHeader = 8;
    std::vector<Heard> out;
    for (;;) {
        auto start = std::search(pending.begin(), pending.end(), kMagic.begin(), kMagic.end());
        if (start == pending.end()) {
            pending.erase(pending.begin(),
                          pending.end() - std::min<ptrdiff_t>(3, std::ssize(pending)));
            return out;
        }
        pending.erase(pending.begin(), start);
        if (pending.size() < kHeader) return out;
        const size_t n = size_t{pending[6]} << 8 | pending[7];
        // n = 5 needs 3 padding bytes, so total is 8 + 5 + 3 + 4 = 20; n = 8 needs none, so total
        // is also 20.
        const size_t total = kHeader + n + (4 - n % 4) % 4 + 4;
        if (pending.size() < total) return out;
        std::vector<uint8_t> frame(pending.begin(),
                                   pending.begin() + static_cast<ptrdiff_t>(total));
        const uint32_t crc = uint32_t{frame[total - 4]} << 24 | uint32_t{frame[total - 3]} << 16 |
                             uint32_t{frame[total - 2]} << 8 | frame[total - 1];
        if (protobuf_frame_crc32(std::span(frame).first(total - 4)) != crc) {
            // Dropping only one byte lets a magic inside the damaged frame still be found on the
            // next pass.
            pending.erase(pending.begin());
            continue;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(total));
        if (frame[5] != kApp) continue;
        auto request = proto::decode_UAppToMtr(std::span(frame).subspan(kHeader, n));
        // A frame that passes the CRC but fails to decode is used up without a trace.
        if (request) out.push_back({frame[4], std::move(request.value())});
    }
}

// Length of the Modbus request starting the buffer, 0 when not known yet.
size_t modbus_request_length(const std::vector<uint8_t>& b) {
    // Function 0x10 carries a byte count at b[6]: 7 header bytes plus the data plus a 2-byte CRC,
    // so b[6] = 4 gives 13. Any other function is taken as a fixed 8 bytes.
    if (b.size() < 2) return 0;
    if (b[1] == 0x10) return b.size() < 7 ? 0 : size_t{9} + b[6];
    return 8;
}

}  // namespace

Tavo1OtaHand::Tavo1OtaHand(Tavo1App app, uint8_t slave_id, uint8_t hardware_type)
    : app_(app),
      slave_id_(slave_id),
      modbus_hand_(slave_id,
                   HandProfile::for_hardware_type(hardware_type == 0 ? 1 : hardware_type)),
      protobuf_hand_(ProtobufHandProfile{.slave_id = slave_id, .rs485_baudrate = 0}) {}

void Tavo1OtaHand::set_knobs(Tavo1OtaKnobs knobs) {
    std::lock_guard lk(mu_);
    knobs_ = std::move(knobs);
}

Tavo1OtaHand::Mode Tavo1OtaHand::mode() const {
    std::lock_guard lk(mu_);
    return mode_;
}

std::vector<uint8_t> Tavo1OtaHand::image() const {
    std::lock_guard lk(mu_);
    return image_;
}

std::optional<proto::FirmwareInfo> Tavo1OtaHand::firmware_info() const {
    std::lock_guard lk(mu_);
    return info_;
}

bool Tavo1OtaHand::updated() const {
    std::lock_guard lk(mu_);
    return updated_;
}

std::vector<proto::OtaOpReq> Tavo1OtaHand::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<uint8_t> Tavo1OtaHand::enter_ota_destinations() const {
    std::lock_guard lk(mu_);
    return enter_destinations_;
}

// Callers hold mu_. The wiring's reboot runs under that lock, and any bytes buffered after the
// trigger are thrown away.
void Tavo1OtaHand::enter_ota() {
    mode_ = Mode::Rebooting;
    modbus_buf_.clear();
    pending_.clear();
    if (wiring_.reboot) wiring_.reboot();
}

void Tavo1OtaHand::booted() {
    bool talk;
    {
        std::lock_guard lk(mu_);
        mode_ = Mode::Bootloader;
        talk = knobs_.talk_while_booting;
    }
    // The lock is released before injecting, so the link's write does not run under mu_.
    if (talk && wiring_.inject) {
        // Something the flow must never parse: had it reached the exchange,
        // the upgrade would end Completed at once.
        wiring_.inject(ota_resp(OtaCmd::OTACMD_SYS_REBOOT, OtaCmdStatus::OK_FW_UPDATED));
    }
}

std::vector<Outgoing> Tavo1OtaHand::on_bytes(std::span<const uint8_t> bytes) {
    Mode mode;
    {
        std::lock_guard lk(mu_);
        // The mode is read under the lock, and each handler below takes the lock again for itself.
        mode = mode_;
    }
    switch (mode) {
        case Mode::Rebooting:
            return {};
        case Mode::Bootloader:
            return bootloader(bytes);
        case Mode::App:
            break;
    }
    return app_ == Tavo1App::Modbus ? app_modbus(bytes) : app_protobuf(bytes);
}

std::vector<Outgoing> Tavo1OtaHand::app_modbus(std::span<const uint8_t> bytes) {
    std::vector<Outgoing> out;
    std::lock_guard lk(mu_);
    modbus_buf_.insert(modbus_buf_.end(), bytes.begin(), bytes.end());
    for (;;) {
        const size_t len = modbus_request_length(modbus_buf_);
        // Zero means too few bytes to know the length yet.
        if (len == 0 || modbus_buf_.size() < len) return out;
        std::vector<uint8_t> req(modbus_buf_.begin(), modbus_buf_.begin() + static_cast<long>(len));
        if (!modbus_crc_ok(req)) {
            modbus_buf_.erase(modbus_buf_.begin());
            continue;
        }
        modbus_buf_.erase(modbus_buf_.begin(), modbus_buf_.begin() + static_cast<long>(len));
        const uint16_t address = static_cast<uint16_t>(req[2] << 8 | req[3]);
        const uint16_t value = static_cast<uint16_t>(req[4] << 8 | req[5]);
        // The enter-OTA write is answered with the request itself. Anything after it in this read
        // is dropped by enter_ota.
        if (req[0] == slave_id_ && req[1] == 0x06 && address == kEnterOtaRegister && value == 1) {
            out.push_back({req});
            enter_ota();
            return out;
        }
        if (auto reply = modbus_hand_.serve(req)) out.push_back(std::move(*reply));
    }
}

std::vector<Outgoing> Tavo1OtaHand::app_protobuf(std::span<const uint8_t> bytes) {
    {
        std::lock_guard lk(mu_);
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        // Only enter-OTA is looked for here; the protobuf hand parses the raw bytes on its own.
        // When enter-OTA is found, that hand does not see this chunk at all.
        for (auto& heard : take_requests(pending_)) {
            const auto& ota = heard.request.ota_operation_request;
            if (ota && ota->cmd_code == num(OtaCmd::OTACMD_ENTER_OTA)) {
                enter_destinations_.push_back(heard.destination);
                enter_ota();
                return {};
            }
        }
    }
    return protobuf_hand_.on_bytes(bytes);
}

std::optional<uint32_t> Tavo1OtaHand::next_ask(uint32_t natural) {
    // Scripted asks replace the natural next offsets one reply at a time, and a nullopt entry
    // gives a reply with no next offset. Callers hold mu_.
    if (asked_ < knobs_.asks.size()) return knobs_.asks[asked_++];
    return natural;
}

std::vector<uint8_t> Tavo1OtaHand::answer(const proto::OtaOpReq& req, bool& hang_up) {
    const auto with_next = [](std::optional<uint32_t> n) -> std::optional<proto::Extra> {
        if (!n) return std::nullopt;
        return next(*n);
    };
    if (req.cmd_code == num(OtaCmd::OTACMD_ENTER_OTA)) {
        // The count goes up before the comparison, so counting from zero, answer_trigger_from = 3
        // leaves the first two requests unanswered. updated_at_trigger takes precedence over
        // refuse_ota_entry.
        if (++triggers_ < knobs_.answer_trigger_from) return {};
        if (knobs_.updated_at_trigger)
            return ota_resp(OtaCmd::OTACMD_SYS_REBOOT, OtaCmdStatus::OK_FW_UPDATED);
        if (knobs_.refuse_ota_entry)
            return ota_resp(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::FATAL_OTA_DISABLED);
        return ota_resp(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::OK_OTA_STARTED);
    }
    if (req.cmd_code == num(OtaCmd::OTACMD_SEND_FW_INFO)) {
        if (knobs_.close_line) {
            // No reply is sent; bootloader hangs up the line once it has released the lock.
            hang_up = true;
            return {};
        }
        if (knobs_.refuse_fw_info || !req.firmware_info)
            return ota_resp(OtaCmd::OTACMD_SEND_FW_INFO, OtaCmdStatus::ERR_FW_INFO_WRONG,
                            proto::FirmwareInfoErrcode{1});
        info_ = req.firmware_info;
        // Firmware info sent again resets the image to zeros at the new size.
        image_.assign(info_->image_size, 0);
        return ota_resp(OtaCmd::OTACMD_SEND_FW_INFO, OtaCmdStatus::OK_FW_INFO,
                        with_next(next_ask(0)));
    }
    if (req.cmd_code == num(OtaCmd::OTACMD_SEND_FW_DATA) && req.firmware_data && info_) {
        const auto& d = req.firmware_data;
        // The end is computed in 64 bits so offset plus size cannot wrap. For an image of 100,
        // offset 90 with 20 bytes ends at 110 and is refused, and the reply asks for offset 0.
        const uint64_t end = uint64_t{d->offset} + d->data.size();
        if (end > image_.size())
            return ota_resp(OtaCmd::OTACMD_SEND_FW_DATA, OtaCmdStatus::ERR_FW_DATA_OFFSET, next(0));
        std::copy(d->data.begin(), d->data.end(), image_.begin() + d->offset);
        const auto ask = next_ask(static_cast<uint32_t>(end));
        auto reply = ota_resp(OtaCmd::OTACMD_SEND_FW_DATA, OtaCmdStatus::OK_FW_DATA_ACCEPTED,
                              with_next(ask));
        // Completion needs the asked offset to equal the image size with every scripted ask used
        // up; whether every byte was written is not checked. For an image of 100, a chunk at 80 of
        // 20 bytes asks for 100, so the accepted reply and the updated message go out in one
        // write.
        if (ask && *ask == info_->image_size && asked_ >= knobs_.asks.size()) {
            updated_ = true;
            auto done = ota_resp(OtaCmd::OTACMD_SYS_REBOOT, OtaCmdStatus::OK_FW_UPDATED);
            reply.insert(reply.end(), done.begin(), done.end());
        }
        return reply;
    }
    // Other commands, and data before any firmware info, get no reply.
    return {};
}

// Hand information, again and again: decoded messages that are no progress of the transfer.
std::vector<Outgoing> Tavo1OtaHand::chatter() const {
    proto::UMtrToApp msg;
    msg.hand_info_resp.emplace().board_sn = "T1CHATTER";
    const auto frame = to_app(msg);
    std::vector<Outgoing> out;
    // Frames are stamped at chatter_every, twice that, and so on up to chatter_for inclusive:
    // every 100 ms for 350 ms gives 100, 200 and 300.
    for (auto at = knobs_.chatter_every; at <= knobs_.chatter_for; at += knobs_.chatter_every)
        out.push_back({frame, at});
    return out;
}

std::vector<Outgoing> Tavo1OtaHand::bootloader(std::span<const uint8_t> bytes) {
    std::vector<Outgoing> out;
    bool hang_up = false;
    {
        std::lock_guard lk(mu_);
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        for (auto& heard : take_requests(pending_)) {
            // Bootloader ignores any message other than an OTA request. Requests are recorded even
            // when the hand is silent.
            if (!heard.request.ota_operation_request) continue;
            const auto& req = *heard.request.ota_operation_request;
            requests_.push_back(req);
            if (req.cmd_code == num(OtaCmd::OTACMD_ENTER_OTA))
                enter_destinations_.push_back(heard.destination);
            if (knobs_.silent) continue;
            // chunks_ only advances while the knob is set. With a knob of 2, the third data chunk
            // gets chatter in place of any answer.
            if (req.cmd_code == num(OtaCmd::OTACMD_SEND_FW_DATA) && knobs_.chatter_after_chunks &&
                chunks_++ == *knobs_.chatter_after_chunks) {
                auto talk = chatter();
                out.insert(out.end(), talk.begin(), talk.end());
                continue;
            }
            auto reply = answer(req, hang_up);
            // Each reply is a write of its own with no delay.
            if (!reply.empty()) out.push_back({std::move(reply)});
        }
    }
    // Hang-up runs outside mu_.
    if (hang_up && wiring_.hang_up) wiring_.hang_up();
    return out;
}

// --- on a pty behind a symlink ---

Tavo1HandSim::Tavo1HandSim(Tavo1App app, uint8_t slave_id, uint8_t hardware_type)
    : hand_(app, slave_id, hardware_type), link_(hand_) {
    // mkdtemp fills in the XXXXXX itself. The library opens the fixed path_, whose symlink goes
    // away and comes back across reboots.
    char tmpl[] = "/tmp/velmo-tavo1-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/ttyTAVO1";
    make_link();
    // The hand reaches the sim through these callbacks: reboot, writing bytes to the line, and
    // hang-up.
    hand_.wire({[this] { reboot(); },
                [this](std::vector<uint8_t> b) { link_.inject(std::move(b)); },
                [this] { link_.hang_up(); }});
    // The thread waits for a reboot or for closing, then waits out gap_, which only closing cuts
    // short. A second reboot during the gap merges into the first.
    timer_ = std::thread([this] {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return closing_ || rebooting_; });
            if (closing_) return;
            cv_.wait_for(lk, gap_, [&] { return closing_; });
            if (closing_) return;
            rebooting_ = false;
            make_link();
            // The lock is released before booted(), which takes the hand's own lock and may inject
            // into the link.
            lk.unlock();
            hand_.booted();
            lk.lock();
        }
    });
    // The link starts only after the wiring and the timer are in place.
    link_.start();
}

Tavo1HandSim::~Tavo1HandSim() {
    {
        std::lock_guard lk(mu_);
        closing_ = true;
    }
    // The timer is stopped before the link. The temporary directory is removed, and any error in
    // removing it is ignored.
    cv_.notify_all();
    timer_.join();
    link_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void Tavo1HandSim::set_knobs(Tavo1OtaKnobs knobs) {
    {
        std::lock_guard lk(mu_);
        // The timer thread reads gap_ under mu_; the hand gets the rest of the knobs.
        gap_ = knobs.reboot_gap;
    }
    hand_.set_knobs(std::move(knobs));
}

int Tavo1HandSim::reboots() const {
    std::lock_guard lk(mu_);
    return reboots_;
}

void Tavo1HandSim::make_link() {
    std::error_code ec;
    // Failures, such as a link already present, are ignored.
    std::filesystem::create_symlink(link_.slave_path(), path_, ec);
}

void Tavo1HandSim::reboot() {
    {
        std::lock_guard lk(mu_);
        ::unlink(path_.c_str());
        ++reboots_;
        rebooting_ = true;
    }
    cv_.notify_all();
}

}  // namespace velmo::sim
