// Costs on the hot path of every request: the handle's turn, a log site below the
// threshold, and framing a Modbus request.
#include <benchmark/benchmark.h>

#include "runtime/fifo_lock.h"
#include "runtime/log.h"
#include "transport/modbus/modbus_frame.h"

static void BM_HandleTurnUncontended(benchmark::State& state) {
    auto lock = velmo::rt::FifoLock::create();
    for (auto _ : state) {
        velmo::rt::FifoTurn turn(*lock);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HandleTurnUncontended);

static void BM_LogBelowThreshold(benchmark::State& state) {
    int slave = 1;
    for (auto _ : state) {
        LOG_TRACE("qz_velmo_sdk::bench", "slave[{}] read_input_registers(address: {}, count: {})",
                  slave, 2000, 24);
        benchmark::DoNotOptimize(slave);
    }
}
BENCHMARK(BM_LogBelowThreshold);

static void BM_BuildReadInputFrame(benchmark::State& state) {
    velmo::ModbusRequest req;
    req.kind = velmo::ModbusRequest::Kind::ReadInputRegisters;
    req.address = 2000;
    req.count = 24;
    for (auto _ : state) benchmark::DoNotOptimize(velmo::build_modbus_rtu_frame(req, 1));
}
BENCHMARK(BM_BuildReadInputFrame);
