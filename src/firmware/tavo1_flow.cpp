/*
 * Runs the host side of a first-generation upgrade up to the end of the trigger phase.
 * run_dfu_tavo1 passes the session's start gate while holding the device lock, then gets a port
 * re-opened at the bootloader baud through either modbus_route or legacy_route.
 * start_listen_dfu_resp then spawns two tasks on that port: a serial listener that feeds a message
 * parser through the gated forwarder, and the exchange, which reads the parser's stream. After the
 * bootloader wait, trigger_phase marks the session triggered and repeats the enter-OTA frame until
 * the session leaves Starting. start_dfu_over_protobuf queries the hand on a fresh link, then
 * enters the same flow by the legacy route.
 */
#include "firmware/tavo1_flow.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "firmware/device_registry.h"
#include "firmware/dfu_idle_limit.h"
#include "firmware/dfu_write_bound.h"
#include "firmware/tavo1_exchange.h"
#include "firmware/tavo1_timings.h"
#include "protobuf/msg_builder.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";
// The trigger frame goes to the motor board whatever the slave id.
constexpr uint8_t kTriggerId = 3;

// The error that each wait cut short by the exchange token turns into.
Error stopped() {
    return Error("upgrade stopped");
}

// Carries only the enter-OTA command code; trigger_phase encodes it once and reuses the same bytes
// for every attempt.
proto::UAppToMtr enter_ota_request() {
    proto::UAppToMtr msg;
    msg.ota_operation_request = proto::OtaOpReq{};
    msg.ota_operation_request->cmd_code = static_cast<int32_t>(proto::OtaCmd::OTACMD_ENTER_OTA);
    return msg;
}

// Modbus route: holding 900 := 1 once, close the link, wait W, one re-open.
Result<SerialPortHandles> modbus_route(DeviceContext& ctx, const std::string& port_name,
                                       uint64_t wait_seconds, uint8_t slave_id,
                                       const rt::CancellationToken& stop) {
    // Stopped since the start gate: nothing goes to the hand.
    if (stop.is_cancelled()) return stopped();
    (void)ctx.write_single_register_once(slave_id, kTavo1EnterOtaRegister, 1);
    // The register write's result above is dropped, so the route goes on to close and wait even
    // when the hand did not take the write.
    LOG_DEBUG(kTarget, "close modbus serial port");
    // A failed close returns its error from the route before any wait starts.
    VELMO_CHECK(ctx.close());
    LOG_INFO(kTarget, "wait {}s for device to enter OTA mode", wait_seconds);
    // The wait is W wait units; for example, W = 3 with the default 1000 ms unit gives 3000 ms. A
    // stop during the wait returns "upgrade stopped", and no re-open is tried.
    if (!pause_unless_cancelled(stop, scaled_wait(wait_seconds, tavo1_timings().wait_unit)))
        return stopped();
    LOG_DEBUG(kTarget, "re-open serial port: {}", fmtx::debug_str(port_name));
    // Only this one re-open is tried, and its failure is the route's result.
    return connect_serial_port(port_name, kTavo1BootloaderBaud);
}

// Legacy route: the enter-OTA frame on the open connection, released, then
// re-opens every pause until the rebooted port is back.
Result<SerialPortHandles> legacy_route(SerialPortHandles connection, const std::string& port_name,
                                       uint64_t wait_seconds, uint8_t slave_id,
                                       const rt::CancellationToken& stop) {
    // Timings are read once, so a test override made during the route does not change its pauses.
    const Tavo1Timings timings = tavo1_timings();
    LOG_INFO(kTarget, "[{}] send enter OTA mode command via legacy Protobuf connection", slave_id);
    // Checked before the frame, so a stop since the start gate sends nothing on the old
    // connection.
    if (stop.is_cancelled()) return stopped();
    const auto frame = proto::build_enter_ota_frame(slave_id);
    (void)serial_write_and_wait(connection.writer, frame, timings.write_settle);
    LOG_DEBUG(kTarget, "drop protobuf legacy serial handles");
    // Assigning an empty handle set drops this route's reader and writer before the same port name
    // is opened again.
    connection = {};
    LOG_INFO(kTarget, "waiting for device to reboot and virtual port to re-mount (up to {}s)...",
             wait_seconds);
    // For example, W = 2 gives max(10, 15) = 15 attempts, and W = 10 gives 50.
    const uint64_t attempts = tavo1_reopen_attempts(wait_seconds);
    // The first open is tried at once and there is no pause after the last failure, so exactly
    // `attempts` opens are made, with `attempts − 1` pauses between them.
    for (uint64_t failures = 0;;) {
        auto opened = connect_serial_port(port_name, kTavo1BootloaderBaud);
        if (opened) return opened;
        if (++failures >= attempts)
            return Error::format("Failed to re-open serial port {} after device reboot",
                                 fmtx::escaped(port_name));
        // A stop during a pause returns "upgrade stopped" instead of the re-open error.
        if (!pause_unless_cancelled(stop, timings.reopen_pause)) return stopped();
    }
}

// Tokens of the listener and the exchange, made at the start gate so a stop
// during the route's waits ends them at once.
struct FlowTokens {
    // Both tokens are registered on the session at the start gate. The route, the bootloader wait
    // and the trigger pauses all wait on this exchange token.
    std::shared_ptr<CancelToken> exchange = std::make_shared<CancelToken>();
    // Handed to listen_serial_stream; cancelling it ends the listener task.
    std::shared_ptr<CancelToken> listener = std::make_shared<CancelToken>();
};

// Starts the exchange task and the serial listener on the re-opened port.
void start_listen_dfu_resp(Tavo1Image image, const std::shared_ptr<DfuSession>& session,
                           SerialPortHandles port, uint8_t slave_id, const FlowTokens& tokens) {
    // The trailer is copied for the log line because the image is moved into the task below.
    const DfuImageTrailer t = image.trailer;
    LOG_DEBUG(kTarget, "[{}] start_listen_dfu_resp, file_size: {}, crc32: 0x{:x}, version: {}",
              slave_id, t.image_size, t.crc32, t.version);
    auto parser =
        std::make_shared<proto::MsgParser>(std::to_string(slave_id), proto::BuilderType::Velmo);
    // Subscribed before any byte can reach the parser.
    proto::ParserStream stream = parser->subscribe();
    LOG_DEBUG(kTarget, "[{}] Start listening for parse resp stream", slave_id);
    // Every frame of the exchange goes through this bound writer; the sender reports its write's
    // boolean unchanged.
    auto bound = std::make_shared<DfuWriteBound>(serial_write_bound(port.writer));
    OtaFrameSender send = [bound](std::vector<uint8_t> frame) {
        return bound->write(std::move(frame));
    };
    // The move-only image sits behind a shared pointer in the capture and is moved out only when
    // the task runs.
    auto task = std::make_shared<Tavo1Image>(std::move(image));
    // The exchange task waits on the exchange token, and its idle limit comes from
    // dfu_idle_timeout().
    rt::spawn([slave_id, stream = std::move(stream), token = tokens.exchange->token(), session,
               send = std::move(send), task]() mutable {
        rt::BlockingRegion region;
        handle_protobuf_dfu_resp(slave_id, std::move(stream), token, session, std::move(send),
                                 std::move(*task), dfu_idle_timeout());
    });
    LOG_DEBUG(kTarget, "[{}] Start listening for serial stream", slave_id);
    // Bytes arriving before trigger_phase sets trigger_sent are dropped by this forwarder, not
    // parsed.
    auto forward = gated_dfu_forwarder(std::move(parser), session, slave_id);
    rt::spawn([reader = std::move(port.reader), forward = std::move(forward),
               token = tokens.listener->token()]() mutable {
        rt::BlockingRegion region;
        // The callback, and with it the parser, goes when the listener ends:
        // the exchange then sees the end of its stream.
        listen_serial_stream(std::move(reader), std::move(forward), token);
    });
}

// Up to five enter-OTA frames, until the exchange has left Starting.
void trigger_phase(const std::shared_ptr<DfuSession>& session, const SerialWriterHandle& writer,
                   uint8_t slave_id, const rt::CancellationToken& stop) {
    const Tavo1Timings timings = tavo1_timings();
    LOG_INFO(kTarget, "[{}] send enter OTA mode command (trigger/awaken)", slave_id);
    {
        // Set under the session lock before the first frame. From here the gated forwarder passes
        // bytes on, and trigger_time marks when the trigger began.
        std::lock_guard lk(session->mu);
        session->trigger_sent = true;
        session->trigger_time = std::chrono::steady_clock::now();
    }
    // Addressed to kTriggerId, not to slave_id.
    const auto frame = proto::encode_app_to_mtr(enter_ota_request(), kTriggerId);
    // With the default timings, a board that stays in Starting gets five frames about 1550 ms
    // apart (50 ms settle plus 1500 ms pause), and the phase returns after the fifth pause.
    for (int attempt = 1; attempt <= kTriggerAttempts; ++attempt) {
        DfuState state;
        {
            std::lock_guard lk(session->mu);
            // Read under the lock on each attempt, so a state change made by the exchange task is
            // seen before the next frame.
            state = session->state();
        }
        // Any state other than Starting ends the retries, whether the exchange moved on or ended.
        if (state != DfuState::Starting) {
            LOG_INFO(kTarget, "[{}] DFU state transitioned to {}, stopping trigger retries",
                     slave_id, name_of(state));
            return;
        }
        LOG_INFO(kTarget, "[{}] Sending trigger/awaken attempt {}/5", slave_id, attempt);
        (void)serial_write_and_wait(writer, frame, timings.write_settle);
        // A stop or the exchange's end cuts the pause; the next check leaves.
        (void)pause_unless_cancelled(stop, timings.trigger_pause);
    }
}

}  // namespace

uint64_t tavo1_reopen_attempts(uint64_t wait_seconds) {
    // For example, W = 4 gives 20. Any W above max/5 would wrap when multiplied, so it yields the
    // maximum instead; the max with 15 still gives 15 attempts for W = 0.
    const uint64_t five_w = wait_seconds > std::numeric_limits<uint64_t>::max() / 5
                                ? std::numeric_limits<uint64_t>::max()
                                : wait_seconds * 5;
    return std::max(five_w, kMinReopenAttempts);
}

Result<Tavo1Image> check_and_load_tavo1_image(const std::string& path) {
    if (path.empty()) return Error("file path is empty");
    struct stat meta {};
    // stat only shows that the path exists; the file's type, size and trailer are checked by
    // load_tavo1_image.
    if (::stat(path.c_str(), &meta) != 0) return Error("file not exists");
    return load_tavo1_image(path);
}

Status start_dfu_tavo1(const std::string& port_name, const std::string& path,
                       DfuStateObserver state_fn, DfuProgressObserver progress_fn,
                       DeviceContext* ctx, std::optional<SerialPortHandles> connection,
                       uint64_t wait_seconds, uint8_t slave_id) {
    // An image failure returns here, before the device or session is touched.
    VELMO_TRY(Tavo1Image image, check_and_load_tavo1_image(path));
    return run_dfu_tavo1(port_name, std::move(image), std::move(state_fn), std::move(progress_fn),
                         ctx, std::move(connection), wait_seconds, slave_id);
}

Status run_dfu_tavo1(const std::string& port_name, Tavo1Image image, DfuStateObserver state_fn,
                     DfuProgressObserver progress_fn, DeviceContext* ctx,
                     std::optional<SerialPortHandles> connection, uint64_t wait_seconds,
                     uint8_t slave_id) {
    auto device = get_or_create_device(slave_id);
    // Held for the whole call, route and trigger phase included, so a second call for the same
    // slave id waits until this one returns.
    std::lock_guard device_lock(device->mu);
    const auto& session = device->session;
    FlowTokens tokens;
    {
        std::lock_guard lk(session->mu);
        if (!dfu_state_is_active(session->state())) LOG_DEBUG(kTarget, "[{}] start_dfu", slave_id);
        // A refused start gate returns here, before the guard exists.
        VELMO_CHECK(session->start_gate(slave_id, std::move(state_fn), std::move(progress_fn)));
        // Reset so the gated forwarder drops bytes until this run's own trigger.
        session->trigger_sent = false;
        session->trigger_time.reset();
        session->set_first_token(tokens.exchange);
        session->set_second_token(tokens.listener);
    }
    // Every return below, until disarm(), leaves the guard armed; only a finished trigger phase
    // disarms it.
    DfuSessionGuard guard(session);
    const rt::CancellationToken& stop = tokens.exchange->token();

    // Stays this error when ctx is null and the connection is missing or lacks a reader or writer.
    Result<SerialPortHandles> reopened = Error("error route");
    if (ctx != nullptr) {
        if (!ctx->modbus_client) return Error("not a Modbus device");
        reopened = modbus_route(*ctx, port_name, wait_seconds, slave_id, stop);
    } else if (connection && connection->reader && connection->writer) {
        reopened = legacy_route(std::move(*connection), port_name, wait_seconds, slave_id, stop);
    }
    // Drops a connection passed along with a context, which the Modbus route does not use.
    connection.reset();
    VELMO_TRY(SerialPortHandles port, std::move(reopened));

    // Copied before the port moves into the listener, so the trigger frames go out on the same
    // re-opened port.
    const SerialWriterHandle writer = port.writer;
    start_listen_dfu_resp(std::move(image), session, std::move(port), slave_id, tokens);

    LOG_INFO(kTarget, "waiting 4.0s for Bootloader to get ready...");
    // The wait is bootloader_wait, 4000 ms by default; a stop during it returns before any trigger
    // frame is sent.
    if (!pause_unless_cancelled(stop, tavo1_timings().bootloader_wait)) return stopped();
    trigger_phase(session, writer, slave_id, stop);
    // Reached only after the trigger phase, however it ended; the exchange task goes on running.
    guard.disarm();
    return {};
}

// --- the protobuf preamble ---

SerialDataHandler gated_dfu_forwarder(std::shared_ptr<proto::MsgParser> parser,
                                      std::shared_ptr<DfuSession> session, uint8_t slave_id) {
    return [parser = std::move(parser), session = std::move(session), slave_id,
            name = std::to_string(slave_id)](std::vector<uint8_t> bytes) {
        // The session lock is taken once per received block, only to read trigger_sent.
        bool triggered;
        {
            std::lock_guard lk(session->mu);
            triggered = session->trigger_sent;
        }
        if (!triggered) {
            LOG_DEBUG(kTarget, "[{}] Discarding pre-trigger stale raw serial data: {}", slave_id,
                      fmtx::hex_list(bytes));
            return;
        }
        LOG_DEBUG(kTarget, "[{}] Received raw serial data, {} bytes: {}", slave_id, bytes.size(),
                  fmtx::hex_list(bytes));
        // The parser key is the slave id as text, converted once at capture.
        parser->add_data(name, bytes);
    };
}

SerialDataHandler ungated_dfu_forwarder(std::shared_ptr<proto::MsgParser> parser,
                                        uint8_t slave_id) {
    return [parser = std::move(parser), name = std::to_string(slave_id)](
               std::vector<uint8_t> bytes) { parser->add_data(name, bytes); };
}

void drain_dfu_message_stream(proto::ParserStream stream, const rt::CancellationToken& abort) {
    for (;;) {
        auto got = stream.recv(&abort);
        // A lag only loses messages, so it is logged and reading goes on; an ended stream or a
        // cancelled abort token ends the loop below.
        if (got.status == rt::RecvStatus::Lagged) {
            LOG_ERROR(kTarget, "Error receiving message: Lagged({})", got.missed);
            continue;
        }
        if (got.status != rt::RecvStatus::Item) return;
        const proto::ParsedMessage& parsed = got.item->second;
        LOG_DEBUG(kTarget, "Received message: {}", proto::to_text(parsed));
        // Only motor-to-app messages carrying a hand-information reply get the serial-number and
        // version line.
        const auto* mtr = std::get_if<proto::UMtrToApp>(&parsed.velmo);
        if (mtr != nullptr && mtr->hand_info_resp)
            LOG_INFO(kTarget, "SN: {}, fwVersion: {}", mtr->hand_info_resp->board_sn,
                     mtr->hand_info_resp->fw_version);
    }
}

Status start_dfu_over_protobuf(DeviceContext& ctx, uint8_t slave_id, const std::string& path,
                               uint64_t wait_seconds, DfuStateObserver state_fn,
                               DfuProgressObserver progress_fn) {
    LOG_DEBUG(kTarget, "start_dfu, but is protobuf device, close context and use protobuf dfu");
    // A bad image fails here, before the handle's link is closed for nothing.
    VELMO_TRY(Tavo1Image image, check_and_load_tavo1_image(path));
    // Copied before close() so the same port name can be opened again.
    const std::string port_name = ctx.port_name;
    (void)ctx.close();
    // The fresh link runs at the context's own baud rate, not the bootloader's.
    VELMO_TRY(SerialPortHandles connection, connect_serial_port(port_name, ctx.serial_baudrate));

    auto parser =
        std::make_shared<proto::MsgParser>(std::to_string(slave_id), proto::BuilderType::Velmo);
    rt::CancellationToken drain_abort;
    // The stream is subscribed in the capture, before the listener exists, so no reply can be
    // parsed before the drain task holds it.
    rt::spawn([stream = parser->subscribe(), drain_abort]() mutable {
        rt::BlockingRegion region;
        drain_dfu_message_stream(std::move(stream), drain_abort);
    });
    rt::CancellationToken listener_stop;
    // The reader is copied, not moved, so `connection` keeps both handles and passes
    // run_dfu_tavo1's check for the legacy route.
    rt::spawn([reader = connection.reader, forward = ungated_dfu_forwarder(parser, slave_id),
               listener_stop]() mutable {
        rt::BlockingRegion region;
        listen_serial_stream(std::move(reader), std::move(forward), listener_stop);
    });
    // Drops this function's reference, leaving the parser to the listener's callback.
    parser.reset();  // the listener's callback holds it now

    proto::UAppToMtr ask;
    ask.hand_info_req = proto::GenericReq{true};
    // The write is spawned without waiting; the reply is only logged by the drain task.
    serial_write_spawn(connection.writer, proto::encode_app_to_mtr(ask, slave_id));
    // A token that nobody cancels makes this a plain full-length wait, 500 ms by default.
    rt::CancellationToken never;
    (void)pause_unless_cancelled(never, tavo1_timings().hand_info_wait);
    // Both tasks are told to stop before the same connection goes to the legacy route.
    listener_stop.cancel();
    drain_abort.cancel();
    // A null context makes run_dfu_tavo1 take the legacy route on this connection.
    return run_dfu_tavo1(port_name, std::move(image), std::move(state_fn), std::move(progress_fn),
                         nullptr, std::move(connection), wait_seconds, slave_id);
}

}  // namespace velmo
