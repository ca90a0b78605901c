// One SDO read as a device operation makes it, minus the bus: the registry's
// upload slot, the master lock, the dictionary lookup and the port, against the
// simulated master.
#include <benchmark/benchmark.h>

#include "device/device_context.h"
#include "device/enums.h"
#include "sim/ec_sim_port.h"
#include "transport/host_callbacks.h"

static void BM_SdoUploadThroughTheSlot(benchmark::State& state) {
    velmo::sim::SimMasterFactory sim;
    auto ctx = velmo::DeviceContext::create(static_cast<uint8_t>(velmo::ProtocolType::EtherCAT), 0);
    if (!ctx || !ctx->setup_ethercat_sdo(0)) {
        state.SkipWithError("SDO set-up failed");
        return;
    }
    for (auto _ : state) {
        auto serial = velmo::sdo_upload(0, 0x8000, 18);
        if (!serial) state.SkipWithError("SDO read failed");
        benchmark::DoNotOptimize(serial);
    }
}
BENCHMARK(BM_SdoUploadThroughTheSlot);
