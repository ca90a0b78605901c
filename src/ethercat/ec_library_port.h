// The real EtherCAT back end: the IgH master's userspace library, loaded at
// run time from VELMO_ETHERCAT_LIBRARY (default "libethercat.so.1", the name
// the master installs it under) and reached through its documented
// application-interface functions (prototypes in ecrt_abi.h, loading in
// ecrt_library).
//
// The library must report application-interface version 1.5 or 1.6. It offers
// no AL state request (a PREOP request here is skipped: the master's own state
// machine brings the slaves up), no SDO dictionary or entry listing and no FoE
// write; those fail here with "not supported by this master back end", and an
// ECMaster over this port makes them on the master's character device instead
// (ec_device_port.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ethercat/ec_master_port.h"
#include "ethercat/ecrt_library.h"
#include "runtime/result.h"

namespace velmo::ec {

inline constexpr const char* kEthercatLibraryVariable = "VELMO_ETHERCAT_LIBRARY";
inline constexpr const char* kDefaultEthercatLibrary = "libethercat.so.1";

// Opens master `index` through `library`.
Result<std::unique_ptr<EcMasterPort>> open_ecrt_master(std::shared_ptr<const EcrtLibrary> library,
                                                       uint8_t index);

// The process-wide back end: the library from the setting, loaded once.
Result<std::unique_ptr<EcMasterPort>> open_library_port(uint8_t index);

}  // namespace velmo::ec
