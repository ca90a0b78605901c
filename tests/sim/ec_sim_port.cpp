/*
 * Adapts a shared simulated master to the library's master port interface, and installs
 * process-wide hooks that open those masters by index. Every port method forwards to the master,
 * which reports failure as a negative errno. The helpers below turn a negative code into an OS
 * error and otherwise wrap the code or an out-parameter. The factory keeps its masters in a
 * mutex-guarded map that the port and device openers read, plus a shared counter that each port
 * raises when built and lowers when destroyed. The openers capture `this`, so the factory must
 * outlive every open, and its destructor clears both hooks.
 */
#include "sim/ec_sim_port.h"

#include <cerrno>

namespace velmo::sim {
namespace {

// Any negative rc becomes the OS error of -rc, so -EIO gives os_error(EIO). Zero and positive
// codes are success.
Status status(int rc) {
    if (rc < 0) return ec::os_error(-rc);
    return {};
}

// ENXIO from a clock call: the bus has no reference clock.
Result<ec::ClockSync> clock_sync(int rc) {
    // -ENXIO is tested before the general negative case, so it yields a NoReferenceClock value
    // rather than an error. Any non-negative rc means the request was queued.
    if (rc == -ENXIO) return ec::ClockSync::NoReferenceClock;
    if (rc < 0) return ec::os_error(-rc);
    return ec::ClockSync::Queued;
}

// Callers fill `v` through an out-parameter first and pass it in afterwards. It is returned only
// when rc is non-negative; otherwise the error of -rc replaces it.
template <typename T>
Result<T> value(int rc, T v) {
    if (rc < 0) return ec::os_error(-rc);
    return v;
}

// Holds shared ownership of its master and of the factory's counter. The port therefore keeps
// working after add_master replaces its index or the factory's map lets go.
class SimPort final : public ec::EcMasterPort {
  public:
    SimPort(std::shared_ptr<EcSimMaster> m, std::shared_ptr<std::atomic<int>> open_ports,
            bool slave_requests)
        : m_(std::move(m)), open_ports_(std::move(open_ports)), slave_requests_(slave_requests) {
        // The counter rises here and falls in the destructor, so open_ports() counts the ports
        // still alive.
        ++*open_ports_;
    }
    ~SimPort() override {
        // Every destroyed port calls release on its master, whether or not reserve was ever
        // called, and only then lowers the count.
        m_->release();
        --*open_ports_;
    }

    std::string description() const override { return "simulated master"; }
    // The operation argument is ignored: one flag decides for all operations. The factory passes
    // false once slave requests are served through the device.
    bool offers(ec::Operation) const override { return slave_requests_; }

    Status reserve() override { return status(m_->reserve()); }
    Status request_state(uint16_t position, uint8_t state) override {
        return status(m_->request_state(position, state));
    }
    Result<ec::SlaveInfo> slave_info(uint16_t position) override {
        ec::SlaveInfo out;
        int rc = m_->slave_info(position, out);
        return value(rc, out);
    }
    Result<ec::SdoInfo> sdo_info(uint16_t position, uint16_t sdo_position) override {
        ec::SdoInfo out;
        int rc = m_->sdo_info(position, sdo_position, out);
        return value(rc, out);
    }
    Result<ec::SdoEntryInfo> sdo_entry_info(uint16_t position, uint16_t index,
                                            uint8_t subindex) override {
        ec::SdoEntryInfo out;
        int rc = m_->sdo_entry_info(position, index, subindex, out);
        return value(rc, out);
    }
    Result<size_t> sdo_upload(uint16_t position, uint16_t index, uint8_t subindex,
                              std::span<uint8_t> buffer) override {
        // Starts at zero; the master sets it to the number of bytes it put into `buffer`, which is
        // returned only on success.
        size_t copied = 0;
        int rc = m_->sdo_upload(position, index, subindex, buffer.data(), buffer.size(), copied);
        return value(rc, copied);
    }
    Status sdo_download(uint16_t position, uint16_t index, uint8_t subindex,
                        std::span<const uint8_t> data) override {
        return status(m_->sdo_download(position, index, subindex, data.data(), data.size()));
    }
    Status foe_write(uint16_t position, std::string_view name,
                     std::span<const uint8_t> data) override {
        return status(m_->foe_write(position, std::string(name), data.data(), data.size()));
    }
    Result<ec::PdoInfo> pdo_info(uint16_t position, uint8_t sync_index,
                                 uint16_t pdo_position) override {
        ec::PdoInfo out;
        int rc = m_->pdo_info(position, sync_index, pdo_position, out);
        return value(rc, out);
    }
    Result<ec::PdoEntryInfo> pdo_entry_info(uint16_t position, uint8_t sync_index,
                                            uint16_t pdo_position,
                                            uint16_t entry_position) override {
        ec::PdoEntryInfo out;
        int rc = m_->pdo_entry_info(position, sync_index, pdo_position, entry_position, out);
        return value(rc, out);
    }
    Result<ec::SlaveConfigId> create_slave_config(uint16_t alias, uint16_t position,
                                                  uint32_t vendor_id,
                                                  uint32_t product_code) override {
        // A non-negative rc is itself the new config id, so rc 2 gives SlaveConfigId 2.
        int rc = m_->slave_config(alias, position, vendor_id, product_code);
        return value(rc, static_cast<ec::SlaveConfigId>(rc));
    }
    Status assign_pdo(ec::SlaveConfigId config, const ec::PdoAssignment& a) override {
        return status(m_->assign_pdo(config, a));
    }
    Result<ec::EntryRegistration> register_pdo_entry(ec::SlaveConfigId config, uint16_t index,
                                                     uint8_t subindex,
                                                     ec::DomainId domain) override {
        unsigned bit = 0;
        int rc = m_->register_pdo_entry(config, index, subindex, domain, bit);
        // The non-negative rc and the bit the master writes form the registration, so rc 4 and bit
        // 3 give {4, 3}.
        return value(rc, ec::EntryRegistration{static_cast<uint32_t>(rc), bit});
    }
    Status configure_dc(ec::SlaveConfigId config, const ec::DcSettings& dc) override {
        return status(m_->configure_dc(config, dc));
    }
    Result<ec::DomainId> create_domain() override {
        // As with slave configs, the non-negative return code is the new domain id.
        int rc = m_->create_domain();
        return value(rc, static_cast<ec::DomainId>(rc));
    }
    Result<size_t> activate() override {
        // On success the return code is handed back as a size_t.
        int rc = m_->activate();
        return value(rc, static_cast<size_t>(rc));
    }
    Status deactivate() override { return status(m_->deactivate()); }
    Status send() override { return status(m_->send()); }
    Status receive() override { return status(m_->receive()); }
    Result<ec::MasterState> master_state() override {
        ec::MasterState out;
        int rc = m_->master_state(out);
        return value(rc, out);
    }
    Status set_application_time(uint64_t unix_time_ns) override {
        return status(m_->application_time(unix_time_ns));
    }
    Result<ec::ClockSync> sync_reference_clock_to(uint64_t time_ns) override {
        return clock_sync(m_->sync_reference_clock_to(time_ns));
    }
    Result<ec::ClockSync> sync_reference_clock() override {
        return clock_sync(m_->sync_reference_clock());
    }
    Result<ec::ClockSync> sync_slave_clocks() override {
        return clock_sync(m_->sync_slave_clocks());
    }
    Result<uint32_t> reference_clock_time() override {
        uint32_t t = 0;
        int rc = m_->reference_clock_time(t);
        return value(rc, t);
    }
    Result<std::span<uint8_t>> domain_image(ec::DomainId domain) override {
        uint8_t* data = nullptr;
        size_t size = 0;
        int rc = m_->domain_image(domain, data, size);
        if (rc < 0) return ec::os_error(-rc);
        // A call that succeeds but leaves `data` null is still an error naming the domain, so
        // callers never get a span over null.
        if (data == nullptr) return Error::format("Domain {} has no process image", domain);
        return std::span<uint8_t>(data, size);
    }
    Status process_domain(ec::DomainId domain) override {
        return status(m_->process_domain(domain));
    }
    Status queue_domain(ec::DomainId domain) override { return status(m_->queue_domain(domain)); }

  private:
    std::shared_ptr<EcSimMaster> m_;
    std::shared_ptr<std::atomic<int>> open_ports_;
    bool slave_requests_;
};

}  // namespace

std::unique_ptr<ec::EcMasterPort> make_sim_port(std::shared_ptr<EcSimMaster> master,
                                                std::shared_ptr<std::atomic<int>> open_ports,
                                                bool slave_requests) {
    return std::make_unique<SimPort>(std::move(master), std::move(open_ports), slave_requests);
}

SimMasterFactory::SimMasterFactory(const HandProfile& profile) {
    // Index 0 gets its master and one hand before the hook is installed, so the first open of
    // index 0 already finds a slave.
    add_master(0).add_slave(hand_slave(profile));
    // Only the lookup and the flag read happen under the mutex. The master's shared_ptr is copied
    // out, and the port is built after the lock is released.
    ec::set_port_factory([this](uint8_t index) -> Result<std::unique_ptr<ec::EcMasterPort>> {
        std::shared_ptr<EcSimMaster> m;
        bool through_device = false;
        {
            std::lock_guard lk(mu_);
            auto it = masters_.find(index);
            if (it != masters_.end()) m = it->second;
            through_device = through_device_;
        }
        // An unknown index fails like a missing device, with ENOENT's message and the index.
        if (!m)
            return Error::format("Failed to open EtherCAT master {}: {}", index,
                                 ec::os_error(ENOENT).message());
        // The port offers slave requests only while through_device_ is false.
        return make_sim_port(std::move(m), open_ports_, !through_device);
    });
}

SimMasterFactory::~SimMasterFactory() {
    // Clearing both hooks stops later opens from reaching this destroyed factory. Ports already
    // open keep their masters through shared ownership.
    ec::set_port_factory(nullptr);
    ec::set_device_opener(nullptr);
}

void SimMasterFactory::serve_slave_requests_through_device(EcSimDeviceOptions options) {
    {
        std::lock_guard lk(mu_);
        // Only ports opened after this point lack slave requests; ports opened earlier keep
        // offering them.
        through_device_ = true;
    }
    // The options are captured by value, so every device opened later gets the options of this
    // call.
    ec::set_device_opener([this, options](uint8_t index) -> Result<std::unique_ptr<ec::EcDevice>> {
        std::shared_ptr<EcSimMaster> m;
        {
            std::lock_guard lk(mu_);
            auto it = masters_.find(index);
            if (it != masters_.end()) m = it->second;
        }
        if (!m)
            return Error::format("Failed to open {}: {}", ec::device_path(index),
                                 ec::os_error(ENOENT).message());
        return make_sim_device(std::move(m), options);
    });
}

EcSimMaster& SimMasterFactory::master(uint8_t index) {
    std::lock_guard lk(mu_);
    // at() throws std::out_of_range for an index with no master. The reference outlives the lock,
    // so it stays valid only while something still owns that master.
    return *masters_.at(index);
}

EcSimMaster& SimMasterFactory::add_master(uint8_t index) {
    // Allocated before locking, so the mutex is held only for the map update. Replacing an index
    // drops only the map's share, so open ports keep the old master.
    auto m = std::make_shared<EcSimMaster>();
    std::lock_guard lk(mu_);
    masters_[index] = m;
    return *m;
}

}  // namespace velmo::sim
