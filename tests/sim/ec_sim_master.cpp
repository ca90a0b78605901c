/*
 * Simulates an EtherCAT master for tests. Each request method takes the InFlight guard, locks mu_
 * and goes through begin, which logs the request, advances dictionary fetches, fires an armed
 * rescan and injects configured failures, before acting on the slaves. slave_config, assign_pdo,
 * create_domain and register_pdo_entry build the configuration; activate lays out the process
 * image and brings slaves up. send and receive then move PDO values and the datagram states the
 * clock calls read. Device requests wait on service_cv_ for sends, which send counts and
 * deactivation or release cuts short.
 */
#include "sim/ec_sim_master.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace velmo::sim {
namespace {

// Each request reuses the position, index and subindex slots for whatever it logs; request_state,
// for example, stores the state as index.
EcRequestRecord rec(EcRequest r, uint16_t position = 0, uint16_t index = 0, uint8_t subindex = 0,
                    std::vector<uint8_t> data = {}, std::string text = {}) {
    return EcRequestRecord{r, position, index, subindex, std::move(data), std::move(text)};
}

}  // namespace

// Indexed by the enum's value, so the names must stay in EcRequest's order and count.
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
        "application_time",
    };
    return kNames[static_cast<size_t>(r)];
}

// Counts requests inside the master at once without taking mu_, so overlapping callers show even
// while they queue for the lock; the constructor raises max_in_flight_ to the new count.
class EcSimMaster::InFlight {
  public:
    explicit InFlight(EcSimMaster& m) : m_(m) {
        int now = ++m_.in_flight_;
        int max = m_.max_in_flight_.load();
        // On failure compare_exchange_weak reloads max, so the loop ends once the stored maximum
        // is at least now, whichever thread raised it.
        while (now > max && !m_.max_in_flight_.compare_exchange_weak(max, now)) {
        }
    }
    ~InFlight() { --m_.in_flight_; }

  private:
    EcSimMaster& m_;
};

// A position is an index into slaves_: the first slave is 0, and slaves are never removed here.
uint16_t EcSimMaster::add_slave(EcSimSlave slave) {
    std::lock_guard lk(mu_);
    slaves_.push_back(std::move(slave));
    return static_cast<uint16_t>(slaves_.size() - 1);
}

size_t EcSimMaster::slave_count() const {
    std::lock_guard lk(mu_);
    return slaves_.size();
}

// A positive times fails that many requests of the kind and then clears itself; 0 or below keeps
// failing for good, because begin only counts a positive remainder down. A new call replaces the
// old entry.
void EcSimMaster::fail(EcRequest request, int errnum, int times) {
    std::lock_guard lk(mu_);
    failures_[request] = {errnum, times};
}

// Applies to every slave alike: the position in a dictionary is the only key.
void EcSimMaster::fail_sdo_position(uint16_t sdo_position, int errnum) {
    std::lock_guard lk(mu_);
    unreadable_sdo_positions_[sdo_position] = errnum;
}

// Takes effect at once while active, and otherwise at the next activate.
void EcSimMaster::set_stay_preop(bool stay) {
    std::lock_guard lk(mu_);
    stay_preop_ = stay;
    if (active_) bring_up_locked();
}

// Only configured slaves move, and configs naming absent positions are skipped. A slave whose
// vendor or product code differs from its config, or every slave while stay_preop_ is set, ends in
// PREOP; the rest end in OP.
void EcSimMaster::bring_up_locked() {
    for (const Config& c : configs_)
        if (EcSimSlave* s = slave_locked(c.position))
            s->al_state =
                !stay_preop_ && s->vendor_id == c.vendor_id && s->product_code == c.product_code
                    ? ec::kAlOp
                    : ec::kAlPreop;
}

void EcSimMaster::set_link_up(bool up) {
    std::lock_guard lk(mu_);
    link_up_ = up;
}

void EcSimMaster::set_image_shortfall(size_t bytes) {
    std::lock_guard lk(mu_);
    image_shortfall_ = bytes;
}

void EcSimMaster::set_slow_cycles(std::chrono::nanoseconds duration,
                                  std::function<void(std::chrono::nanoseconds)> pass) {
    std::lock_guard lk(mu_);
    send_duration_ = duration;
    pass_send_time_ = std::move(pass);
}

void EcSimMaster::set_upload_delay(std::chrono::microseconds delay) {
    std::lock_guard lk(mu_);
    upload_delay_ = delay;
}

// count 0 starts the rescan now and drops any armed trigger. Otherwise it fires inside begin on
// the count-th later request of that kind, so that request already sees it: count 3 with SdoInfo
// fires on the third SdoInfo. replaced is stored either way.
void EcSimMaster::rescan_from(EcRequest kind, unsigned count, EcRescan what, uint16_t replaced) {
    std::lock_guard lk(mu_);
    replaced_object_ = replaced;
    if (count == 0) {
        rescan_ = what;
        rescan_trigger_.reset();
    } else {
        rescan_trigger_ = RescanTrigger{kind, count, what};
    }
}

// Replaces any earlier progress for the position, restarting its count at zero.
void EcSimMaster::fetch_dictionary(uint16_t position, EcSimDictionaryFetch fetch) {
    std::lock_guard lk(mu_);
    fetches_.insert_or_assign(position, EcSimFetchProgress(fetch));
}

// With the progress gone, the whole dictionary is visible at once.
void EcSimMaster::complete_dictionary(uint16_t position) {
    std::lock_guard lk(mu_);
    fetches_.erase(position);
}

void EcSimMaster::end_rescan() {
    std::lock_guard lk(mu_);
    rescan_ = EcRescan::None;
    rescan_trigger_.reset();
}

void EcSimMaster::set_reference_clock(bool present) {
    std::lock_guard lk(mu_);
    reference_clock_ = present;
}

// Bumping foe_pace_changes_ is what releases a stalled FoE write, which waits for the count to
// change, even when the new pace equals the old one.
void EcSimMaster::set_foe_pace(EcFoePace pace) {
    std::lock_guard lk(mu_);
    foe_pace_ = pace;
    ++foe_pace_changes_;
    service_cv_.notify_all();
}

uint64_t EcSimMaster::foe_packets_moved() const {
    std::lock_guard lk(mu_);
    return foe_packets_moved_;
}

int EcSimMaster::foe_writes_stalled() const {
    std::lock_guard lk(mu_);
    return foe_writes_stalled_;
}

EcDatagramState EcSimMaster::datagram_state(EcDatagram d) const {
    std::lock_guard lk(mu_);
    return datagrams_[static_cast<size_t>(d)];
}

uint64_t EcSimMaster::unmatched_replies() const {
    std::lock_guard lk(mu_);
    return unmatched_;
}

uint64_t EcSimMaster::overwritten_datagrams() const {
    std::lock_guard lk(mu_);
    return overwritten_;
}

uint64_t EcSimMaster::reference_clock_reads() const {
    std::lock_guard lk(mu_);
    return clock_reads_;
}

void EcSimMaster::set_interface_version(unsigned version) {
    std::lock_guard lk(mu_);
    interface_version_ = version;
}

unsigned EcSimMaster::interface_version() const {
    std::lock_guard lk(mu_);
    return interface_version_;
}

// Returns a copy, so callers can go through it while requests keep coming.
std::vector<EcRequestRecord> EcSimMaster::requests() const {
    std::lock_guard lk(mu_);
    return log_;
}

// Copies the log once under the lock and filters outside it.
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

// Called with mu_ held. The request is logged and advances every fetch even if it then fails; an
// armed rescan can fire before the request is served; and an injected failure returns its negative
// errno so the caller stops there.
int EcSimMaster::begin(EcRequestRecord record) {
    EcRequest kind = record.request;
    log_.push_back(std::move(record));
    for (auto& [position, fetch] : fetches_) fetch.served();
    if (rescan_trigger_ && rescan_trigger_->kind == kind && --rescan_trigger_->remaining == 0) {
        rescan_ = rescan_trigger_->what;
        rescan_trigger_.reset();
    }
    auto it = failures_.find(kind);
    if (it == failures_.end()) return 0;
    auto [errnum, remaining] = it->second;
    // The structured binding copied the pair, so the count is decremented through the iterator to
    // change the stored one.
    if (remaining > 0 && --it->second.second == 0) failures_.erase(it);
    return -errnum;
}

EcSimSlave* EcSimMaster::slave_locked(uint16_t position) {
    return position < slaves_.size() ? &slaves_[position] : nullptr;
}

// While slaves are gone in a rescan, no position is listed; callers using slave_locked, such as
// request_state, the PDO calls and foe_write, still reach the slave.
EcSimSlave* EcSimMaster::listed_slave_locked(uint16_t position) {
    return rescan_ == EcRescan::SlavesGone ? nullptr : slave_locked(position);
}

const EcSimFetchProgress* EcSimMaster::fetch_locked(uint16_t position) const {
    auto it = fetches_.find(position);
    return it == fetches_.end() ? nullptr : &it->second;
}

// Only an object present in the dictionary can be hidden; no fetch for the position, a position
// out of range or an unknown index hides nothing.
bool EcSimMaster::fetch_hides_entry_locked(uint16_t position, uint16_t index,
                                           uint8_t subindex) const {
    const EcSimFetchProgress* fetch = fetch_locked(position);
    if (fetch == nullptr || position >= slaves_.size()) return false;
    const EcSimSlave& s = slaves_[position];
    for (size_t i = 0; i < s.dictionary.size(); ++i)
        if (s.dictionary[i].index == index) return !fetch->fetched(s, i, subindex);
    return false;
}

// Checks, in order: a listed slave, a dictionary not dropped, the entry already fetched, the
// object not the replaced one, and the slave having the entry. Unlike the request methods, it is
// not logged and serves no fetch step.
bool EcSimMaster::lists_entry(uint16_t position, uint16_t index, uint8_t subindex) {
    std::lock_guard lk(mu_);
    EcSimSlave* s = listed_slave_locked(position);
    if (s == nullptr || rescan_ == EcRescan::DictionaryDropped) return false;
    if (fetch_hides_entry_locked(position, index, subindex)) return false;
    if (rescan_ == EcRescan::ObjectReplaced && index == replaced_object_) return false;
    return s->entry(index, subindex) != nullptr;
}

// The errors tell a slave not listed (EINVAL) from a missing entry (EIO).
int EcSimMaster::entry_locked(uint16_t position, uint16_t index, uint8_t subindex,
                              EcSimEntry*& entry) {
    EcSimSlave* s = listed_slave_locked(position);
    if (s == nullptr) return -EINVAL;
    entry = s->entry(index, subindex);
    return entry == nullptr ? -EIO : 0;  // the slave aborts: no such entry
}

// Only PDO position 0 exists, on sync index 2 (the receive PDO) or 3 (the transmit PDO); anything
// else is ENOENT.
int EcSimMaster::pdo_locked(uint16_t position, uint8_t sync_index, uint16_t pdo_position,
                            const EcSimPdo*& pdo) {
    EcSimSlave* s = slave_locked(position);
    if (s == nullptr || pdo_position != 0 || (sync_index != 2 && sync_index != 3)) return -ENOENT;
    pdo = sync_index == 2 ? &s->rx_pdo : &s->tx_pdo;
    return 0;
}

// Drops the reservation and everything configuration and activation built; slave AL states stay as
// they are.
void EcSimMaster::release() {
    std::lock_guard lk(mu_);
    reserved_ = false;
    end_activation_locked();
}

// notify_all lets device requests waiting for sends return, now that active_ is false.
void EcSimMaster::end_activation_locked() {
    active_ = false;
    datagrams_.fill(EcDatagramState::Idle);
    service_cv_.notify_all();
    configs_.clear();
    domain_sizes_.clear();
    domain_offsets_.clear();
    registrations_.clear();
    image_.clear();
}

// A second reserve without a release fails with EBUSY, and it is still logged.
int EcSimMaster::reserve() {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::Reserve))) return rc;
    if (reserved_) return -EBUSY;
    reserved_ = true;
    return 0;
}

// Sets the AL state to the given value without checking it, and reaches the slave even while
// slaves are gone in a rescan.
int EcSimMaster::request_state(uint16_t position, uint8_t state) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::RequestState, position, state))) return rc;
    EcSimSlave* s = slave_locked(position);
    if (s == nullptr) return -EINVAL;
    s->al_state = state;
    return 0;
}

// sdo_count is the number of objects, 0 after a dropped dictionary, and while a fetch runs the
// number listed so far; a count of 0 stays 0 under a fetch.
int EcSimMaster::slave_info(uint16_t position, ec::SlaveInfo& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SlaveInfo, position))) return rc;
    EcSimSlave* s = listed_slave_locked(position);
    if (s == nullptr) return -EINVAL;
    out = ec::SlaveInfo{};
    out.position = position;
    out.vendor_id = s->vendor_id;
    out.product_code = s->product_code;
    out.al_state = s->al_state;
    out.sdo_count = rescan_ == EcRescan::DictionaryDropped
                        ? uint16_t{0}
                        : static_cast<uint16_t>(s->dictionary.size());
    if (const EcSimFetchProgress* fetch = fetch_locked(position); fetch != nullptr && out.sdo_count)
        out.sdo_count = static_cast<uint16_t>(fetch->listed(*s));
    out.name = "Velmo hand";
    return 0;
}

// Checks run in order: an injected error for the position, a listed slave, a dictionary not
// dropped, a position in range, and a position the fetch has already listed. Then two overrides
// apply, the later one winning: an undescribed object loses its name and maximum subindex, and the
// replaced object shows as another index.
int EcSimMaster::sdo_info(uint16_t position, uint16_t sdo_position, ec::SdoInfo& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SdoInfo, position, sdo_position))) return rc;
    if (auto it = unreadable_sdo_positions_.find(sdo_position);
        it != unreadable_sdo_positions_.end())
        return -it->second;
    EcSimSlave* s = listed_slave_locked(position);
    if (s == nullptr || rescan_ == EcRescan::DictionaryDropped ||
        sdo_position >= s->dictionary.size())
        return -EINVAL;
    const EcSimFetchProgress* fetch = fetch_locked(position);
    if (fetch != nullptr && sdo_position >= fetch->listed(*s)) return -EINVAL;
    const EcSimObject& o = s->dictionary[sdo_position];
    out = ec::SdoInfo{o.index, o.max_subindex(), 9, o.name};
    // Listed, not yet described: no maximum subindex, no name.
    if (fetch != nullptr && !fetch->described(*s, sdo_position))
        out = ec::SdoInfo{o.index, 0, 9, ""};
    // The re-read dictionary holds another object at this place.
    if (rescan_ == EcRescan::ObjectReplaced && o.index == replaced_object_)
        out = ec::SdoInfo{0x2000, 0, 9, "replaced"};
    return 0;
}

int EcSimMaster::sdo_entry_info(uint16_t position, uint16_t index, uint8_t subindex,
                                ec::SdoEntryInfo& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SdoEntryInfo, position, index, subindex))) return rc;
    // The master answers an entry it has not read yet as one it does not list.
    if (fetch_hides_entry_locked(position, index, subindex)) return -EINVAL;
    EcSimEntry* e = nullptr;
    if (int rc = entry_locked(position, index, subindex, e)) return rc;
    out = ec::SdoEntryInfo{e->bit_length, e->data_type, {1, 1, 1}, {1, 1, 0}, e->name};
    return 0;
}

// Reads the delay under the lock, sleeps without it, then locks again; the request is logged only
// after the sleep, so the log follows the order in which uploads wake.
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
    // A value longer than the buffer is cut to size here without an error.
    copied = std::min(size, e->value.size());
    std::copy_n(e->value.begin(), copied, buffer);
    return 0;
}

// The written bytes replace the value whole, so the entry's length can change.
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

// The bytes and name are logged before any check, so a refused write still shows in requests(). A
// name over 32 characters fails with ENAMETOOLONG, and a file of the same name is replaced.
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

// Returns the config's index, the handle that assign_pdo, register_pdo_entry and configure_dc
// take; it is refused only while active.
int EcSimMaster::slave_config(uint16_t alias, uint16_t position, uint32_t vendor_id,
                              uint32_t product_code) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SlaveConfig, position, alias))) return rc;
    if (active_) return -EBUSY;
    configs_.push_back(Config{position, vendor_id, product_code, {}, std::nullopt});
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

// Searches the receive PDO first, then the transmit PDO; transmit tells which one matched, and
// that sets the direction in which exchange copies the entry.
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

// The entry must be in a PDO assigned to the config and also in the slave's PDOs. Its offset is
// the domain's size so far, so entries pack in registration order: 2 bytes and then 12 bytes in a
// fresh domain get offsets 0 and 2 and leave the domain 14 bytes long. The bit position is always
// 0.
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

// Domains follow each other in creation order in one image: sizes 14 and 60 give offsets 0 and 14
// and a return of 74. With nothing registered, activation fails and active_ stays false.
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
    bring_up_locked();
    return static_cast<int>(total);
}

// Configured slaves drop to PREOP before the configuration is cleared; the reservation stays.
int EcSimMaster::deactivate() {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::Deactivate))) return rc;
    for (const Config& c : configs_)
        if (EcSimSlave* s = slave_locked(c.position)) s->al_state = ec::kAlPreop;
    end_activation_locked();
    return 0;
}

// The slow-cycle time is spent before the exchange and outside the lock, in the test's callback or
// by sleeping. The send is counted and waiters are woken after the exchange, even when it failed.
int EcSimMaster::send() {
    std::chrono::nanoseconds duration;
    std::function<void(std::chrono::nanoseconds)> pass;
    {
        std::lock_guard lk(mu_);
        duration = send_duration_;
        pass = pass_send_time_;
    }
    if (duration.count() > 0) {
        if (pass)
            pass(duration);
        else
            std::this_thread::sleep_for(duration);
    }
    int rc = exchange(EcRequest::Send, false);
    std::lock_guard lk(mu_);
    ++sends_;
    service_cv_.notify_all();
    return rc;
}

void EcSimMaster::set_cycles_per_device_request(unsigned cycles) {
    std::lock_guard lk(mu_);
    cycles_per_device_request_ = cycles;
}

// Waiters are woken to check again; while hold is set they stay blocked whatever the send count.
void EcSimMaster::hold_device_requests(bool hold) {
    std::lock_guard lk(mu_);
    hold_device_requests_ = hold;
    service_cv_.notify_all();
}

uint64_t EcSimMaster::sends() const {
    std::lock_guard lk(mu_);
    return sends_;
}

int EcSimMaster::device_requests_waiting() const {
    std::lock_guard lk(mu_);
    return device_requests_waiting_;
}

void EcSimMaster::await_service() {
    std::unique_lock lk(mu_);
    await_cycles_locked(lk, cycles_per_device_request_);
}

// The target is fixed at entry: cycles 2 with 10 sends so far waits until sends_ reaches 12. Held
// requests stay blocked even after enough sends, and losing activation frees every waiter.
void EcSimMaster::await_cycles_locked(std::unique_lock<std::mutex>& lk, uint64_t cycles) {
    const uint64_t until = sends_ + cycles;
    ++device_requests_waiting_;
    service_cv_.wait(lk, [&] { return !active_ || (!hold_device_requests_ && sends_ >= until); });
    --device_requests_waiting_;
}

// Each FoE data packet fills the slave's configured transmit mailbox less its
// mailbox and FoE headers, whatever its receive mailbox is.
int EcSimMaster::await_foe_packets(uint16_t position, size_t size) {
    // Returns 0 at once for an unknown slave or a pace with no steps per packet; ETIMEDOUT comes
    // only from a stall.
    constexpr size_t kHeaders = 12;
    constexpr size_t kDefaultMailbox = 128;
    std::unique_lock lk(mu_);
    EcSimSlave* s = slave_locked(position);
    const EcFoePace pace = foe_pace_;
    if (s == nullptr || pace.steps_per_packet == 0) return 0;
    const bool boot = (s->al_state & 0x0F) == 3;
    const uint16_t tx = boot ? s->boot_tx_mailbox_size : s->tx_mailbox_size;
    const size_t mailbox = tx > kHeaders ? tx : kDefaultMailbox;
    // With a 128-byte mailbox each packet carries 116 bytes: 1000 bytes take 1000/116 + 1 = 9
    // packets, and exactly 232 bytes take 3, the last one empty.
    const uint64_t packets = size / (mailbox - kHeaders) + 1;  // the last one may be empty
    const uint64_t changes = foe_pace_changes_;
    // The n-th step ends no earlier than n ticks and, while active, n sends
    // after the write began: counted from the start, so the waits' own
    // latencies do not add up over hundreds of steps.
    const uint64_t sends_at_start = sends_;
    uint64_t steps = 0;
    auto due = std::chrono::steady_clock::now();
    for (uint64_t p = 0; p < packets; ++p) {
        // A stall is counted in foe_writes_stalled_ and waits, with the lock released, until
        // set_foe_pace is called again, then fails; packets already moved stay counted.
        if (pace.stall_after && p >= *pace.stall_after) {
            ++foe_writes_stalled_;
            service_cv_.wait(lk, [&] { return foe_pace_changes_ != changes; });
            --foe_writes_stalled_;
            return ETIMEDOUT;
        }
        for (unsigned step = 0; step < pace.steps_per_packet; ++step) {
            ++steps;
            due += pace.tick;
            // A wait_until whose predicate is never true acts as a timed sleep that releases the
            // lock until the absolute due time; the next wait then also needs the matching number
            // of sends, unless the master is inactive.
            service_cv_.wait_until(lk, due, [] { return false; });
            service_cv_.wait(lk, [&] { return !active_ || sends_ >= sends_at_start + steps; });
        }
        ++foe_packets_moved_;
    }
    return 0;
}

int EcSimMaster::receive() {
    return exchange(EcRequest::Receive, true);
}

// receive() fills the image from the slaves' transmit entries; send() hands
// the image's receive entries to the slaves.
int EcSimMaster::exchange(EcRequest kind, bool into_image) {
    // Datagrams move one stage per call: send turns Queued into Sent, and receive turns Sent into
    // Received. Replies orphaned by requeueing reach unmatched_ only at a receive.
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(kind))) return rc;
    if (!active_) return -EPERM;
    for (EcDatagramState& d : datagrams_) {
        if (!into_image && d == EcDatagramState::Queued) d = EcDatagramState::Sent;
        if (into_image && d == EcDatagramState::Sent) d = EcDatagramState::Received;
    }
    if (into_image) {
        unmatched_ += orphaned_replies_;
        orphaned_replies_ = 0;
    }
    for (const Registration& r : registrations_) {
        if (r.transmit != into_image) continue;
        uint8_t* at = image_.data() + domain_offsets_[r.domain] + r.offset;
        auto& value = slaves_[r.position].pdo_values[{r.index, r.subindex}];
        if (into_image) {
            // The slot is zeroed first, so a slave value shorter than the slot leaves zeros after
            // it, not old bytes.
            std::fill_n(at, r.size, 0);
            std::copy_n(value.begin(), std::min(value.size(), r.size), at);
        } else if (!std::equal(value.begin(), value.end(), at, at + r.size)) {
            value.assign(at, at + r.size);
            slaves_[r.position].received[{r.index, r.subindex}].push_back(value);
        }
    }
    if (!into_image)
        for (EcSimSlave& s : slaves_) follow_commands(s);
    return 0;
}

// AL states are ORed over all slaves, and the link shows as up only with at least one slave.
int EcSimMaster::master_state(ec::MasterState& out) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::MasterState))) return rc;
    uint8_t states = 0;
    for (const EcSimSlave& s : slaves_) states |= s.al_state;
    out = ec::MasterState{static_cast<uint32_t>(slaves_.size()), states,
                          link_up_ && !slaves_.empty()};
    return 0;
}

int EcSimMaster::application_time(uint64_t) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    return begin(rec(EcRequest::ApplicationTime));
}

// Requeueing a Sent datagram orphans its reply, which is counted at the next receive; requeueing a
// Queued one counts as overwritten. Either way it ends Queued.
void EcSimMaster::queue_locked(EcDatagram d) {
    EcDatagramState& state = datagrams_[static_cast<size_t>(d)];
    if (state == EcDatagramState::Sent) ++orphaned_replies_;  // its reply is still out
    if (state == EcDatagramState::Queued) ++overwritten_;
    state = EcDatagramState::Queued;
}

// Without a reference clock, interface versions from (1 << 8) + 6 = 262 upward get ENXIO, and
// older ones get 0 with nothing queued.
int EcSimMaster::clock_call_locked(EcDatagram d) {
    if (!reference_clock_locked()) return interface_version_ >= (1u << 8) + 6 ? -ENXIO : 0;
    queue_locked(d);
    return 0;
}

int EcSimMaster::sync_reference_clock_to(uint64_t time_ns) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SyncReferenceClockTo))) return rc;
    if (int rc = clock_call_locked(EcDatagram::ReferenceSync)) return rc;
    // Only the low 32 bits of the time are kept.
    clock_ = static_cast<uint32_t>(time_ns);
    return 0;
}

int EcSimMaster::sync_reference_clock() {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SyncReferenceClock))) return rc;
    return clock_call_locked(EcDatagram::ReferenceSync);
}

int EcSimMaster::sync_slave_clocks() {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::SyncSlaveClocks))) return rc;
    return clock_call_locked(EcDatagram::SlaveSync);
}

// The time comes with the reference-sync datagram's reply.
int EcSimMaster::reference_clock_time(uint32_t& out) {
    // The ReferenceSync datagram must have come back through a receive, or the call fails with
    // EIO. Each read first advances the clock by 1000: after a sync to 5000, two reads give 6000
    // and 7000.
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::ReferenceClockTime))) return rc;
    if (!reference_clock_locked()) return -ENXIO;
    if (datagrams_[static_cast<size_t>(EcDatagram::ReferenceSync)] != EcDatagramState::Received)
        return -EIO;
    clock_ += 1000;
    out = clock_;
    ++clock_reads_;
    return 0;
}

int EcSimMaster::domain_image(uint32_t domain, uint8_t*& data, size_t& size) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::DomainImage, 0, static_cast<uint16_t>(domain)))) return rc;
    if (domain >= domain_sizes_.size()) return -EINVAL;
    // Before activation data is null but the size is still given. image_shortfall_ shrinks the
    // reported size but never below 0: a shortfall of 4 on a 14-byte domain reports 10.
    data = active_ ? image_.data() + domain_offsets_[domain] : nullptr;
    size = domain_sizes_[domain] - std::min(image_shortfall_, domain_sizes_[domain]);
    return 0;
}

int EcSimMaster::process_domain(uint32_t domain) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::ProcessDomain, 0, static_cast<uint16_t>(domain)))) return rc;
    return domain < domain_sizes_.size() ? 0 : -EINVAL;
}

// One datagram state stands for all domains, so queueing any domain moves it.
int EcSimMaster::queue_domain(uint32_t domain) {
    InFlight f(*this);
    std::lock_guard lk(mu_);
    if (int rc = begin(rec(EcRequest::QueueDomain, 0, static_cast<uint16_t>(domain)))) return rc;
    if (domain >= domain_sizes_.size()) return -EINVAL;
    queue_locked(EcDatagram::Domain);
    return 0;
}

}  // namespace velmo::sim
