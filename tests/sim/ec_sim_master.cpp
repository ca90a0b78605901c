#include "sim/ec_sim_master.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace velmo::sim {
namespace {

constexpr uint16_t kUnsigned8 = 0x0005;
constexpr uint16_t kUnsigned16 = 0x0006;
constexpr uint16_t kUnsigned32 = 0x0007;
constexpr uint16_t kUnsigned64 = 0x001B;
constexpr uint16_t kVisibleString = 0x0009;
constexpr size_t kTextBytes = 32;

EcSimEntry number(std::string name, uint16_t bits, uint64_t value) {
    EcSimEntry e;
    e.name = std::move(name);
    e.bit_length = bits;
    e.data_type = bits == 8    ? kUnsigned8
                  : bits == 16 ? kUnsigned16
                  : bits == 32 ? kUnsigned32
                               : kUnsigned64;
    for (size_t i = 0; i < bits / 8u; ++i)
        e.value.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return e;
}

EcSimEntry text(std::string name, const std::string& value) {
    EcSimEntry e;
    e.name = std::move(name);
    e.bit_length = kTextBytes * 8;
    e.data_type = kVisibleString;
    e.value.assign(kTextBytes, 0);
    std::copy_n(value.begin(), std::min(value.size(), kTextBytes), e.value.begin());
    return e;
}

// Subindex 0 holds the highest subindex; every subindex below it exists (the
// slave lists them all), unused ones as reserved bytes.
void add_max_subindex(EcSimObject& object) {
    uint8_t max = object.entries.empty() ? 0 : object.entries.rbegin()->first;
    for (unsigned sub = 1; sub < max; ++sub)
        if (!object.entries.count(static_cast<uint8_t>(sub)))
            object.entries[static_cast<uint8_t>(sub)] = number("reserved", 8, 0);
    object.entries[0] = number("SubIndex 000", 8, max);
}

EcSimObject hand_object(const HandProfile& p) {
    EcSimObject o{0x8000, "Hand", {}};
    o.entries[1] = number("sku_type", 8, p.sku_code);
    o.entries[2] = number("led_enabled", 8, 1);
    o.entries[3] = number("buzzer_enabled", 8, 1);
    o.entries[4] = number("vibration_enabled", 8, 0);
    o.entries[5] = number("unit_mode", 8, 0);
    o.entries[6] = number("calibrate_position", 8, 0);
    o.entries[7] = number("auto_calibration", 8, 1);
    o.entries[8] = number("turbo_mode", 8, 0);
    o.entries[9] = number("turbo_config", 32, 0);
    for (uint8_t finger = 1; finger <= 6; ++finger)
        o.entries[finger + 9] = number("protected_current_" + std::to_string(finger), 16, 1000);
    o.entries[16] = number("thumb_aux_lock_current", 16, 500);
    o.entries[17] = text("ctrl_fw_version", p.firmware_version);
    o.entries[18] = text("ctrl_sn", p.serial_number);
    o.entries[19] = text("wrist_fw_version", p.firmware_version);
    o.entries[20] = text("wrist_sn", p.serial_number + "W");
    o.entries[21] = number("foe_type", 8, 0);
    o.entries[22] = number("foe_access_code", 64, 0);
    add_max_subindex(o);
    return o;
}

// Capacitive hands name 0x8010:6 "touch_vendor"; pressure hands also have
// 0x8010:20 "palm_touch_sn". Other kinds show neither name.
std::optional<EcSimObject> touch_object(const HandProfile& p) {
    if (p.touch_vendor == 0) return std::nullopt;
    EcSimObject o{0x8010, "Touch", {}};
    for (uint8_t finger = 1; finger <= 5; ++finger) {
        o.entries[finger] = number("calibrate_" + std::to_string(finger), 8, 0);
        o.entries[finger + 6] = number("reset_" + std::to_string(finger), 8, 0);
    }
    bool marked = p.touch_vendor == 1 || p.touch_vendor == 2;
    o.entries[6] = number(marked ? "touch_vendor" : "sensor_kind", 8, p.touch_vendor);
    if (p.touch_vendor == 2) o.entries[20] = text("palm_touch_sn", p.serial_number + "P");
    add_max_subindex(o);
    return o;
}

EcSimPdoEntry pdo_entry(uint16_t index, uint8_t sub, size_t size, std::string name) {
    return EcSimPdoEntry{index, sub, static_cast<uint8_t>(size * 8), size, std::move(name)};
}

EcRequestRecord rec(EcRequest r, uint16_t position = 0, uint16_t index = 0, uint8_t subindex = 0,
                    std::vector<uint8_t> data = {}, std::string text = {}) {
    return EcRequestRecord{r, position, index, subindex, std::move(data), std::move(text)};
}

std::vector<uint8_t> words(const uint16_t* values, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<uint8_t>(values[i]));
        out.push_back(static_cast<uint8_t>(values[i] >> 8));
    }
    return out;
}

}  // namespace

const char* request_name(EcRequest r) {
    static constexpr const char* kNames[] = {
        "reserve",
        "request_state",
        "slave_info",
        "sdo_info",
        "sdo_entry_info",
        "sdo_upload",
        "sdo_download",
        "foe_write",
        "pdo_info",
        "pdo_entry_info",
        "slave_config",
        "assign_pdo",
        "register_pdo_entry",
        "configure_dc",
        "create_domain",
        "activate",
        "deactivate",
        "send",
        "receive",
        "master_state",
        "sync_reference_clock_to",
        "sync_reference_clock",
        "sync_slave_clocks",
        "reference_clock_time",
        "domain_image",
        "process_domain",
        "queue_domain",
    };
    return kNames[static_cast<size_t>(r)];
}

EcSimEntry* EcSimSlave::entry(uint16_t index, uint8_t subindex) {
    for (EcSimObject& o : dictionary) {
        if (o.index != index) continue;
        auto it = o.entries.find(subindex);
        return it == o.entries.end() ? nullptr : &it->second;
    }
    return nullptr;
}

EcSimSlave hand_slave(const HandProfile& p) {
    EcSimSlave s;
    s.vendor_id = kSimVendorId;
    s.product_code = kSimProductCode;

    EcSimObject device_type{0x1000, "Device type", {}};
    device_type.entries[0] = number("Device type", 32, 0x1389);
    s.dictionary.push_back(device_type);
    EcSimObject identity{0x1018, "Identity", {}};
    identity.entries[1] = number("Vendor ID", 32, kSimVendorId);
    identity.entries[2] = number("Product code", 32, kSimProductCode);
    add_max_subindex(identity);
    s.dictionary.push_back(identity);
    s.dictionary.push_back(hand_object(p));
    if (auto touch = touch_object(p)) s.dictionary.push_back(*touch);
    EcSimObject status{0x6000, "Motor status", {}};
    status.entries[1] = number("positions", 8, 0);
    add_max_subindex(status);
    s.dictionary.push_back(status);

    s.rx_pdo = {0x1600,
                "RxPDO",
                {pdo_entry(0x7000, 1, 2, "control_mode"), pdo_entry(0x7000, 2, 12, "params_1"),
                 pdo_entry(0x7000, 3, 12, "params_2"), pdo_entry(0x7010, 1, 1, "finger_mode"),
                 pdo_entry(0x7010, 2, 1, "finger_id"), pdo_entry(0x7010, 3, 2, "param_1"),
                 pdo_entry(0x7010, 4, 2, "param_2")}};
    s.tx_pdo = {0x1A00,
                "TxPDO",
                {pdo_entry(0x6000, 1, 12, "positions"), pdo_entry(0x6000, 2, 12, "speeds"),
                 pdo_entry(0x6000, 3, 12, "currents"), pdo_entry(0x6000, 4, 12, "states")}};
    if (p.touch_vendor == 1) {
        for (uint8_t f = 1; f <= 5; ++f)
            s.tx_pdo.entries.push_back(pdo_entry(0x6010, f, 12, "finger_" + std::to_string(f)));
    } else if (p.touch_vendor == 2) {
        for (uint8_t f = 1; f <= 5; ++f)
            s.tx_pdo.entries.push_back(pdo_entry(0x6010, f, 18, "finger_" + std::to_string(f)));
        s.tx_pdo.entries.push_back(pdo_entry(0x6010, 6, 92, "palm"));  // 736 bits, reported cut
        s.tx_pdo.entries.push_back(pdo_entry(0x6010, 7, 12, "summary"));
    }
    auto regs = p.motor_status_registers();
    for (uint8_t part = 0; part < 4; ++part)
        s.pdo_values[{0x6000, static_cast<uint8_t>(part + 1)}] = words(&regs[part * 6], 6);
    return s;
}

class EcSimMaster::InFlight {
  public:
    explicit InFlight(EcSimMaster& m) : m_(m) {
        int now = ++m_.in_flight_;
        int max = m_.max_in_flight_.load();
        while (now > max && !m_.max_in_flight_.compare_exchange_weak(max, now)) {
        }
    }
    ~InFlight() { --m_.in_flight_; }

  private:
    EcSimMaster& m_;
};

uint16_t EcSimMaster::add_slave(EcSimSlave slave) {
    std::lock_guard lk(mu_);
    slaves_.push_back(std::move(slave));
    return static_cast<uint16_t>(slaves_.size() - 1);
}

size_t EcSimMaster::slave_count() const {
    std::lock_guard lk(mu_);
    return slaves_.size();
}

void EcSimMaster::fail(EcRequest request, int errnum, int times) {
    std::lock_guard lk(mu_);
    failures_[request] = {errnum, times};
}

void EcSimMaster::fail_sdo_position(uint16_t sdo_position, int errnum) {
    std::lock_guard lk(mu_);
    unreadable_sdo_positions_[sdo_position] = errnum;
}

void EcSimMaster::set_upload_delay(std::chrono::microseconds delay) {
    std::lock_guard lk(mu_);
    upload_delay_ = delay;
}

void EcSimMaster::set_interface_version(unsigned version) {
    std::lock_guard lk(mu_);
    interface_version_ = version;
}

unsigned EcSimMaster::interface_version() const {
    std::lock_guard lk(mu_);
    return interface_version_;
}

std::vector<EcRequestRecord> EcSimMaster::requests() const {
    std::lock_guard lk(mu_);
    return log_;
}

std::vector<EcRequestRecord> EcSimMaster::requests(EcRequest kind) const {
    std::vector<EcRequestRecord> out;
    for (auto& r : requests())
        if (r.request == kind) out.push_back(r);
    return out;
}

size_t EcSimMaster::count(EcRequest kind) const {
    return requests(kind).size();
}

void EcSimMaster::clear_requests() {
    std::lock_guard lk(mu_);
    log_.clear();
}

bool EcSimMaster::reserved() const {
    std::lock_guard lk(mu_);
    return reserved_;
}

bool EcSimMaster::active() const {
    std::lock_guard lk(mu_);
    return active_;
}

int EcSimMaster::begin(EcRequestRecord record) {
    EcRequest kind = record.request;
    log_.push_back(std::move(record));
    auto it = failures_.find(kind);
    if (it == failures_.end()) return 0;
    auto [errnum, remaining] = it->second;
    if (remaining > 0 && --it->second.second == 0) failures_.erase(it);
    return -errnum;
}

EcSimSlave* EcSimMaster::slave_locked(uint16_t position) {
    return position < slaves_.size() ? &slaves_[position] : nullptr;
}

int EcSimMaster::entry_locked(uint16_t position, uint16_t index, uint8_t subindex,
                              EcSimEntry*& entry) {
    EcSimSlave* s = slave_locked(position);
    if (s == nullptr) return -EINVAL;
    entry = s->entry(index, subindex);
    return entry == nullptr ? -EIO : 0;  // the slave aborts: no such entry
}

int EcSimMaster::pdo_locked(uint16_t position, uint8_t sync_index, uint16_t pdo_position,
                            const EcSimPdo*& pdo) {
    EcSimSlave* s = slave_locked(position);
    if (s == nullptr || pdo_position != 0 || (sync_index != 2 && sync_index != 3)) return -ENOENT;
    pdo = sync_index == 2 ? &s->rx_pdo : &s->tx_pdo;
    return 0;
}

void EcSimMaster::release() {
    std::lock_guard lk(mu_);
    reserved_ = false;
    end_activation_locked();
}

void EcSimMaster::end_activation_locked() {
    active_ = false;
    configs_.clear();
    domain_sizes_.clear();
    domain_offsets_.clear();
    registrations_.clear();
    image_.clear();
}

int EcSimMaster::reserve() {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::Reserve))) return rc;
    if (reserved_) return -EBUSY;
    reserved_ = true;
    return 0;
}

int EcSimMaster::request_state(uint16_t position, uint8_t state) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::RequestState, position, state))) return rc;
    EcSimSlave* s = slave_locked(position);
    if (s == nullptr) return -EINVAL;
    s->al_state = state;
    return 0;
}

int EcSimMaster::slave_info(uint16_t position, ec::SlaveInfo& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SlaveInfo, position))) return rc;
    EcSimSlave* s = slave_locked(position);
    if (s == nullptr) return -EINVAL;
    out = ec::SlaveInfo{position,
                        s->vendor_id,
                        s->product_code,
                        s->al_state,
                        static_cast<uint16_t>(s->dictionary.size()),
                        "Velmo hand"};
    return 0;
}

int EcSimMaster::sdo_info(uint16_t position, uint16_t sdo_position, ec::SdoInfo& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SdoInfo, position, sdo_position))) return rc;
    if (auto it = unreadable_sdo_positions_.find(sdo_position);
        it != unreadable_sdo_positions_.end())
        return -it->second;
    EcSimSlave* s = slave_locked(position);
    if (s == nullptr || sdo_position >= s->dictionary.size()) return -EINVAL;
    const EcSimObject& o = s->dictionary[sdo_position];
    uint8_t max = o.entries.empty() ? 0 : o.entries.rbegin()->first;
    out = ec::SdoInfo{o.index, max, 9, o.name};
    return 0;
}

int EcSimMaster::sdo_entry_info(uint16_t position, uint16_t index, uint8_t subindex,
                                ec::SdoEntryInfo& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SdoEntryInfo, position, index, subindex))) return rc;
    EcSimEntry* e = nullptr;
    if (int rc = entry_locked(position, index, subindex, e)) return rc;
    out = ec::SdoEntryInfo{e->bit_length, e->data_type, {1, 1, 1}, {1, 1, 0}, e->name};
    return 0;
}

int EcSimMaster::sdo_upload(uint16_t position, uint16_t index, uint8_t subindex, uint8_t* buffer,
                            size_t size, size_t& copied) {
    InFlight f(*this);
    std::chrono::microseconds delay;
    {
        std::lock_guard lk(mu_);
        delay = upload_delay_;
    }
    // Outside the lock: a caller that does not serialise its requests shows as overlap.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SdoUpload, position, index, subindex))) return rc;
    EcSimEntry* e = nullptr;
    if (int rc = entry_locked(position, index, subindex, e)) return rc;
    copied = std::min(size, e->value.size());
    std::copy_n(e->value.begin(), copied, buffer);
    return 0;
}

int EcSimMaster::sdo_download(uint16_t position, uint16_t index, uint8_t subindex,
                              const uint8_t* data, size_t size) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    std::vector<uint8_t> bytes(data, data + size);
    if (int rc = begin(rec(EcRequest::SdoDownload, position, index, subindex, bytes))) return rc;
    EcSimEntry* e = nullptr;
    if (int rc = entry_locked(position, index, subindex, e)) return rc;
    e->value = std::move(bytes);
    return 0;
}

int EcSimMaster::foe_write(uint16_t position, const std::string& name, const uint8_t* data,
                           size_t size) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    std::vector<uint8_t> bytes(data, data + size);
    if (int rc = begin(rec(EcRequest::FoeWrite, position, 0, 0, bytes, name))) return rc;
    EcSimSlave* s = slave_locked(position);
    if (s == nullptr) return -EINVAL;
    if (name.size() > 32) return -ENAMETOOLONG;
    s->foe_files[name] = std::move(bytes);
    return 0;
}

int EcSimMaster::pdo_info(uint16_t position, uint8_t sync_index, uint16_t pdo_position,
                          ec::PdoInfo& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::PdoInfo, position, pdo_position, sync_index))) return rc;
    const EcSimPdo* pdo = nullptr;
    if (int rc = pdo_locked(position, sync_index, pdo_position, pdo)) return rc;
    out = ec::PdoInfo{pdo->index, static_cast<uint8_t>(pdo->entries.size()), pdo->name};
    return 0;
}

int EcSimMaster::pdo_entry_info(uint16_t position, uint8_t sync_index, uint16_t pdo_position,
                                uint16_t entry_position, ec::PdoEntryInfo& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::PdoEntryInfo, position, entry_position, sync_index)))
        return rc;
    const EcSimPdo* pdo = nullptr;
    if (int rc = pdo_locked(position, sync_index, pdo_position, pdo)) return rc;
    if (entry_position >= pdo->entries.size()) return -ENOENT;
    const EcSimPdoEntry& e = pdo->entries[entry_position];
    out = ec::PdoEntryInfo{e.index, e.subindex, e.bit_length, e.name};
    return 0;
}

int EcSimMaster::slave_config(uint16_t alias, uint16_t position, uint32_t vendor_id,
                              uint32_t product_code) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SlaveConfig, position, alias))) return rc;
    if (active_) return -EBUSY;
    configs_.push_back(Config{position, {}, std::nullopt});
    return static_cast<int>(configs_.size() - 1);
}

int EcSimMaster::assign_pdo(uint32_t config, const ec::PdoAssignment& a) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::AssignPdo, 0, a.pdo_index, a.sync_index))) return rc;
    if (config >= configs_.size()) return -EINVAL;
    configs_[config].assignments.push_back(a);
    return 0;
}

const EcSimPdoEntry* EcSimMaster::pdo_entry_locked(uint16_t position, uint16_t index,
                                                   uint8_t subindex, bool& transmit) {
    EcSimSlave* s = slave_locked(position);
    if (s == nullptr) return nullptr;
    for (const EcSimPdo* pdo : {&s->rx_pdo, &s->tx_pdo})
        for (const EcSimPdoEntry& e : pdo->entries)
            if (e.index == index && e.subindex == subindex) {
                transmit = pdo == &s->tx_pdo;
                return &e;
            }
    return nullptr;
}

int EcSimMaster::register_pdo_entry(uint32_t config, uint16_t index, uint8_t subindex,
                                    uint32_t domain, unsigned& bit_position) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::RegisterPdoEntry, 0, index, subindex))) return rc;
    if (config >= configs_.size() || domain >= domain_sizes_.size() || active_) return -EINVAL;
    // Only entries of a PDO assigned to this configuration can be registered.
    bool assigned = false;
    for (const auto& a : configs_[config].assignments)
        for (const auto& e : a.entries) assigned |= e.index == index && e.subindex == subindex;
    bool transmit = false;
    const EcSimPdoEntry* e = pdo_entry_locked(configs_[config].position, index, subindex, transmit);
    if (!assigned || e == nullptr) return -ENOENT;
    size_t offset = domain_sizes_[domain];
    domain_sizes_[domain] += e->size;
    registrations_.push_back(Registration{configs_[config].position, index, subindex, e->size,
                                          domain, offset, transmit});
    bit_position = 0;
    return static_cast<int>(offset);
}

int EcSimMaster::configure_dc(uint32_t config, const ec::DcSettings& dc) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::ConfigureDc, 0, dc.assign_activate))) return rc;
    if (config >= configs_.size()) return -EINVAL;
    configs_[config].dc = dc;
    return 0;
}

int EcSimMaster::create_domain() {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::CreateDomain))) return rc;
    if (active_) return -EBUSY;
    domain_sizes_.push_back(0);
    return static_cast<int>(domain_sizes_.size() - 1);
}

int EcSimMaster::activate() {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::Activate))) return rc;
    if (active_) return -EBUSY;
    size_t total = 0;
    domain_offsets_.clear();
    for (size_t size : domain_sizes_) {
        domain_offsets_.push_back(total);
        total += size;
    }
    if (total == 0) return -EINVAL;  // nothing to map
    image_.assign(total, 0);
    active_ = true;
    for (const Config& c : configs_)
        if (EcSimSlave* s = slave_locked(c.position)) s->al_state = ec::kAlOp;
    return static_cast<int>(total);
}

int EcSimMaster::deactivate() {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::Deactivate))) return rc;
    for (const Config& c : configs_)
        if (EcSimSlave* s = slave_locked(c.position)) s->al_state = ec::kAlPreop;
    end_activation_locked();
    return 0;
}

int EcSimMaster::send() {
    return exchange(EcRequest::Send, false);
}

int EcSimMaster::receive() {
    return exchange(EcRequest::Receive, true);
}

// receive() fills the image from the slaves' transmit entries; send() hands
// the image's receive entries to the slaves.
int EcSimMaster::exchange(EcRequest kind, bool into_image) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(kind))) return rc;
    if (!active_) return -EPERM;
    for (const Registration& r : registrations_) {
        if (r.transmit != into_image) continue;
        uint8_t* at = image_.data() + domain_offsets_[r.domain] + r.offset;
        auto& value = slaves_[r.position].pdo_values[{r.index, r.subindex}];
        if (into_image) {
            std::fill_n(at, r.size, 0);
            std::copy_n(value.begin(), std::min(value.size(), r.size), at);
        } else {
            value.assign(at, at + r.size);
        }
    }
    return 0;
}

int EcSimMaster::master_state(ec::MasterState& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::MasterState))) return rc;
    uint8_t states = 0;
    for (const EcSimSlave& s : slaves_) states |= s.al_state;
    out = ec::MasterState{static_cast<uint32_t>(slaves_.size()), states, !slaves_.empty()};
    return 0;
}

int EcSimMaster::sync_reference_clock_to(uint64_t time_ns) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SyncReferenceClockTo))) return rc;
    clock_ = static_cast<uint32_t>(time_ns);
    return 0;
}

int EcSimMaster::sync_reference_clock() {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    return begin(rec(EcRequest::SyncReferenceClock));
}

int EcSimMaster::sync_slave_clocks() {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    return begin(rec(EcRequest::SyncSlaveClocks));
}

int EcSimMaster::reference_clock_time(uint32_t& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::ReferenceClockTime))) return rc;
    clock_ += 1000;
    out = clock_;
    return 0;
}

int EcSimMaster::domain_image(uint32_t domain, uint8_t*& data, size_t& size) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::DomainImage, 0, static_cast<uint16_t>(domain)))) return rc;
    if (domain >= domain_sizes_.size()) return -EINVAL;
    data = active_ ? image_.data() + domain_offsets_[domain] : nullptr;
    size = domain_sizes_[domain];
    return 0;
}

int EcSimMaster::process_domain(uint32_t domain) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::ProcessDomain, 0, static_cast<uint16_t>(domain)))) return rc;
    return domain < domain_sizes_.size() ? 0 : -EINVAL;
}

int EcSimMaster::queue_domain(uint32_t domain) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::QueueDomain, 0, static_cast<uint16_t>(domain)))) return rc;
    return domain < domain_sizes_.size() ? 0 : -EINVAL;
}

}  // namespace velmo::sim
