// The whole path of one status getter, minus real I/O: the export's handle turn,
// the wire choice, the register or CAN 2.0 exchange with a simulated hand behind
// the host CAN callbacks, decoding, and the C record.
#include <benchmark/benchmark.h>

#include "qz_velmo_sdk.h"
#include "sim/can20_sim.h"
#include "sim/canfd_sim.h"

template <typename Bus>
static void get_status_loop(benchmark::State& state, uint8_t protocol) {
    Bus bus;
    bus.add_hand(1);
    bus.install_host_callbacks();
    DeviceHandler* h = init_device_handler(protocol, 1);
    for (auto _ : state) {
        CMotorStatusData* s = velmo_get_motor_status(h, 1);
        if (s == nullptr) state.SkipWithError("status read failed");
        free_motor_status_data(s);
    }
    close_device_handler(h, protocol);
}

static void BM_MotorStatusCanFd(benchmark::State& state) {
    get_status_loop<velmo::sim::CanFdSim>(state, VELMO_PROTOCOL_CANFD);
}
BENCHMARK(BM_MotorStatusCanFd);

static void BM_MotorStatusCan20(benchmark::State& state) {
    get_status_loop<velmo::sim::Can20Sim>(state, VELMO_PROTOCOL_CAN);
}
BENCHMARK(BM_MotorStatusCan20);
