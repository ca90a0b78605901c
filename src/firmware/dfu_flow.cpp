#include "firmware/dfu_flow.h"

#include <mutex>

#include "device/enums.h"
#include "firmware/device_registry.h"
#include "firmware/dfu_protocol.h"
#include "firmware/firmware_file.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/can20_exchange.h"
#include "transport/can_registry.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";
constexpr const char* kOtaTarget = "qz_velmo_sdk::velmo::api::system_config";

constexpr uint16_t kEnterOtaRegister = 900;
constexpr uint8_t kCanParamEnterOta = 14;
constexpr uint32_t kParamConfigCommand = 9;
constexpr uint32_t kParamTarget = 6;
constexpr uint8_t kMaxCan20SlaveId = 15;

constexpr uint8_t kModbus = static_cast<uint8_t>(ProtocolType::Modbus);
constexpr uint8_t kCan = static_cast<uint8_t>(ProtocolType::Can);
constexpr uint8_t kCanFd = static_cast<uint8_t>(ProtocolType::CanFd);

// The link the upgrade runs over: serial, CAN 2.0 or CAN FD; nullopt: none.
std::optional<uint8_t> upgrade_link(const DeviceContext& ctx) {
    if (ctx.protocol_type == kCan) return kCan;
    if (ctx.canfd_master_id) return kCanFd;
    if (ctx.modbus_client) return kModbus;
    return std::nullopt;
}

Status enter_ota(DeviceContext& ctx, uint8_t slave_id, uint8_t link) {
    LOG_WARN(kOtaTarget, "send EnterOta command, slave_id: {}, protocol: {}", slave_id,
             name_of(static_cast<ProtocolType>(link)));
    if (link == kCan) {
        const uint32_t can_id =
            uint32_t{slave_id & 0x0Fu} << 7 | kParamConfigCommand << 3 | kParamTarget;
        VELMO_TRY(CanFrame reply,
                  can20_exchange({slave_id, can_id, {kCanParamEnterOta, 1}, can_id}));
        // An empty frame (nothing in time) lets the upgrade go on: the bootloader may
        // have started before it answered.
        if (!reply.empty())
            LOG_DEBUG(kOtaTarget, "enter_ota_mode, resp_can_id: {:02X}, data: {}", reply.can_id,
                      fmtx::dec_list(std::span<const uint8_t>(reply.data)));
        return {};
    }
    LOG_DEBUG(kOtaTarget, "Sending Modbus EnterOta command to register: 0x{:04X}",
              kEnterOtaRegister);
    return ctx.write_single_register_once(slave_id, kEnterOtaRegister, 1);
}

}  // namespace

Status start_dfu_tavo2(DeviceContext& ctx, uint8_t slave_id, const std::string& path,
                       DfuStateObserver state_fn, DfuProgressObserver progress_fn) {
    const auto link = upgrade_link(ctx);
    if (!link) {
        LOG_DEBUG(kTarget, "start_dfu_tavo2, but is not Modbus or CAN device");
        return Error("invalid protocol type");
    }
    VELMO_TRY(std::vector<uint8_t> image, load_dfu_file(path));
    LOG_INFO(kTarget, "[{}] start_dfu", slave_id);

    auto device = get_or_create_device(slave_id);
    std::lock_guard device_lock(device->mu);
    const auto& session = device->session;
    {
        std::lock_guard lk(session->mu);
        VELMO_CHECK(session->start_gate(slave_id, std::move(state_fn), std::move(progress_fn)));
        // Counted until this upgrade's own Completed or Aborted; only the CAN
        // adapters' receive waits look at it, so a serial upgrade does not count.
        if (*link != kModbus) session->hold_dfu_active();
        session->set_close_zqwl_on_complete(*link != kModbus && can_owner_tag() == kCanOwnerZqwl);
    }
    DfuSessionGuard guard(session);

    LOG_INFO(kTarget, "[{}] enter OTA mode, protocol type: {}", slave_id,
             name_of(static_cast<ProtocolType>(*link)));
    // A CAN 2.0 identifier has four bits for the slave: a larger id would put
    // another hand into its bootloader.
    if (*link == kCan && slave_id > kMaxCan20SlaveId) return Error("Invalid slave ID");
    // A stop since the start gate: nothing more goes to the hand.
    if (!dfu_session_active(*session)) return Error("upgrade stopped");
    uint32_t baudrate = 0;
    if (*link == kModbus) baudrate = dfu_device_serial_rate(ctx, slave_id);
    if (!dfu_session_active(*session)) return Error("upgrade stopped");
    VELMO_CHECK(enter_ota(ctx, slave_id, *link));

    if (*link == kModbus)
        VELMO_CHECK(run_dfu_serial_road(ctx, session, slave_id, std::move(image), baudrate));
    else
        VELMO_CHECK(run_dfu_can_road(ctx, *session, slave_id, image, *link));
    guard.disarm();
    return {};
}

}  // namespace velmo
