// The IgH master's application interface as this library calls it: the
// records its functions fill and the functions' prototypes, written here from
// the interface's documentation (interface version 1.6; in 1.5 the functions
// marked "nothing in 1.5" return nothing). The library back end resolves them
// at run time; the tests' simulated library defines them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque handles of the interface.
struct EcrtMaster;
struct EcrtSlaveConfig;
struct EcrtDomain;

struct EcrtSlavePortLink {
    uint8_t link_up;
    uint8_t loop_closed;
    uint8_t signal_detected;
};

struct EcrtSlavePort {
    int desc;  // port descriptor enumeration
    EcrtSlavePortLink link;
    uint32_t receive_time;
    uint16_t next_slave;
    uint32_t delay_to_next_dc;
};

enum { kEcrtMaxPorts = 4, kEcrtMaxStringLength = 64 };

struct EcrtSlaveInfo {
    uint16_t position;
    uint32_t vendor_id;
    uint32_t product_code;
    uint32_t revision_number;
    uint32_t serial_number;
    uint16_t alias;
    int16_t current_on_ebus;
    EcrtSlavePort ports[kEcrtMaxPorts];
    uint8_t al_state;
    uint8_t error_flag;
    uint8_t sync_count;
    uint16_t sdo_count;
    char name[kEcrtMaxStringLength];
};

struct EcrtPdoEntryInfo {
    uint16_t index;
    uint8_t subindex;
    uint8_t bit_length;
};

struct EcrtPdoInfo {
    uint16_t index;
    unsigned int n_entries;
    const EcrtPdoEntryInfo* entries;
};

struct EcrtMasterState {
    unsigned int slaves_responding;
    unsigned int al_states : 4;
    unsigned int link_up : 1;
};

// (major << 8) + minor of the interface the library implements.
unsigned int ecrt_version_magic(void);
// Opens the master device; null on failure (errno tells why).
EcrtMaster* ecrt_open_master(unsigned int master_index);
void ecrt_release_master(EcrtMaster* master);
int ecrt_master_reserve(EcrtMaster* master);
int ecrt_master_get_slave(EcrtMaster* master, uint16_t slave_position, EcrtSlaveInfo* info);
int ecrt_master_sdo_upload(EcrtMaster* master, uint16_t slave_position, uint16_t index,
                           uint8_t subindex, uint8_t* target, size_t target_size,
                           size_t* result_size, uint32_t* abort_code);
int ecrt_master_sdo_download(EcrtMaster* master, uint16_t slave_position, uint16_t index,
                             uint8_t subindex, const uint8_t* data, size_t data_size,
                             uint32_t* abort_code);
int ecrt_master_get_pdo(EcrtMaster* master, uint16_t slave_position, uint8_t sync_index,
                        uint16_t pos, EcrtPdoInfo* pdo);
int ecrt_master_get_pdo_entry(EcrtMaster* master, uint16_t slave_position, uint8_t sync_index,
                              uint16_t pdo_pos, uint16_t entry_pos, EcrtPdoEntryInfo* entry);
EcrtSlaveConfig* ecrt_master_slave_config(EcrtMaster* master, uint16_t alias, uint16_t position,
                                          uint32_t vendor_id, uint32_t product_code);
// Direction: 1 output, 2 input. Watchdog mode: 0 default, 1 enable, 2 disable.
int ecrt_slave_config_sync_manager(EcrtSlaveConfig* sc, uint8_t sync_index, int direction,
                                   int watchdog_mode);
int ecrt_slave_config_pdo_assign_clear(EcrtSlaveConfig* sc, uint8_t sync_index);  // nothing in 1.5
int ecrt_slave_config_pdo_assign_add(EcrtSlaveConfig* sc, uint8_t sync_index, uint16_t index);
int ecrt_slave_config_pdo_mapping_clear(EcrtSlaveConfig* sc, uint16_t pdo_index);  // nothing in 1.5
int ecrt_slave_config_pdo_mapping_add(EcrtSlaveConfig* sc, uint16_t pdo_index, uint16_t entry_index,
                                      uint8_t entry_subindex, uint8_t entry_bit_length);
// The entry's byte offset in the domain image, or a negated errno.
int ecrt_slave_config_reg_pdo_entry(EcrtSlaveConfig* sc, uint16_t entry_index,
                                    uint8_t entry_subindex, EcrtDomain* domain,
                                    unsigned int* bit_position);
int ecrt_slave_config_dc(EcrtSlaveConfig* sc, uint16_t assign_activate, uint32_t sync0_cycle,
                         int32_t sync0_shift, uint32_t sync1_cycle,
                         int32_t sync1_shift);  // nothing in 1.5
EcrtDomain* ecrt_master_create_domain(EcrtMaster* master);
int ecrt_master_activate(EcrtMaster* master);
int ecrt_master_deactivate(EcrtMaster* master);                              // nothing in 1.5
int ecrt_master_send(EcrtMaster* master);                                    // nothing in 1.5
int ecrt_master_receive(EcrtMaster* master);                                 // nothing in 1.5
int ecrt_master_state(const EcrtMaster* master, EcrtMasterState* state);     // nothing in 1.5
// The three clock calls: -ENXIO in 1.6 when the master has no reference clock.
int ecrt_master_sync_reference_clock_to(EcrtMaster* master, uint64_t time);  // nothing in 1.5
// Nanoseconds since 2000-01-01 00:00 UTC, the master's own epoch.
int ecrt_master_application_time(EcrtMaster* master, uint64_t app_time);  // nothing in 1.5
int ecrt_master_sync_reference_clock(EcrtMaster* master);                    // nothing in 1.5
int ecrt_master_sync_slave_clocks(EcrtMaster* master);                       // nothing in 1.5
int ecrt_master_reference_clock_time(EcrtMaster* master, uint32_t* time);
size_t ecrt_domain_size(const EcrtDomain* domain);
uint8_t* ecrt_domain_data(EcrtDomain* domain);
int ecrt_domain_process(EcrtDomain* domain);  // nothing in 1.5
int ecrt_domain_queue(EcrtDomain* domain);    // nothing in 1.5

}  // extern "C"
