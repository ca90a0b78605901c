// EtherCAT exports: reserving the master, SDO set-up and firmware download over
// FoE. Each runs to completion on the calling thread under the handle's turn;
// none reports an outcome. A failed reservation leaves only the lower layers'
// lines; a failed SDO set-up is logged here, since every SDO setting fails later
// without saying why.
#include "ethercat/ec_master.h"
#include "exports/c_strings.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"

using namespace velmo;

namespace {
constexpr std::string_view kAutodetectTarget =
    "qz_velmo_sdk::modbus::modbus_c::connection_autodetect";
constexpr std::string_view kMasterTarget = "qz_velmo_sdk::ethercat::ec_master";
}  // namespace

VELMO_EXPORT void ethercat_reserve_master(DeviceHandler* handle) {
    cexp::guarded_void([&] {
        if (handle == nullptr) return;
        (void)cexp::run_blocking(handle, [](DeviceContext& ctx) -> Status {
            VELMO_TRY(ECMaster * master, ethercat_master_of(ctx));
            return master->reserve();
        });
    });
}

VELMO_EXPORT void ethercat_setup_sdo(DeviceHandler* handle, uint16_t slave_position) {
    cexp::guarded_void([&] {
        if (handle == nullptr) return;
        Status done = cexp::run_blocking(
            handle, [&](DeviceContext& ctx) { return ctx.setup_ethercat_sdo(slave_position); });
        // Without the set-up every SDO setting fails later with a text that
        // does not say why ("No SDO upload callback set"): say it here.
        if (!done)
            LOG_ERROR(kMasterTarget, "EtherCAT SDO setup failed for slave {}: {}", slave_position,
                      done.error().chain());
    });
}

VELMO_EXPORT void ethercat_start_dfu(DeviceHandler* handle, uint16_t slave_position,
                                     uint8_t foe_type, const char* file_path) {
    cexp::guarded_void([&] {
        if (handle == nullptr) return;
        if (file_path == nullptr) {
            LOG_ERROR(kAutodetectTarget, "File path is null");
            return;
        }
        std::string path = cexp::string_in(file_path);
        (void)cexp::run_blocking(handle, [&](DeviceContext& ctx) -> Status {
            VELMO_TRY(ECMaster * master, ethercat_master_of(ctx));
            return master->start_dfu(slave_position, foe_type, path);
        });
    });
}
