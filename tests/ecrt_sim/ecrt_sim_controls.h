// A test's handle on a stand-in master library (VELMO_ECRT_SIM_LIBRARY unless
// another build is named): loading it here shares the one loaded copy with the
// SDK, whose simulated master the controls then steer and read.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ecrt_sim_path.h"

struct EcrtSimControls {
    explicit EcrtSimControls(const char* path = VELMO_ECRT_SIM_LIBRARY) {
        handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << ::dlerror();
        set_version =
            reinterpret_cast<void (*)(unsigned)>(::dlsym(handle, "ecrt_sim_set_interface_version"));
        count = reinterpret_cast<unsigned (*)(const char*)>(::dlsym(handle, "ecrt_sim_count"));
        total = reinterpret_cast<unsigned (*)()>(::dlsym(handle, "ecrt_sim_request_total"));
        last_application_time =
            reinterpret_cast<uint64_t (*)()>(::dlsym(handle, "ecrt_sim_last_application_time"));
        master0 = reinterpret_cast<void* (*)()>(::dlsym(handle, "ecrt_sim_master0"));
    }
    void* handle;
    // The interface version the library reports from now on.
    void (*set_version)(unsigned);
    // Requests of one kind the master has seen ("reserve", "sdo_upload", …; "release").
    unsigned (*count)(const char*);
    unsigned (*total)();
    // The master's application time last set (ns since 2000-01-01), 0 before any.
    uint64_t (*last_application_time)();
    // The simulated master (an EcSimMaster) behind index 0.
    void* (*master0)();
};
