// A stand-in for the IgH master's userspace library: the application-interface
// functions the library back end resolves, served by the simulated master. The
// tests point VELMO_ETHERCAT_LIBRARY at it. Master 0 has one capacitive-touch
// hand on its bus; other indices have no master. A few functions of its own
// (ecrt_sim_*) let a test set the reported interface version and read the
// request log.
//
// Built a second time with VELMO_ECRT_SIM_RELEASE_1_5_2 as that release's
// library: interface 1.5 and no ecrt_master_sync_reference_clock_to.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "ethercat/ecrt_abi.h"
#include "sim/ec_sim_master.h"

using velmo::sim::EcRequest;
using velmo::sim::EcSimMaster;

namespace {

// The object behind an EcrtSlaveConfig handle: the sync-manager and PDO calls build up `by_sync`,
// and each change is sent to the master as a whole assignment through resubmit.
struct SimConfig {
    EcSimMaster* master;
    uint32_t id;
    std::map<uint8_t, velmo::ec::PdoAssignment> by_sync;  // the assignment being built
};
// The object behind an EcrtDomain handle, naming the master's domain by the id create_domain
// returned.
struct SimDomain {
    EcSimMaster* master;
    uint32_t id;
};

// One process-wide state for every entry point; `mu` guards `releases`, `configs` and `domains`,
// while requests to master0 go to the simulated master directly.
struct SimLibrary {
    std::mutex mu;
    EcSimMaster master0;
    size_t releases = 0;
    // Handles already given out point into these containers, so they must only grow at the back
    // and never be erased.
    std::deque<SimConfig> configs;  // addresses stay put
    std::deque<SimDomain> domains;

    // Master 0 starts with one hand of hardware type 11; the release-1.5.2 build reports interface
    // 0x0105 from the start.
    SimLibrary() {
        master0.add_slave(velmo::sim::hand_slave(velmo::sim::HandProfile::for_hardware_type(11)));
#ifdef VELMO_ECRT_SIM_RELEASE_1_5_2
        master0.set_interface_version(0x0105);
#endif
    }
};

SimLibrary& lib() {
    // Allocated once and never deleted, so the state is never destroyed and stays valid for calls
    // made while the program exits.
    static SimLibrary* l = new SimLibrary();
    return *l;
}

// Handles are the simulated objects' own addresses: ecrt_open_master hands out &master0, and the
// config and domain calls hand out deque elements.
EcSimMaster* sim(EcrtMaster* m) {
    return reinterpret_cast<EcSimMaster*>(m);
}
SimConfig* cfg(EcrtSlaveConfig* sc) {
    return reinterpret_cast<SimConfig*>(sc);
}
SimDomain* dom(EcrtDomain* d) {
    return reinterpret_cast<SimDomain*>(d);
}
const SimDomain* dom(const EcrtDomain* d) {
    return reinterpret_cast<const SimDomain*>(d);
}

// operator[] makes an empty assignment if the sync manager was never set up; the return is the
// master's answer to the whole assignment.
int resubmit(SimConfig* c, uint8_t sync_index) {
    return c->master->assign_pdo(c->id, c->by_sync[sync_index]);
}

}  // namespace

extern "C" {

// --- Test controls ---

void ecrt_sim_set_interface_version(unsigned version) {
    lib().master0.set_interface_version(version);
}

unsigned ecrt_sim_count(const char* request) {
    // "release" is counted by this library itself; any other name counts matching entries in
    // master 0's request log, and an unknown name gives 0.
    if (std::strcmp(request, "release") == 0) {
        std::lock_guard lk(lib().mu);
        return static_cast<unsigned>(lib().releases);
    }
    unsigned n = 0;
    for (const auto& r : lib().master0.requests())
        if (std::strcmp(velmo::sim::request_name(r.request), request) == 0) ++n;
    return n;
}

// The simulated master behind index 0, for a test that puts its character device beside it.
void* ecrt_sim_master0(void) {
    return &lib().master0;
}

unsigned ecrt_sim_request_total(void) {
    return static_cast<unsigned>(lib().master0.requests().size());
}

// The application time last set (ns since 2000-01-01), 0 before any.
static std::atomic<uint64_t> last_application_time{0};
// Atomic because ecrt_master_application_time may store while a test thread reads.
uint64_t ecrt_sim_last_application_time(void) {
    return last_application_time.load();
}

// --- The application interface ---

unsigned int ecrt_version_magic(void) {
    // Reports whatever version master 0 holds, so ecrt_sim_set_interface_version changes it for
    // every later call.
    return lib().master0.interface_version();
}

EcrtMaster* ecrt_open_master(unsigned int index) {
    // Only master 0 exists; any other index fails the way a missing device would, through errno.
    if (index != 0) {
        errno = ENOENT;
        return nullptr;
    }
    return reinterpret_cast<EcrtMaster*>(&lib().master0);
}

void ecrt_release_master(EcrtMaster* m) {
    // The master is told first, then the library's own release counter goes up under the lock.
    sim(m)->release();
    std::lock_guard lk(lib().mu);
    ++lib().releases;
}

int ecrt_master_reserve(EcrtMaster* m) {
    return sim(m)->reserve();
}

int ecrt_master_get_slave(EcrtMaster* m, uint16_t position, EcrtSlaveInfo* info) {
    velmo::ec::SlaveInfo s;
    // A non-zero code from the master is passed on and `info` stays unwritten.
    if (int rc = sim(m)->slave_info(position, s)) return rc;
    // Zeroing first, and copying at most size − 1 bytes, leaves the name NUL-terminated even when
    // it is truncated.
    std::memset(info, 0, sizeof *info);
    info->position = s.position;
    info->vendor_id = s.vendor_id;
    info->product_code = s.product_code;
    info->al_state = s.al_state;
    info->sdo_count = s.sdo_count;
    std::strncpy(info->name, s.name.c_str(), sizeof info->name - 1);
    return 0;
}

int ecrt_master_sdo_upload(EcrtMaster* m, uint16_t position, uint16_t index, uint8_t subindex,
                           uint8_t* target, size_t target_size, size_t* result_size,
                           uint32_t* abort_code) {
    *abort_code = 0;
    // The master writes the reply length straight into *result_size.
    int rc = sim(m)->sdo_upload(position, index, subindex, target, target_size, *result_size);
    if (rc == -EIO) *abort_code = 0x06020000;  // object does not exist
    return rc;
}

int ecrt_master_sdo_download(EcrtMaster* m, uint16_t position, uint16_t index, uint8_t subindex,
                             const uint8_t* data, size_t size, uint32_t* abort_code) {
    *abort_code = 0;
    int rc = sim(m)->sdo_download(position, index, subindex, data, size);
    if (rc == -EIO) *abort_code = 0x06020000;
    return rc;
}

int ecrt_master_get_pdo(EcrtMaster* m, uint16_t position, uint8_t sync_index, uint16_t pos,
                        EcrtPdoInfo* pdo) {
    velmo::ec::PdoInfo info;
    if (int rc = sim(m)->pdo_info(position, sync_index, pos, info)) return rc;
    pdo->index = info.index;
    pdo->n_entries = info.entry_count;
    // Only the index and entry count are filled; callers ask for entries one at a time with
    // ecrt_master_get_pdo_entry.
    pdo->entries = nullptr;
    return 0;
}

int ecrt_master_get_pdo_entry(EcrtMaster* m, uint16_t position, uint8_t sync_index,
                              uint16_t pdo_pos, uint16_t entry_pos, EcrtPdoEntryInfo* entry) {
    velmo::ec::PdoEntryInfo info;
    if (int rc = sim(m)->pdo_entry_info(position, sync_index, pdo_pos, entry_pos, info)) return rc;
    *entry = EcrtPdoEntryInfo{info.index, info.subindex, info.bit_length};
    return 0;
}

EcrtSlaveConfig* ecrt_master_slave_config(EcrtMaster* m, uint16_t alias, uint16_t position,
                                          uint32_t vendor_id, uint32_t product_code) {
    // The master returns a config id, or a negative errno that is turned into errno plus a null
    // handle.
    int rc = sim(m)->slave_config(alias, position, vendor_id, product_code);
    if (rc < 0) {
        errno = -rc;
        return nullptr;
    }
    std::lock_guard lk(lib().mu);
    // Each call adds a new config, even for a position already configured.
    lib().configs.push_back(SimConfig{sim(m), static_cast<uint32_t>(rc), {}});
    return reinterpret_cast<EcrtSlaveConfig*>(&lib().configs.back());
}

int ecrt_slave_config_sync_manager(EcrtSlaveConfig* sc, uint8_t sync_index, int direction,
                                   int watchdog_mode) {
    auto& a = cfg(sc)->by_sync[sync_index];
    a.sync_index = sync_index;
    a.direction = static_cast<velmo::ec::Direction>(direction);
    a.watchdog = static_cast<velmo::ec::WatchdogMode>(watchdog_mode);
    return 0;
}

int ecrt_slave_config_pdo_assign_clear(EcrtSlaveConfig* sc, uint8_t sync_index) {
    // Only zeroes the PDO index, keeping the entries and sending nothing to the master.
    cfg(sc)->by_sync[sync_index].pdo_index = 0;
    return 0;
}

int ecrt_slave_config_pdo_assign_add(EcrtSlaveConfig* sc, uint8_t sync_index, uint16_t index) {
    // Replaces rather than appends, so each sync manager carries one PDO, and the changed
    // assignment goes to the master at once.
    cfg(sc)->by_sync[sync_index].pdo_index = index;
    return resubmit(cfg(sc), sync_index);
}

// Changes only the local copy; the master sees the cleared entries with the next mapping_add or
// assign_add.
int ecrt_slave_config_pdo_mapping_clear(EcrtSlaveConfig* sc, uint16_t pdo_index) {
    for (auto& [sync, a] : cfg(sc)->by_sync)
        if (a.pdo_index == pdo_index) a.entries.clear();
    return 0;
}

int ecrt_slave_config_pdo_mapping_add(EcrtSlaveConfig* sc, uint16_t pdo_index, uint16_t entry_index,
                                      uint8_t entry_subindex, uint8_t entry_bit_length) {
    // Finds the sync manager holding this PDO, so pdo_assign_add must come first, otherwise
    // -ENOENT.
    for (auto& [sync, a] : cfg(sc)->by_sync)
        if (a.pdo_index == pdo_index) {
            a.entries.push_back({entry_index, entry_subindex, entry_bit_length});
            return resubmit(cfg(sc), sync);
        }
    return -ENOENT;
}

int ecrt_slave_config_reg_pdo_entry(EcrtSlaveConfig* sc, uint16_t entry_index,
                                    uint8_t entry_subindex, EcrtDomain* domain,
                                    unsigned int* bit_position) {
    // The master writes the bit position and returns the entry's offset in the domain image.
    return cfg(sc)->master->register_pdo_entry(cfg(sc)->id, entry_index, entry_subindex,
                                               dom(domain)->id, *bit_position);
}

int ecrt_slave_config_dc(EcrtSlaveConfig* sc, uint16_t assign_activate, uint32_t sync0_cycle,
                         int32_t sync0_shift, uint32_t sync1_cycle, int32_t sync1_shift) {
    return cfg(sc)->master->configure_dc(
        cfg(sc)->id,
        velmo::ec::DcSettings{assign_activate, sync0_cycle, sync0_shift, sync1_cycle, sync1_shift});
}

EcrtDomain* ecrt_master_create_domain(EcrtMaster* m) {
    int rc = sim(m)->create_domain();
    if (rc < 0) {
        errno = -rc;
        return nullptr;
    }
    std::lock_guard lk(lib().mu);
    lib().domains.push_back(SimDomain{sim(m), static_cast<uint32_t>(rc)});
    return reinterpret_cast<EcrtDomain*>(&lib().domains.back());
}

int ecrt_master_activate(EcrtMaster* m) {
    int rc = sim(m)->activate();
    // The master may return a positive value (the image size, 14 bytes in the master's own test),
    // which this interface reports as 0.
    return rc < 0 ? rc : 0;
}

int ecrt_master_deactivate(EcrtMaster* m) {
    return sim(m)->deactivate();
}
int ecrt_master_send(EcrtMaster* m) {
    return sim(m)->send();
}
int ecrt_master_receive(EcrtMaster* m) {
    return sim(m)->receive();
}

int ecrt_master_state(const EcrtMaster* m, EcrtMasterState* state) {
    velmo::ec::MasterState s;
    if (int rc = sim(const_cast<EcrtMaster*>(m))->master_state(s)) return rc;
    state->slaves_responding = s.slaves_responding;
    // Only the low four bits of the AL state mask are reported.
    state->al_states = s.al_states & 0x0F;
    state->link_up = s.link_up ? 1 : 0;
    return 0;
}

int ecrt_master_application_time(EcrtMaster* m, uint64_t app_time) {
    // Stored before the master is called, so the time is recorded even if that call fails.
    last_application_time.store(app_time);
    return sim(m)->application_time(app_time);
}
#ifndef VELMO_ECRT_SIM_RELEASE_1_5_2
// Left out of the release-1.5.2 build, so that library does not export this symbol.
int ecrt_master_sync_reference_clock_to(EcrtMaster* m, uint64_t time) {
    return sim(m)->sync_reference_clock_to(time);
}
#endif
int ecrt_master_sync_reference_clock(EcrtMaster* m) {
    return sim(m)->sync_reference_clock();
}
int ecrt_master_sync_slave_clocks(EcrtMaster* m) {
    return sim(m)->sync_slave_clocks();
}
int ecrt_master_reference_clock_time(EcrtMaster* m, uint32_t* time) {
    return sim(m)->reference_clock_time(*time);
}

size_t ecrt_domain_size(const EcrtDomain* d) {
    // These starting values are what is returned if domain_image leaves them unwritten; its return
    // code is not checked.
    uint8_t* data = nullptr;
    size_t size = 0;
    dom(d)->master->domain_image(dom(d)->id, data, size);
    return size;
}

uint8_t* ecrt_domain_data(EcrtDomain* d) {
    uint8_t* data = nullptr;
    size_t size = 0;
    dom(d)->master->domain_image(dom(d)->id, data, size);
    return data;
}

int ecrt_domain_process(EcrtDomain* d) {
    // Both calls act on the master's domain by id; the handle carries no image of its own.
    return dom(d)->master->process_domain(dom(d)->id);
}
int ecrt_domain_queue(EcrtDomain* d) {
    return dom(d)->master->queue_domain(dom(d)->id);
}

}  // extern "C"
