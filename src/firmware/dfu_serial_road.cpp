// The serial road of a second-generation upgrade: the Modbus link is closed,
// the port reopened at the hand's own rate, a listener carries the exchange,
// and the first command is written before the call returns.
#include <memory>

#include "device/enums.h"
#include "firmware/dfu_flow.h"
#include "firmware/dfu_protocol.h"
#include "firmware/dfu_serial_exchange.h"
#include "firmware/dfu_serial_link.h"
#include "hand/system_config.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/serial_port.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";
constexpr uint8_t kSerialLink = static_cast<uint8_t>(ProtocolType::Modbus);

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
    LOG_DEBUG(kTarget, "close modbus serial port");
    VELMO_CHECK(ctx.close());
    auto code = baudrate_from_bps(baudrate);
    LOG_INFO(kTarget, "[{}] re-opening serial port: {} with baudrate: {}", slave_id, ctx.port_name,
             code ? std::string(name_of(*code)) : std::to_string(baudrate));
    VELMO_TRY(std::unique_ptr<SerialPort> opened, open_serial_port(ctx.port_name, baudrate));
    LOG_INFO(kTarget, "Connected to port: {}", ctx.port_name);
    std::shared_ptr<SerialPort> port = std::move(opened);

    auto token = std::make_shared<CancelToken>();
    {
        std::lock_guard lk(session->mu);
        // Stopped meanwhile: no listener for an ended upgrade.
        if (!dfu_state_is_active(session->state())) return Error("upgrade stopped");
        session->set_second_token(token);
    }
    auto writer = std::make_shared<OrderedSerialWriter>(port);
    auto exchange =
        std::make_shared<DfuSerialExchange>(std::move(image), writer, session, slave_id);
    listen_dfu_serial(
        port, token, dfu_idle_timeout(),
        DfuListenerCalls{
            [exchange](std::span<const uint8_t> b) { return exchange->on_dfu_serial_data(b); },
            [exchange] { exchange->on_idle(); },
            [exchange](const std::string& why) { exchange->on_listener_end(why); },
        });
    LOG_DEBUG(kTarget, "[{}] Sending DFU get_info_req command, {} bytes: {}", slave_id,
              first.size(), fmtx::hex_list(first));
    return dfu_serial_write(*port, first);
}

}  // namespace velmo
