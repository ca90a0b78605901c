/*
 * Opens an EtherCAT master and sets up SDO access through it. ECMaster::open decides where slave
 * requests (AL state, SDO dictionary, SDO access, FoE) go: to the port itself when it offers all
 * four, otherwise to the master's character device behind a ThreadedRequests runner. setup_sdo
 * uses that same choice to request PREOP, read the slave's dictionary and install upload and
 * download handlers. Port requests take the master lock and device requests do not. The destructor
 * ends waiting requests, then stops the loop if it is alive and joins it.
 */
#include "ethercat/ec_master.h"

#include "ethercat/ec_device_port.h"
#include "ethercat/ec_sdo.h"
#include "runtime/log.h"

namespace velmo {
namespace {
constexpr std::string_view kMasterTarget = "qz_velmo_sdk::ethercat::ec_master";
constexpr uint8_t kPreop = 2;

// All four operations must be offered; if even one is missing, every slave request goes to the
// device.
bool serves_slave_requests(const ec::EcMasterPort& port) {
    for (ec::Operation op : {ec::Operation::RequestState, ec::Operation::SdoInformation,
                             ec::Operation::SdoEntryInformation, ec::Operation::FoeWrite})
        if (!port.offers(op)) return false;
    return true;
}

// The slave requests of a back end that lacks them: the master's character device.
std::shared_ptr<ec::ThreadedRequests> device_requests_of(uint8_t index) {
    std::shared_ptr<ec::EcSlaveRequests> device;
    if (auto opened = ec::DeviceRequests::open(index); opened) {
        LOG_INFO(kMasterTarget,
                 "EtherCAT master {}: SDO, AL state and FoE requests through {} (interface "
                 "version {})",
                 index, ec::device_path(index), (*opened)->interface_magic());
        device = std::move(*opened);
    } else {
        LOG_WARN(kMasterTarget,
                 "EtherCAT master {}: no SDO dictionary, SDO access, AL state request or FoE: {}",
                 index, opened.error().message());
        // The master still opens: the open error is handed to an UnavailableRequests that stands
        // in for the device.
        device = std::make_shared<ec::UnavailableRequests>(opened.error());
    }
    return std::make_shared<ec::ThreadedRequests>(std::move(device), ec::RequestRunner::create());
}

// The master reads a slave's dictionary a few seconds after the slave reaches
// PREOP; until then it reports an SDO count of 0.
Status await_dictionary(ec::ThreadedRequests& requests, uint16_t position) {
    const ec::RequestTimings t = ec::request_timings();
    const auto deadline = std::chrono::steady_clock::now() + t.dictionary_wait;
    // Polls slave_info until sdo_count is nonzero or the deadline passes. The count is checked
    // before the deadline, so a count that arrives on the last poll still succeeds. The info line
    // is logged on the first miss only.
    for (bool first = true;; first = false) {
        VELMO_TRY(ec::SlaveInfo slave, requests.slave_info(position));
        if (slave.sdo_count > 0) return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return Error::format(
                "EtherCAT slave {} lists no SDO dictionary {} ms after the set-up began (the "
                "master reads it some seconds after the slave reaches PREOP, and only from a "
                "slave with SDO information)",
                position, t.dictionary_wait.count());
        if (first)
            LOG_INFO(kMasterTarget, "Waiting for the master to read the SDO dictionary of slave {}",
                     position);
        // A failing pause ends the wait with its error.
        VELMO_CHECK(requests.runner().pause("SDO dictionary wait", t.dictionary_poll));
    }
}

// Runs `body` with the slave requests: the device's, or the port's under the master lock.
template <typename F>
auto with_slave_requests(EcMasterHandle& master, ec::ThreadedRequests* device, F&& body) {
    // Device requests run without the master lock; only the port path locks, and it holds the lock
    // for the whole body.
    if (device != nullptr) return body(static_cast<ec::EcSlaveRequests&>(*device));
    auto guard = master.lock();
    return body(static_cast<ec::EcSlaveRequests&>(guard.port()));
}

}  // namespace

std::optional<EcMasterHandle::Guard> EcMasterHandle::try_lock() {
    // Never blocks: returns empty when the mutex is already held. On success held_ is set before
    // the guard adopts the mutex that is already locked.
    if (!mu_.try_lock()) return std::nullopt;
    held_.store(true, std::memory_order_release);
    return std::optional<Guard>(std::in_place, *this, std::adopt_lock);
}

std::string_view foe_type_name(uint8_t foe_type) {
    // Any value other than Wrist's byte reads as Control.
    return foe_type == static_cast<uint8_t>(FoeType::Wrist) ? "Wrist" : "Control";
}

ECMaster::ECMaster(std::shared_ptr<EcMasterHandle> m,
                   std::shared_ptr<ec::ThreadedRequests> requests)
    : master(std::move(m)),
      loop_running(std::make_shared<std::atomic<bool>>(false)),
      dc_initialized(std::make_shared<std::atomic<bool>>(false)),
      device_requests(std::move(requests)) {}

// The context's end stops its loop (the handle's close, or the last request or
// data collector still holding the context after it): no thread keeps cycling on
// a master nobody holds. A slave request still inside the master keeps the device open on its
// own thread until the master answers.
ECMaster::~ECMaster() {
    // Waiting requests are ended first, so none stays blocked on a loop that is about to stop.
    // join_loop runs whether or not stop_loop was needed.
    end_waiting_requests("the handle was closed");
    if (loop_alive()) (void)stop_loop();
    join_loop();
}

Result<std::shared_ptr<ECMaster>> ECMaster::open(uint8_t index) {
    VELMO_TRY(auto port, ec::open_port(index));
    std::shared_ptr<ec::ThreadedRequests> requests;
    // Left null when the port serves slave requests itself.
    if (!serves_slave_requests(*port)) requests = device_requests_of(index);
    return std::make_shared<ECMaster>(std::make_shared<EcMasterHandle>(std::move(port), index),
                                      std::move(requests));
}

Status ECMaster::reserve() {
    LOG_INFO(kMasterTarget, "Reserve master");
    auto guard = master->lock();
    return guard.port().reserve();
}

void ECMaster::end_waiting_requests(const std::string& reason) {
    if (device_requests) device_requests->runner().end_waits(reason);
}

void ECMaster::end_requests_waiting_for_the_loop() {
    if (loop_alive()) end_waiting_requests("the process-data loop was stopped");
}

Status ECMaster::setup_sdo(uint16_t position) {
    // Sampled once, before any request is made.
    const bool loop_runs = loop_alive();
    VELMO_CHECK(with_slave_requests(
        *master, device_requests.get(), [&](ec::EcSlaveRequests& requests) -> Status {
            if (loop_runs)
                LOG_INFO(kMasterTarget,
                         "PREOP request for slave {} skipped: the process-data loop is running",
                         position);
            else
                VELMO_CHECK(requests.request_state(position, kPreop));
            // Over the port the scan holds the master lock: it takes one look.
            if (!device_requests) return get_sdo_entries(requests, position);
            // Device path: waits for the dictionary to appear, then reads it with pauses between
            // exchanges, quiet time scaled by the loop's cycle.
            VELMO_CHECK(await_dictionary(*device_requests, position));
            const ec::RequestTimings t = ec::request_timings();
            DictionaryWait wait{t.dictionary_described,
                                [&] {
                                    return device_requests->runner().pause("SDO dictionary wait",
                                                                           t.dictionary_poll);
                                },
                                ec::dictionary_quiet_per_exchange(device_requests->loop_cycle())};
            return get_sdo_entries(requests, position, wait);
        }));
    // Both handlers share this master; each reaches the slave requests as above.
    auto upload = std::make_shared<const SdoUploadFn>(
        [m = master, d = device_requests](uint16_t slave, uint16_t index, uint8_t subindex) {
            return with_slave_requests(*m, d.get(), [&](ec::EcSlaveRequests& requests) {
                return sdo_read(requests, slave, index, subindex);
            });
        });
    auto download = std::make_shared<const SdoDownloadFn>(
        [m = master, d = device_requests](uint16_t slave, uint16_t index, uint8_t subindex,
                                          std::vector<uint8_t> data) {
            return with_slave_requests(*m, d.get(), [&](ec::EcSlaveRequests& requests) {
                return sdo_write(requests, slave, index, subindex, data);
            });
        });
    // Kept as weak references. release_sdo_handlers locks them and passes them on, null for a
    // handler no longer held anywhere else.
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
