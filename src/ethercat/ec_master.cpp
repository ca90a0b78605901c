#include "ethercat/ec_master.h"

#include "ethercat/ec_sdo.h"
#include "runtime/log.h"

namespace velmo {
namespace {
constexpr std::string_view kMasterTarget = "qz_velmo_sdk::ethercat::ec_master";
constexpr uint8_t kPreop = 2;
}  // namespace

std::optional<EcMasterHandle::Guard> EcMasterHandle::try_lock() {
    if (!mu_.try_lock()) return std::nullopt;
    held_.store(true, std::memory_order_release);
    return std::optional<Guard>(std::in_place, *this, std::adopt_lock);
}

std::string_view foe_type_name(uint8_t foe_type) {
    return foe_type == static_cast<uint8_t>(FoeType::Wrist) ? "Wrist" : "Control";
}

ECMaster::ECMaster(std::shared_ptr<EcMasterHandle> m)
    : master(std::move(m)),
      loop_running(std::make_shared<std::atomic<bool>>(false)),
      dc_initialized(std::make_shared<std::atomic<bool>>(false)) {}

// Closing the handle stops its loop: no thread keeps cycling on a master nobody holds.
ECMaster::~ECMaster() {
    if (loop_alive()) (void)stop_loop();
    join_loop();
}

Result<std::shared_ptr<ECMaster>> ECMaster::open(uint8_t index) {
    VELMO_TRY(auto port, ec::open_port(index));
    return std::make_shared<ECMaster>(std::make_shared<EcMasterHandle>(std::move(port), index));
}

Status ECMaster::reserve() {
    LOG_INFO(kMasterTarget, "Reserve master");
    auto guard = master->lock();
    return guard.port().reserve();
}

Status ECMaster::setup_sdo(uint16_t position) {
    {
        auto guard = master->lock();
        VELMO_CHECK(guard.port().request_state(position, kPreop));
        VELMO_CHECK(get_sdo_entries(guard.port(), position));
    }
    // Both handlers share this master; each takes the master lock for its access.
    auto upload = std::make_shared<const SdoUploadFn>(
        [m = master](uint16_t slave, uint16_t index, uint8_t subindex) {
            auto guard = m->lock();
            return sdo_read(guard.port(), slave, index, subindex);
        });
    auto download = std::make_shared<const SdoDownloadFn>(
        [m = master](uint16_t slave, uint16_t index, uint8_t subindex, std::vector<uint8_t> data) {
            auto guard = m->lock();
            return sdo_write(guard.port(), slave, index, subindex, data);
        });
    upload_handler_ = upload;
    download_handler_ = download;
    set_sdo_upload_callback(std::move(upload));
    set_sdo_download_callback(std::move(download));
    return {};
}

void ECMaster::release_sdo_handlers() {
    clear_sdo_callbacks_if(upload_handler_.lock(), download_handler_.lock());
}

}  // namespace velmo
