/*
 * Adapts a dynamically loaded EtherCAT master library to the EcMasterPort interface.
 * open_library_port loads the library once per process from the environment setting.
 * open_ecrt_master opens one master through it and wraps it in LibraryPort, which owns the master
 * handle and releases it on destruction. Slave configurations and domains created through the port
 * are kept in vectors and handed out as their indexes; later calls (PDO assignment, entry
 * registration, DC, domain images) look them up by that id until deactivate clears them. Every
 * library return code goes through status_of or clock_sync_of, and the cyclic calls are retried on
 * EINTR by uninterrupted.
 */
#include "ethercat/ec_library_port.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ethercat/ecrt_library.h"
#include "runtime/log.h"

namespace velmo::ec {
namespace {

constexpr std::string_view kMasterTarget = "qz_velmo_sdk::ethercat::ec_master";

// Records the library fills sit in a larger buffer, so a library whose record
// grew at its end can never write past our memory.
template <typename T>
union Roomy {
    // Zeroes the whole union, which is as large as the larger of T and room, so any field the
    // library leaves unwritten reads as 0.
    Roomy() { std::memset(room, 0, sizeof room); }
    T record;
    unsigned char room[1024];
};

// The library's results: 0 or a positive value on success, a negated errno on failure.
Status status_of(int rc) {
    // A negative code is a negated errno: -5 becomes os_error(5). Zero and any positive value,
    // such as an offset the call returns, are success.
    if (rc < 0) return os_error(-rc);
    return {};
}

// A 1.6 library takes the master's lock interruptibly in its cyclic calls: a
// signal that came first withdrew the call before it began, so it is made
// again at once, in the same cycle.
template <typename Call>
int uninterrupted(Call&& call) {
    // Each retry is a full new call through the same lambda; only -EINTR repeats it, and any other
    // result, success or failure, is returned as it is.
    int rc = call();
    while (rc == -EINTR) rc = call();
    return rc;
}

// A clock call: ENXIO is a bus without a reference clock, not a failure.
Result<ClockSync> clock_sync_of(int rc) {
    // -ENXIO is caught before status_of would turn it into an error. Any other negative code is an
    // error, and 0 or a positive code reports Queued.
    if (rc == -ENXIO) return ClockSync::NoReferenceClock;
    VELMO_CHECK(status_of(rc));
    return ClockSync::Queued;
}

Error not_supported() {
    return Error(std::string(kNotSupported));
}

// Owns one opened master and shares the library with every other port opened from it. configs_ and
// domains_ hold the library's handles, indexed by the ids returned to callers.
class LibraryPort final : public EcMasterPort {
  public:
    LibraryPort(std::shared_ptr<const EcrtLibrary> lib, EcrtMaster* master)
        : lib_(std::move(lib)), master_(master) {}
    ~LibraryPort() override { lib_->release_master(master_); }

    std::string description() const override {
        // The version keeps the major number in the high byte and the minor in the low one: 0x0106
        // prints as interface 1.6.
        return fmt::format("{} (interface {}.{})", lib_->path, lib_->version >> 8,
                           lib_->version & 0xFF);
    }

    bool offers(Operation op) const override {
        // All four operations are reported as missing, so ECMaster sends them to the master's
        // device instead.
        switch (op) {
            case Operation::RequestState:
            case Operation::SdoInformation:
            case Operation::SdoEntryInformation:
            case Operation::FoeWrite:
                return false;
        }
        return false;
    }

    Status reserve() override { return status_of(lib_->master_reserve(master_)); }

    Status request_state(uint16_t position, uint8_t state) override {
        // Succeeds without any library call, so a set-up that asks for PREOP carries on.
        LOG_DEBUG(kMasterTarget,
                  "AL state request 0x{:02X} for slave {} skipped: the master brings its "
                  "slaves up itself",
                  state, position);
        return {};
    }

    Result<SlaveInfo> slave_info(uint16_t position) override {
        Roomy<EcrtSlaveInfo> info;
        VELMO_CHECK(status_of(lib_->get_slave(master_, position, &info.record)));
        const EcrtSlaveInfo& r = info.record;
        SlaveInfo out;
        out.position = r.position;
        out.vendor_id = r.vendor_id;
        out.product_code = r.product_code;
        out.al_state = r.al_state;
        out.sdo_count = r.sdo_count;
        // The name may fill its array with no terminator; strnlen stops at the array's end.
        out.name.assign(r.name, strnlen(r.name, sizeof r.name));
        return out;
    }

    Result<SdoInfo> sdo_info(uint16_t, uint16_t) override { return not_supported(); }
    Result<SdoEntryInfo> sdo_entry_info(uint16_t, uint16_t, uint8_t) override {
        return not_supported();
    }

    Result<size_t> sdo_upload(uint16_t position, uint16_t index, uint8_t subindex,
                              std::span<uint8_t> buffer) override {
        size_t result_size = 0;
        uint32_t abort_code = 0;
        int rc = lib_->sdo_upload(master_, position, index, subindex, buffer.data(), buffer.size(),
                                  &result_size, &abort_code);
        VELMO_CHECK(with_abort_code(rc, abort_code));
        // Clamped to the buffer: if the library reports more bytes than the buffer holds, a caller
        // slicing the buffer by this count still stays inside it.
        return std::min(result_size, buffer.size());
    }

    Status sdo_download(uint16_t position, uint16_t index, uint8_t subindex,
                        std::span<const uint8_t> data) override {
        uint32_t abort_code = 0;
        int rc = lib_->sdo_download(master_, position, index, subindex, data.data(), data.size(),
                                    &abort_code);
        return with_abort_code(rc, abort_code);
    }

    Status foe_write(uint16_t, std::string_view, std::span<const uint8_t>) override {
        return not_supported();
    }

    Result<PdoInfo> pdo_info(uint16_t position, uint8_t sync_index,
                             uint16_t pdo_position) override {
        Roomy<EcrtPdoInfo> info;
        VELMO_CHECK(
            status_of(lib_->get_pdo(master_, position, sync_index, pdo_position, &info.record)));
        PdoInfo out;
        out.index = info.record.index;
        // A count above 255 is clamped to 255 to fit the uint8_t field.
        out.entry_count = static_cast<uint8_t>(std::min(info.record.n_entries, 255u));
        return out;
    }

    Result<PdoEntryInfo> pdo_entry_info(uint16_t position, uint8_t sync_index,
                                        uint16_t pdo_position, uint16_t entry_position) override {
        Roomy<EcrtPdoEntryInfo> info;
        VELMO_CHECK(status_of(lib_->get_pdo_entry(master_, position, sync_index, pdo_position,
                                                  entry_position, &info.record)));
        // The entry's name is left empty.
        return PdoEntryInfo{info.record.index, info.record.subindex, info.record.bit_length, ""};
    }

    Result<SlaveConfigId> create_slave_config(uint16_t alias, uint16_t position, uint32_t vendor_id,
                                              uint32_t product_code) override {
        EcrtSlaveConfig* sc = lib_->slave_config(master_, alias, position, vendor_id, product_code);
        // Uses errno from the failed call if it set one, otherwise EINVAL, so the error never
        // carries code 0.
        if (sc == nullptr) return os_error(errno != 0 ? errno : EINVAL);
        configs_.push_back(sc);
        // The id is the position in configs_: the first config gets 0, the second 1. Ids stay
        // valid until deactivate clears the vector.
        return static_cast<SlaveConfigId>(configs_.size() - 1);
    }

    Status assign_pdo(SlaveConfigId config, const PdoAssignment& a) override {
        VELMO_TRY(EcrtSlaveConfig * sc, config_of(config));
        // Order matters: the sync manager first, then its PDO assignment is cleared and this one
        // PDO added, then the PDO's mapping is cleared and rebuilt from a.entries in order. The
        // slave's defaults are therefore replaced, not extended. The first failing step returns
        // its error and no later step is made.
        VELMO_CHECK(status_of(lib_->sync_manager(sc, a.sync_index, static_cast<int>(a.direction),
                                                 static_cast<int>(a.watchdog))));
        VELMO_CHECK(status_of(lib_->pdo_assign_clear(sc, a.sync_index)));
        VELMO_CHECK(status_of(lib_->pdo_assign_add(sc, a.sync_index, a.pdo_index)));
        VELMO_CHECK(status_of(lib_->pdo_mapping_clear(sc, a.pdo_index)));
        for (const PdoEntry& e : a.entries)
            VELMO_CHECK(status_of(
                lib_->pdo_mapping_add(sc, a.pdo_index, e.index, e.subindex, e.bit_length)));
        return {};
    }

    Result<EntryRegistration> register_pdo_entry(SlaveConfigId config, uint16_t index,
                                                 uint8_t subindex, DomainId domain) override {
        VELMO_TRY(EcrtSlaveConfig * sc, config_of(config));
        VELMO_TRY(EcrtDomain * d, domain_of(domain));
        unsigned bit_position = 0;
        int rc = lib_->reg_pdo_entry(sc, index, subindex, d, &bit_position);
        VELMO_CHECK(status_of(rc));
        // A non-negative return is the entry's byte offset in the domain image; it is returned
        // with the bit position inside that byte.
        return EntryRegistration{static_cast<uint32_t>(rc), bit_position};
    }

    Status configure_dc(SlaveConfigId config, const DcSettings& dc) override {
        VELMO_TRY(EcrtSlaveConfig * sc, config_of(config));
        return status_of(lib_->slave_config_dc(sc, dc.assign_activate, dc.sync0_cycle,
                                               dc.sync0_shift, dc.sync1_cycle, dc.sync1_shift));
    }

    Result<DomainId> create_domain() override {
        EcrtDomain* d = lib_->create_domain(master_);
        // Falls back to ENOMEM when the library set no errno.
        if (d == nullptr) return os_error(errno != 0 ? errno : ENOMEM);
        domains_.push_back(d);
        return static_cast<DomainId>(domains_.size() - 1);
    }

    // An empty image cannot be mapped; the library would map nothing and report
    // success, so the loop's first cycle would meet an image that is not there.
    Result<size_t> activate() override {
        size_t size = 0;
        // Sums the sizes of all domains. With no domains the total is 0, and activation is refused
        // with EINVAL.
        for (EcrtDomain* d : domains_) size += lib_->domain_size(d);
        if (size == 0) return os_error(EINVAL);
        VELMO_CHECK(status_of(lib_->activate(master_)));
        return size;
    }

    // Configurations and domains belong to the master until it is deactivated.
    Status deactivate() override {
        // The vectors are cleared only after the library has deactivated. If deactivation fails,
        // the handles and their ids stay usable.
        VELMO_CHECK(status_of(lib_->deactivate(master_)));
        configs_.clear();
        domains_.clear();
        return {};
    }

    Status send() override {
        return status_of(uninterrupted([&] { return lib_->send(master_); }));
    }
    Status receive() override {
        return status_of(uninterrupted([&] { return lib_->receive(master_); }));
    }

    Result<MasterState> master_state() override {
        Roomy<EcrtMasterState> s;
        VELMO_CHECK(status_of(uninterrupted([&] { return lib_->state(master_, &s.record); })));
        // al_states is narrowed to 8 bits, and any nonzero link_up counts as up.
        return MasterState{s.record.slaves_responding, static_cast<uint8_t>(s.record.al_states),
                           s.record.link_up != 0};
    }

    // The master counts from 2000-01-01, 946684800 s after the Unix epoch.
    static uint64_t master_time(uint64_t unix_time_ns) {
        // 946684800 s × 10^9 = 946684800000000000 ns, which fits in uint64_t. Times before 2000
        // clamp to 0 instead of wrapping.
        constexpr uint64_t kEpoch2000Ns = 946'684'800ull * 1'000'000'000ull;
        return unix_time_ns > kEpoch2000Ns ? unix_time_ns - kEpoch2000Ns : 0;
    }
    Status set_application_time(uint64_t unix_time_ns) override {
        // A library without this call has no application time to set, and the call succeeds.
        if (!lib_->application_time) return {};
        return status_of(uninterrupted(
            [&] { return lib_->application_time(master_, master_time(unix_time_ns)); }));
    }
    // Release 1.5.2 lacks the direct form; every supported release syncs the
    // reference clock to the application time, which comes to the same.
    Result<ClockSync> sync_reference_clock_to(uint64_t unix_time_ns) override {
        // The direct form is used when the library has it. Otherwise the application time is set
        // and the reference clock synced to it. A library with neither call gets not_supported.
        if (lib_->sync_reference_clock_to)
            return clock_sync_of(uninterrupted(
                [&] { return lib_->sync_reference_clock_to(master_, master_time(unix_time_ns)); }));
        if (!lib_->application_time) return not_supported();
        // If setting the time fails, the reference clock sync is not made.
        VELMO_CHECK(set_application_time(unix_time_ns));
        return sync_reference_clock();
    }
    Result<ClockSync> sync_reference_clock() override {
        return clock_sync_of(uninterrupted([&] { return lib_->sync_reference_clock(master_); }));
    }
    Result<ClockSync> sync_slave_clocks() override {
        return clock_sync_of(uninterrupted([&] { return lib_->sync_slave_clocks(master_); }));
    }

    Result<uint32_t> reference_clock_time() override {
        uint32_t time = 0;
        VELMO_CHECK(
            status_of(uninterrupted([&] { return lib_->reference_clock_time(master_, &time); })));
        return time;
    }

    Result<std::span<uint8_t>> domain_image(DomainId domain) override {
        VELMO_TRY(EcrtDomain * d, domain_of(domain));
        uint8_t* data = lib_->domain_data(d);
        // A null image pointer becomes an error instead of a span over null.
        if (data == nullptr) return Error::format("Domain {} has no process image", domain);
        // The span's length is the domain size the library reports at this call.
        return std::span<uint8_t>(data, lib_->domain_size(d));
    }

    Status process_domain(DomainId domain) override {
        VELMO_TRY(EcrtDomain * d, domain_of(domain));
        return status_of(uninterrupted([&] { return lib_->domain_process(d); }));
    }
    Status queue_domain(DomainId domain) override {
        VELMO_TRY(EcrtDomain * d, domain_of(domain));
        return status_of(uninterrupted([&] { return lib_->domain_queue(d); }));
    }

  private:
    static Status with_abort_code(int rc, uint32_t abort_code) {
        // An abort code is only added on failure: rc -5 with abort code 0x0A0B0C0D gives errno 5's
        // text followed by ", SDO abort code 0x0A0B0C0D". An abort code of 0 gives the errno text
        // alone.
        if (rc >= 0) return {};
        if (abort_code == 0) return os_error(-rc);
        return Error::format("{}, SDO abort code 0x{:08X}", os_error(-rc).message(), abort_code);
    }

    Result<EcrtSlaveConfig*> config_of(SlaveConfigId id) const {
        // Any id at or past the end is rejected, and that includes every id after deactivate has
        // emptied the vector.
        if (id >= configs_.size()) return Error::format("Unknown slave configuration {}", id);
        return configs_[id];
    }
    Result<EcrtDomain*> domain_of(DomainId id) const {
        if (id >= domains_.size()) return Error::format("Unknown domain {}", id);
        return domains_[id];
    }

    // Shared so the library stays loaded while any port opened from it lives; master_ is released
    // through it in the destructor.
    std::shared_ptr<const EcrtLibrary> lib_;
    EcrtMaster* master_;
    std::vector<EcrtSlaveConfig*> configs_;
    std::vector<EcrtDomain*> domains_;
};

}  // namespace

Result<std::unique_ptr<EcMasterPort>> open_ecrt_master(std::shared_ptr<const EcrtLibrary> library,
                                                       uint8_t index) {
    // errno is cleared first, so a null return that left errno at 0 is told apart from a failure
    // that set it.
    errno = 0;
    EcrtMaster* master = library->open_master(index);
    if (master == nullptr) {
        int err = errno;
        if (err == 0) return Error::format("Failed to open EtherCAT master {}", index);
        return Error::format("Failed to open EtherCAT master {}: {}", index,
                             os_error(err).message());
    }
    return std::unique_ptr<EcMasterPort>(new LibraryPort(std::move(library), master));
}

Result<std::unique_ptr<EcMasterPort>> open_library_port(uint8_t index) {
    // Never destroyed: the process-data loop's thread calls into the library
    // while the process exits.
    static const auto& library = *new Result<std::shared_ptr<const EcrtLibrary>>([] {
        const char* setting = std::getenv(kEthercatLibraryVariable);
        // An unset or empty setting selects the default library name.
        std::string path =
            setting != nullptr && *setting != '\0' ? setting : kDefaultEthercatLibrary;
        return load_ecrt_library(path);
    }());
    // The load result is kept from the first call, failure included. Once loading has failed,
    // every later call returns that same error without trying again.
    if (!library) {
        LOG_DEBUG(kMasterTarget, "EtherCAT master {} not opened: {}", index,
                  library.error().message());
        return library.error();
    }
    // Each port gets its own copy of the shared library pointer.
    auto port = open_ecrt_master(*library, index);
    if (!port)
        LOG_DEBUG(kMasterTarget, "EtherCAT master {} not opened: {}", index,
                  port.error().message());
    return port;
}

}  // namespace velmo::ec
