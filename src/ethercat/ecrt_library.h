// One loaded copy of the IgH master's userspace library: its path, the
// application-interface version it reports and its resolved functions
// (prototypes in ecrt_abi.h). Loaded libraries are never closed: a master the
// library opened may outlive any one caller.
#pragma once

#include <memory>
#include <string>

#include "ethercat/ecrt_abi.h"
#include "runtime/result.h"

namespace velmo::ec {

// Application-interface versions, as the library's version function reports them.
inline constexpr unsigned kInterfaceVersion15 = (1u << 8) + 5;
inline constexpr unsigned kInterfaceVersion16 = (1u << 8) + 6;

// A function that returns nothing in interface 1.5 and an error code in 1.6.
template <typename Prototype>
class StatusFn;
template <typename... Args>
class StatusFn<int(Args...)> {
  public:
    void bind(void* symbol, bool returns_code) {
        symbol_ = symbol;
        returns_code_ = returns_code;
    }
    int operator()(Args... args) const {
        if (returns_code_) return reinterpret_cast<int (*)(Args...)>(symbol_)(args...);
        reinterpret_cast<void (*)(Args...)>(symbol_)(args...);
        return 0;
    }
    explicit operator bool() const { return symbol_ != nullptr; }

  private:
    void* symbol_ = nullptr;
    bool returns_code_ = true;
};

// The resolved functions of one loaded library.
struct EcrtLibrary {
    std::string path;
    unsigned version = 0;
    void* handle = nullptr;

    decltype(&ecrt_version_magic) version_magic = nullptr;
    decltype(&ecrt_open_master) open_master = nullptr;
    decltype(&ecrt_release_master) release_master = nullptr;
    decltype(&ecrt_master_reserve) master_reserve = nullptr;
    decltype(&ecrt_master_get_slave) get_slave = nullptr;
    decltype(&ecrt_master_sdo_upload) sdo_upload = nullptr;
    decltype(&ecrt_master_sdo_download) sdo_download = nullptr;
    decltype(&ecrt_master_get_pdo) get_pdo = nullptr;
    decltype(&ecrt_master_get_pdo_entry) get_pdo_entry = nullptr;
    decltype(&ecrt_master_slave_config) slave_config = nullptr;
    decltype(&ecrt_slave_config_sync_manager) sync_manager = nullptr;
    StatusFn<decltype(ecrt_slave_config_pdo_assign_clear)> pdo_assign_clear;
    decltype(&ecrt_slave_config_pdo_assign_add) pdo_assign_add = nullptr;
    StatusFn<decltype(ecrt_slave_config_pdo_mapping_clear)> pdo_mapping_clear;
    decltype(&ecrt_slave_config_pdo_mapping_add) pdo_mapping_add = nullptr;
    decltype(&ecrt_slave_config_reg_pdo_entry) reg_pdo_entry = nullptr;
    StatusFn<decltype(ecrt_slave_config_dc)> slave_config_dc;
    decltype(&ecrt_master_create_domain) create_domain = nullptr;
    decltype(&ecrt_master_activate) activate = nullptr;
    StatusFn<decltype(ecrt_master_deactivate)> deactivate;
    StatusFn<decltype(ecrt_master_send)> send;
    StatusFn<decltype(ecrt_master_receive)> receive;
    StatusFn<decltype(ecrt_master_state)> state;
    StatusFn<decltype(ecrt_master_sync_reference_clock_to)> sync_reference_clock_to;  // optional
    StatusFn<decltype(ecrt_master_application_time)> application_time;  // optional
    StatusFn<decltype(ecrt_master_sync_reference_clock)> sync_reference_clock;
    StatusFn<decltype(ecrt_master_sync_slave_clocks)> sync_slave_clocks;
    decltype(&ecrt_master_reference_clock_time) reference_clock_time = nullptr;
    decltype(&ecrt_domain_size) domain_size = nullptr;
    decltype(&ecrt_domain_data) domain_data = nullptr;
    StatusFn<decltype(ecrt_domain_process)> domain_process;
    StatusFn<decltype(ecrt_domain_queue)> domain_queue;
};

// Loads the library at `path` and resolves its functions (tests load a
// simulated one this way). The library stays loaded for the life of the process.
Result<std::shared_ptr<const EcrtLibrary>> load_ecrt_library(const std::string& path);

}  // namespace velmo::ec
