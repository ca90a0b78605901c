// The serial road of a second-generation upgrade: the Modbus link is closed,
// the port reopened at the hand's own rate as a serial stream, a listener
// carries the exchange, and the first command is written before the call
// returns.
#include <memory>

#include "device/enums.h"
#include "firmware/dfu_flow.h"
#include "firmware/dfu_idle_limit.h"
#include "firmware/dfu_protocol.h"
#include "firmware/dfu_serial_exchange.h"
#include "firmware/dfu_write_bound.h"
#include "hand/system_config.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "transport/serial/serial_stream.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";
constexpr uint8_t kSerialLink = static_cast<uint8_t>(ProtocolType::Modbus);

// The exchange's commands leave through the link's writer, in call order, without waiting,
// with a bound on the writes in flight.
class StreamCommandWriter final : public DfuCommandWriter {
  public:
    explicit StreamCommandWriter(SerialWriterHandle writer)
        : bound_(serial_write_bound(std::move(writer))) {}
    bool write_spawn(std::vector<uint8_t> bytes) override { return bound_.write(std::move(bytes)); }

  private:
    DfuWriteBound bound_;
};

// The listener wakes when the idle limit after the transfer's last progress runs out; 0: no
// limit.
std::optional<SerialListenTimer> idle_timer(const std::shared_ptr<DfuSerialExchange>& exchange,
                                            std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return std::nullopt;
    return SerialListenTimer{
        [exchange, limit] { return std::optional(exchange->idle_due(limit)); },
        [exchange] { exchange->on_idle(); },
    };
}

}  // namespace

// The hand's serial rate as the hand reports it; when that read fails, 460800 bit/s.
uint32_t dfu_device_serial_rate(DeviceContext& ctx, uint8_t slave_id) {
    Baudrate code = Baudrate::Baud460800;
    if (auto read = hand::get_serial_port_baudrate(ctx, slave_id); read.ok()) {
        code = *read;
        LOG_INFO(kTarget, "[{}] Device baudrate: {}", slave_id, name_of(code));
    } else {
        LOG_WARN(kTarget, "[{}] Failed to get device baudrate: {}, using default 460800", slave_id,
                 read.error().message());
    }
    return baudrate_bps(code).value_or(460800);
}

Status run_dfu_serial_road(DeviceContext& ctx, const std::shared_ptr<DfuSession>& session,
                           uint8_t slave_id, std::vector<uint8_t> image, uint32_t baudrate) {
    const auto first = dfu::build_dfu_get_info(slave_id, kSerialLink);
    // Stopped since EnterOta: the handle's link stays as it is.
    if (!dfu_session_active(*session)) return Error("upgrade stopped");
    LOG_DEBUG(kTarget, "close modbus serial port");
    VELMO_CHECK(ctx.close());
    auto code = baudrate_from_bps(baudrate);
    LOG_INFO(kTarget, "[{}] re-opening serial port: {} with baudrate: {}", slave_id, ctx.port_name,
             code ? std::string(name_of(*code)) : std::to_string(baudrate));
    VELMO_TRY(SerialPortHandles handles, connect_serial_port(ctx.port_name, baudrate));
    // The start command carries the guard code: no log line of this link shows it.
    handles.writer->frame_text = [](std::span<const uint8_t> b) {
        return dfu::masked_hex_list(b, true);
    };

    auto token = std::make_shared<CancelToken>();
    {
        std::lock_guard lk(session->mu);
        // Stopped meanwhile: no listener for an ended upgrade.
        if (!dfu_state_is_active(session->state())) return Error("upgrade stopped");
        session->set_second_token(token);
    }
    auto exchange = std::make_shared<DfuSerialExchange>(
        std::move(image), std::make_shared<StreamCommandWriter>(handles.writer), session, token,
        slave_id);
    rt::spawn([reader = handles.reader, exchange, token = rt::CancellationToken(*token),
               timer = idle_timer(exchange, dfu_idle_timeout())] {
        rt::BlockingRegion region;
        auto end = listen_serial_stream(
            reader, [&exchange](std::vector<uint8_t> b) { exchange->on_dfu_serial_data(b); }, token,
            timer);
        if (end.cause == SerialListenEnd::Cause::EndOfStream)
            exchange->on_listener_end("end of stream");
        else if (end.cause == SerialListenEnd::Cause::ReadError)
            exchange->on_listener_end(end.error);
    });
    if (!dfu_session_active(*session)) return Error("upgrade stopped");
    LOG_DEBUG(kTarget, "[{}] Sending DFU get_info_req command, {} bytes: {}", slave_id,
              first.size(), fmtx::hex_list(first));
    return serial_write(handles.writer, first);
}

}  // namespace velmo
