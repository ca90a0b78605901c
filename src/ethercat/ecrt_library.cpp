/*
 * Opens the master library with dlopen, checks the interface version it reports, then looks up
 * each function into an EcrtLibrary. Resolver records the first required symbol that dlsym cannot
 * find. need is used for required functions and may for the two optional clock functions, which
 * stay unbound when absent. Functions that return nothing in 1.5 are bound as StatusFn using the
 * library's version, so load_ecrt_library must set version before resolve_all runs.
 */
#include "ethercat/ecrt_library.h"

#include <dlfcn.h>

namespace velmo::ec {
namespace {

class Resolver {
  public:
    Resolver(EcrtLibrary& lib) : lib_(lib) {}

    template <typename Fn>
    void need(Fn& fn, const char* name) {
        void* symbol = find(name);
        // A plain pointer keeps its null default when the symbol is missing.
        if (symbol != nullptr) fn = reinterpret_cast<Fn>(symbol);
    }
    template <typename P>
    void need(StatusFn<P>& fn, const char* name) {
        void* symbol = find(name);
        // The flag is true only for 1.6 (version 262). Under 1.5 the call goes through a
        // void-returning pointer and reports 0.
        if (symbol != nullptr) fn.bind(symbol, lib_.version >= kInterfaceVersion16);
    }
    template <typename P>
    void may(StatusFn<P>& fn, const char* name) {
        // This bypasses find, so a missing optional symbol is never reported and its StatusFn
        // stays false.
        void* symbol = ::dlsym(lib_.handle, name);
        if (symbol != nullptr) fn.bind(symbol, lib_.version >= kInterfaceVersion16);
    }

    // The first function the library lacks, if any.
    const std::string& missing() const { return missing_; }

  private:
    void* find(const char* name) {
        void* symbol = ::dlsym(lib_.handle, name);
        // Only the first miss is kept, so the error names the earliest absent function in
        // resolve_all's order.
        if (symbol == nullptr && missing_.empty()) missing_ = name;
        return symbol;
    }

    EcrtLibrary& lib_;
    std::string missing_;
};

std::string resolve_all(EcrtLibrary& lib) {
    Resolver r(lib);
    r.need(lib.open_master, "ecrt_open_master");
    r.need(lib.release_master, "ecrt_release_master");
    r.need(lib.master_reserve, "ecrt_master_reserve");
    r.need(lib.get_slave, "ecrt_master_get_slave");
    r.need(lib.sdo_upload, "ecrt_master_sdo_upload");
    r.need(lib.sdo_download, "ecrt_master_sdo_download");
    r.need(lib.get_pdo, "ecrt_master_get_pdo");
    r.need(lib.get_pdo_entry, "ecrt_master_get_pdo_entry");
    r.need(lib.slave_config, "ecrt_master_slave_config");
    r.need(lib.sync_manager, "ecrt_slave_config_sync_manager");
    r.need(lib.pdo_assign_clear, "ecrt_slave_config_pdo_assign_clear");
    r.need(lib.pdo_assign_add, "ecrt_slave_config_pdo_assign_add");
    r.need(lib.pdo_mapping_clear, "ecrt_slave_config_pdo_mapping_clear");
    r.need(lib.pdo_mapping_add, "ecrt_slave_config_pdo_mapping_add");
    r.need(lib.reg_pdo_entry, "ecrt_slave_config_reg_pdo_entry");
    r.need(lib.slave_config_dc, "ecrt_slave_config_dc");
    r.need(lib.create_domain, "ecrt_master_create_domain");
    r.need(lib.activate, "ecrt_master_activate");
    r.need(lib.deactivate, "ecrt_master_deactivate");
    r.need(lib.send, "ecrt_master_send");
    r.need(lib.receive, "ecrt_master_receive");
    r.need(lib.state, "ecrt_master_state");
    r.may(lib.sync_reference_clock_to, "ecrt_master_sync_reference_clock_to");
    r.may(lib.application_time, "ecrt_master_application_time");
    r.need(lib.sync_reference_clock, "ecrt_master_sync_reference_clock");
    r.need(lib.sync_slave_clocks, "ecrt_master_sync_slave_clocks");
    r.need(lib.reference_clock_time, "ecrt_master_reference_clock_time");
    r.need(lib.domain_size, "ecrt_domain_size");
    r.need(lib.domain_data, "ecrt_domain_data");
    r.need(lib.domain_process, "ecrt_domain_process");
    r.need(lib.domain_queue, "ecrt_domain_queue");
    // Empty when every required function was found.
    return r.missing();
}

}  // namespace

Result<std::shared_ptr<const EcrtLibrary>> load_ecrt_library(const std::string& path) {
    // Never closed: a master the library opened may outlive any one caller.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW binds the library's own undefined symbols at load time, so a library that cannot be
    // fully linked fails here rather than on a later call. dlerror supplies the reason.
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return Error::format("Failed to load the EtherCAT master library {}: {}", path,
                             why != nullptr ? why : "unknown error");
    }
    auto lib = std::make_shared<EcrtLibrary>();
    lib->path = path;
    lib->handle = handle;
    lib->version_magic =
        reinterpret_cast<decltype(&ecrt_version_magic)>(::dlsym(handle, "ecrt_version_magic"));
    if (lib->version_magic == nullptr)
        return Error::format("The EtherCAT master library {} lacks ecrt_version_magic", path);
    lib->version = lib->version_magic();
    // Only 261 (1.5) and 262 (1.6) pass. A library reporting 263 is refused and printed as 1.7,
    // since 263 >> 8 is 1 and 263 & 0xFF is 7.
    if (lib->version != kInterfaceVersion15 && lib->version != kInterfaceVersion16)
        return Error::format(
            "The EtherCAT master library {} speaks interface version {}.{}; 1.5 and 1.6 are "
            "supported",
            path, lib->version >> 8, lib->version & 0xFF);
    std::string missing = resolve_all(*lib);
    if (!missing.empty())
        return Error::format("The EtherCAT master library {} lacks {}", path, missing);
    // Handed out as const, so callers share the resolved table but cannot rebind its functions.
    return std::shared_ptr<const EcrtLibrary>(std::move(lib));
}

}  // namespace velmo::ec
