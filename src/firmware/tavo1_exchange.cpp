/*
 * Drives a first-generation upgrade over a stream of parsed protobuf messages.
 * handle_protobuf_dfu_resp waits for messages under an idle limit and feeds each one to
 * Tavo1Exchange. The exchange answers EnterOta with the firmware information and answers each data
 * reply with the chunk at the offset the board asks for. It turns the board's final report into
 * Completed. The session state, read under its mu, decides whether a step still applies, and
 * last_transfer_offset marks a chunk in preparation so that a duplicate request is dropped.
 */
#include "firmware/tavo1_exchange.h"

#include <random>
#include <thread>

#include "firmware/dfu_idle_limit.h"
#include "firmware/dfu_write_bound.h"
#include "firmware/tavo1_timings.h"
#include "protobuf/json_form.h"
#include "protobuf/msg_builder.h"
#include "protobuf/text_form.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";
// Frames of the exchange go from the library to the motor board whatever the slave id.
constexpr uint8_t kMotorBoardId = 3;
constexpr uint32_t kNoOffset = 0xFFFFFFFFu;

using proto::OtaCmd;
using proto::OtaCmdStatus;

constexpr int32_t num(OtaCmd c) {
    return static_cast<int32_t>(c);
}
constexpr int32_t num(OtaCmdStatus s) {
    return static_cast<int32_t>(s);
}

// Accepted data: the common case of a transfer, logged at debug.
bool is_quiet(const proto::UMtrToApp& msg) {
    return msg.ota_resp && msg.ota_resp->cmd_code == num(OtaCmd::OTACMD_SEND_FW_DATA) &&
           msg.ota_resp->cmd_status == num(OtaCmdStatus::OK_FW_DATA_ACCEPTED);
}

uint32_t next_offset(const proto::MtrOtaResp& resp) {
    // A response without extra info, or with extra info of another kind, asks for offset 0.
    if (!resp.cmd_extra_info) return 0;
    if (auto* next = std::get_if<proto::NextOffsetExpected>(&resp.cmd_extra_info->extra))
        return next->value;
    return 0;
}

std::vector<uint8_t> ota_request(proto::OtaOpReq request) {
    proto::UAppToMtr msg;
    msg.ota_operation_request = std::move(request);
    return proto::encode_app_to_mtr(msg, kMotorBoardId);
}

bool coin() {
    // One generator per thread, seeded once, so calls from different threads share no generator
    // state.
    thread_local std::minstd_rand rng(std::random_device{}());
    return (rng() & 1) != 0;
}

}  // namespace

// Logs accepted-data traffic at debug and everything else at info, so a transfer of many chunks
// does not flood the info log.
#define OTA_LOG(quiet, ...)                  \
    do {                                     \
        if (quiet)                           \
            LOG_DEBUG(kTarget, __VA_ARGS__); \
        else                                 \
            LOG_INFO(kTarget, __VA_ARGS__);  \
    } while (0)

Tavo1Exchange::Tavo1Exchange(uint8_t slave_id, std::shared_ptr<DfuSession> session,
                             OtaFrameSender send, Tavo1Image image)
    : slave_id_(slave_id),
      session_(std::move(session)),
      send_(std::move(send)),
      image_(std::move(image)) {}

bool Tavo1Exchange::handle(const proto::ParsedMessage& message) {
    const auto* msg = std::get_if<proto::UMtrToApp>(&message.velmo);
    // Messages of other kinds are not for this exchange. Returning false means no progress, so the
    // idle limit keeps running.
    if (msg == nullptr) return false;
    const bool quiet = is_quiet(*msg);
    auto json = proto::to_json(*msg);
    OTA_LOG(quiet, "[{}] handle_protobuf_dfu_resp: mtr_msg: {}", slave_id_,
            json ? *json : std::string("err"));
    if (!msg->ota_resp) return false;
    const proto::MtrOtaResp& resp = *msg->ota_resp;
    // A firmware-updated status is acted on whatever command code comes with it, before that code
    // is even parsed.
    if (resp.cmd_status == num(OtaCmdStatus::OK_FW_UPDATED)) {
        firmware_updated();
        return false;
    }
    const auto cmd = proto::enum_from_number<OtaCmd>(resp.cmd_code);
    if (!cmd.ok()) {
        LOG_INFO(kTarget, "[{}] Received unknown ota cmd_code: {}", slave_id_, resp.cmd_code);
        return false;
    }
    OTA_LOG(quiet, "[{}] Processing OTA cmd: {}, status: {}", slave_id_,
            proto::to_text(*cmd.member), resp.cmd_status);
    switch (*cmd.member) {
        case OtaCmd::OTACMD_ENTER_OTA:
            return entered_ota(resp.cmd_status);
        case OtaCmd::OTACMD_SEND_FW_INFO:
            return firmware_info_answered(resp);
        case OtaCmd::OTACMD_SEND_FW_DATA:
            return firmware_data_answered(resp);
        default:
            LOG_INFO(kTarget, "OTA response, cmd_code: {}", resp.cmd_code);
            return false;
    }
}

// Completed only once the firmware information went out; before that the board cannot
// have taken an image from us, and after the end nothing is applied.
void Tavo1Exchange::firmware_updated() {
    std::lock_guard lk(session_->mu);
    const DfuState state = session_->state();
    if (state == DfuState::Started || state == DfuState::Transfer) {
        LOG_INFO(kTarget, "OTA finished");
        session_->set_state(DfuState::Completed);
        return;
    }
    // In Idle or an ended state, a late report changes nothing.
    if (state != DfuState::Starting) return;
    LOG_ERROR(kTarget,
              "[{}] Protocol error: firmware reported updated before the firmware information "
              "was sent, upgrade aborted",
              slave_id_);
    session_->set_state(DfuState::Aborted);
}

bool Tavo1Exchange::entered_ota(int32_t status) {
    // Any of these three statuses counts as entered. Any other status is logged and leaves the
    // session in Starting, waiting for a further answer or the idle limit.
    if (status != num(OtaCmdStatus::OK_ENTER_OTA_PREP) &&
        status != num(OtaCmdStatus::OK_REBOOT_EXECUTED) &&
        status != num(OtaCmdStatus::OK_OTA_STARTED)) {
        LOG_INFO(kTarget, "Device failed to enter OTA mode, status: {}", status);
        return false;
    }
    // The state is read under a short lock for the log and the check. The lock is taken again
    // below because a stop may land in between.
    DfuState state;
    {
        std::lock_guard lk(session_->mu);
        state = session_->state();
    }
    LOG_INFO(kTarget, "[{}] Device entered OTA mode/prep, state: {}, status: {}", slave_id_,
             name_of(state), status);
    if (state != DfuState::Starting) {
        LOG_WARN(kTarget, "Device entered OTA mode, while dfu_state: {}", name_of(state));
        return false;
    }
    {
        std::lock_guard lk(session_->mu);
        // Stopped meanwhile: an ended upgrade sends nothing more.
        if (session_->state() != DfuState::Starting) return false;
        // Resetting the marker lets the first data request, at any offset including 0, pass the
        // repeat check in send_chunk.
        session_->last_transfer_offset = kNoOffset;
        session_->enter(DfuState::Started);
    }
    // The pause runs outside the lock, so a stop during it is not blocked; the state is checked
    // again before sending.
    std::this_thread::sleep_for(tavo1_timings().exchange_pause);
    const DfuImageTrailer& t = image_.trailer;
    LOG_INFO(kTarget, "[{}] Sending dfu_validate_info: version={}, size={}, crc32=0x{:X}",
             slave_id_, t.version, t.image_size, t.crc32);
    proto::OtaOpReq req;
    req.cmd_code = num(OtaCmd::OTACMD_SEND_FW_INFO);
    req.firmware_info = proto::FirmwareInfo{t.version, t.image_size, t.crc32};
    auto frame = ota_request(std::move(req));
    LOG_INFO(kTarget, "[{}] Generated dfu_validate_info cmd bytes ({} bytes): {}", slave_id_,
             frame.size(), fmtx::hex_list(frame));
    {
        std::lock_guard lk(session_->mu);
        if (!dfu_state_is_active(session_->state())) return true;
    }
    send(std::move(frame));
    LOG_INFO(kTarget, "[{}] dfu_validate_info cmd sent to serial writer task", slave_id_);
    return true;
}

bool Tavo1Exchange::firmware_info_answered(const proto::MtrOtaResp& resp) {
    if (resp.cmd_status != num(OtaCmdStatus::OK_FW_INFO)) {
        auto json = proto::to_json(resp);
        LOG_INFO(kTarget, "Device failed to validate FW info, {}",
                 fmtx::debug_str(json ? *json : std::string("err")));
        return false;
    }
    LOG_DEBUG(kTarget, "Device validated FW info");
    // The first offset asked for is remembered so that firmware_data_answered can tell a new
    // request from a repeated one.
    last_asked_ = next_offset(resp);
    send_chunk(*last_asked_, true);
    return true;
}

bool Tavo1Exchange::firmware_data_answered(const proto::MtrOtaResp& resp) {
    if (resp.cmd_status != num(OtaCmdStatus::OK_FW_DATA_ACCEPTED))
        LOG_INFO(kTarget, "Device send FW data, cmd_status, {}", resp.cmd_status);
    const uint32_t offset = next_offset(resp);
    // Only a change of offset counts as progress. A repeated offset still gets its chunk but does
    // not restart the idle limit. For example, after the information answer asked for 0, data
    // answers asking for 60, 60 and 120 give true, false and true.
    const bool new_offset = last_asked_ != offset;
    last_asked_ = offset;
    send_chunk(offset, false);
    return new_offset;
}

void Tavo1Exchange::abort_with(const std::string& why) {
    LOG_ERROR(kTarget, "Failed to read OTA data: {}", why);
    std::lock_guard lk(session_->mu);
    session_->set_state(DfuState::Aborted);
}

void Tavo1Exchange::send(std::vector<uint8_t> frame) {
    // When the sender returns false, the upgrade ends with the refused-writes reason, but only if
    // it is still active.
    if (!send_(std::move(frame))) abort_if_active(*session_, slave_id_, kDfuWritesRefused);
}

void Tavo1Exchange::send_chunk(uint32_t offset, bool first) {
    const uint32_t size = image_.trailer.image_size;
    // The first chunk and later chunks have their own sizes. An empty chunk means nothing is left
    // at this offset, and the board's final report then ends the upgrade.
    auto chunk = read_ota_chunk(image_.file, size, offset, first ? kFirstOtaChunk : kNextOtaChunk);
    if (!chunk) return abort_with(chunk.error().message());
    if (chunk->empty()) {
        LOG_DEBUG(kTarget, "All OTA data sent, waiting for completion at offset {}", offset);
        return;
    }
    {
        std::lock_guard lk(session_->mu);
        // A match means another call is between this check and the reset at the end for the same
        // chunk, so this duplicate is dropped.
        if (offset == session_->last_transfer_offset) {
            if (first)
                LOG_DEBUG(kTarget, "in queue, ignore message, offset: {}", offset);
            else
                LOG_INFO(kTarget, "in queue, ignore message, offset: {}", offset);
            return;
        }
        // Stopped or finished: no more data for an ended upgrade.
        if (!session_->enter(DfuState::Transfer)) return;
        session_->last_transfer_offset = offset;
        // Offset 0 reports nothing. Otherwise progress counts the chunk being sent: offset 600
        // with a 60-byte chunk of a 1200-byte image reports 0.55.
        if (offset != 0)
            session_->report_progress(
                (static_cast<float>(offset) + static_cast<float>(chunk->size())) /
                static_cast<float>(size));
    }
    if (first) {
        LOG_DEBUG(kTarget, "Device validated FW info, send data, offset: {}", offset);
    } else {
        LOG_DEBUG(kTarget, "Device send FW data, offset: {}", offset);
    }
    // The pause comes before the first chunk and whenever the board restarts at offset 0.
    if (first || offset == 0) std::this_thread::sleep_for(tavo1_timings().exchange_pause);
    proto::OtaOpReq req;
    req.cmd_code = num(OtaCmd::OTACMD_SEND_FW_DATA);
    req.firmware_data = proto::FirmwareData{offset, std::move(*chunk)};
    auto frame = ota_request(std::move(req));
    bool active;
    {
        std::lock_guard lk(session_->mu);
        active = dfu_state_is_active(session_->state());
    }
    // Handed to the writer outside the session lock: the lock never spans a write.
    if (active) send(std::move(frame));
    std::lock_guard lk(session_->mu);
    // Once the frame is handed off, the marker is cleared, so a later request for this same offset
    // is served again.
    session_->last_transfer_offset = kNoOffset;
}

DfuSelected dfu_select_poll(proto::ParserStream& stream, const rt::CancellationToken& token,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Both ready: the coin picks; the receiver alone prefers queued items.
    if (token.is_cancelled() && coin()) return {DfuWake::Cancelled};
    auto got = stream.recv(&token, deadline);
    switch (got.status) {
        case rt::RecvStatus::Item:
            return {DfuWake::Item, std::move(got.item)};
        case rt::RecvStatus::Lagged:
            return {DfuWake::Lagged, std::nullopt, got.missed};
        case rt::RecvStatus::Closed:
            return {DfuWake::Ended};
        case rt::RecvStatus::Cancelled:
            return {DfuWake::Cancelled};
        case rt::RecvStatus::TimedOut:
            return {DfuWake::Idle};
    }
    return {DfuWake::Ended};
}

namespace {

using Clock = std::chrono::steady_clock;

// When the idle limit runs out: `idle` after the later of the first trigger and the last
// progress. Before the first trigger it has not started; the wait then only looks again
// after `idle`.
struct IdleDue {
    Clock::time_point at;
    bool running = false;
};
IdleDue idle_due(DfuSession& session, std::optional<Clock::time_point> last_progress,
                 std::chrono::milliseconds idle) {
    std::optional<Clock::time_point> trigger;
    {
        std::lock_guard lk(session.mu);
        trigger = session.trigger_time;
    }
    // A limit beyond a century is as good as none and cannot overflow the clock.
    const auto span = std::min(idle, std::chrono::milliseconds(std::chrono::hours(24 * 36500)));
    if (!trigger) return {Clock::now() + span, false};
    // Example: with the trigger at t, last progress at t+5 s and a 10 s limit, the limit runs out
    // at t+15 s. Progress before the trigger never sets it earlier than trigger plus 10 s.
    const Clock::time_point since = last_progress ? std::max(*trigger, *last_progress) : *trigger;
    return {since + span, true};
}

}  // namespace

void handle_protobuf_dfu_resp(uint8_t slave_id, proto::ParserStream stream,
                              rt::CancellationToken token, std::shared_ptr<DfuSession> session,
                              OtaFrameSender send, Tavo1Image image,
                              std::chrono::milliseconds idle) {
    Tavo1Exchange exchange(slave_id, session, std::move(send), std::move(image));
    std::optional<Clock::time_point> last_progress;
    for (;;) {
        std::optional<IdleDue> due;
        // The deadline is recomputed on every pass because progress and the first trigger move it.
        // A limit of 0 or less waits with no deadline.
        if (idle.count() > 0) due = idle_due(*session, last_progress, idle);
        DfuSelected got =
            dfu_select_poll(stream, token, due ? std::optional(due->at) : std::nullopt);
        // Ready together with an item, a cancellation still wins: nothing is applied to
        // an upgrade that has ended.
        if (got.wake == DfuWake::Item && token.is_cancelled()) got.wake = DfuWake::Cancelled;
        switch (got.wake) {
            case DfuWake::Cancelled:
                LOG_DEBUG(kTarget, "收到 abort 信号，listen_serial_stream exiting...");
                return;
            // A closed or lagging stream leaves the exchange unable to follow the board, so an
            // upgrade that is still active ends Aborted.
            case DfuWake::Ended:
                LOG_DEBUG(kTarget, "Stream ended");
                abort_if_active(*session, slave_id, "Message stream ended", &token);
                return;
            case DfuWake::Lagged:
                LOG_WARN(kTarget, "Stream error: Lagged({})", got.missed);
                abort_if_active(*session, slave_id, "Message stream lagged", &token);
                return;
            case DfuWake::Idle:
                // A time-out before the first trigger only loops and waits again. After the
                // trigger, it ends the upgrade with the idle reason.
                if (!due->running) continue;
                abort_if_active(*session, slave_id, kDfuIdleAbortText, &token);
                return;
            case DfuWake::Item:
                break;
        }
        const proto::ParsedMessage& parsed = got.item->second;
        const auto* mtr = std::get_if<proto::UMtrToApp>(&parsed.velmo);
        const bool quiet = mtr != nullptr && is_quiet(*mtr);
        OTA_LOG(quiet, "[{}] Parsed a message from stream: {}", slave_id, proto::to_text(parsed));
        // Only a true from handle, meaning a step the upgrade actually took, restarts the idle
        // limit; repeated offsets and unrelated messages do not.
        if (exchange.handle(parsed)) last_progress = Clock::now();
    }
}

}  // namespace velmo
