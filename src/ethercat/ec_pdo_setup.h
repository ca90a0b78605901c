// Slave set-up before the process-data loop's first cycle: each listed slave's
// own PDO layout is read, a configuration for the hand's identity is created,
// one receive and one transmit PDO go to sync managers 2 and 3, distributed
// clocks are configured when asked for, and every entry is registered in the
// loop's domain. Runs on the loop thread with the master lock held.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "ethercat/ec_bridge.h"
#include "ethercat/ec_master_port.h"
#include "runtime/result.h"

namespace velmo::ec {

// The hand's EtherCAT identity: VELMO_EC_VENDOR_ID and VELMO_EC_PRODUCT_CODE
// (decimal or 0x-prefixed hexadecimal; ec_settings.h), read once.
inline constexpr const char* kVendorIdVariable = "VELMO_EC_VENDOR_ID";
inline constexpr const char* kProductCodeVariable = "VELMO_EC_PRODUCT_CODE";
struct SlaveIdentity {
    uint32_t vendor_id = 0;
    uint32_t product_code = 0;
};
inline constexpr SlaveIdentity kDefaultIdentity{0x00000A5E, 0x00010002};
SlaveIdentity slave_identity();
SlaveIdentity slave_identity_from(const char* vendor_id, const char* product_code);

struct SlavePdos {
    uint16_t rx_index = 0;
    std::vector<PdoEntryInfo> rx_entries;
    uint16_t tx_index = 0;
    std::vector<PdoEntryInfo> tx_entries;
};

// Timing of one loop run, as the host gave it.
struct LoopTiming {
    uint16_t assign_activate = 0;  // 0: no distributed clocks
    uint32_t cycle_time_ns = 0;
    int32_t sync0_shift_ns = 0;
    uint32_t sync1_cycle_ns = 0;
    int32_t sync1_shift_ns = 0;
};

struct SlavePdoConfig {
    uint16_t position = 0;
    std::vector<RegisteredPdoEntry> entries;  // receive PDO first, then transmit
};
using SlavePdoMap = std::map<uint16_t, SlavePdoConfig>;

Result<SlavePdos> get_pdo_entries(EcMasterPort& port, uint16_t position);
Result<std::vector<RegisteredPdoEntry>> setup_slave_pdos(EcMasterPort& port, DomainId domain,
                                                         uint16_t position,
                                                         const LoopTiming& timing);
Result<SlavePdoMap> register_slave_pdos(EcMasterPort& port, std::span<const uint16_t> positions,
                                        DomainId domain, const LoopTiming& timing);
void dump_multi_slave_pdo_config(const SlavePdoMap& map);

}  // namespace velmo::ec
