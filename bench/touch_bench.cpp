// Tactile decoding (each decoder alone; the goal is well under 1 us) and the
// collectors' periodic touch read through the host's register callback.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

#include "device/device_context.h"
#include "touch/can_touch_frames.h"
#include "touch/touch_layouts.h"
#include "touch/touch_reads.h"
#include "transport/host_callbacks.h"

namespace {

using namespace velmo;

// Builds n registers holding 1, 2, ..., n. For example, counting(6) gives {1, 2, 3, 4, 5, 6}, so
// no block is all zero and each register differs from its neighbours.
std::vector<uint16_t> counting(size_t n) {
    std::vector<uint16_t> v(n);
    std::iota(v.begin(), v.end(), uint16_t{1});
    return v;
}

void BM_DecodeStatusFirstGeneration(benchmark::State& state) {
    // This 68-register block goes to the first-generation layout (true). The second-generation run
    // below passes 30 registers with false.
    const auto block = counting(68);
    for (auto _ : state) benchmark::DoNotOptimize(touch::decode_touch_status(block, true));
}
BENCHMARK(BM_DecodeStatusFirstGeneration);

void BM_DecodeStatusSecondGeneration(benchmark::State& state) {
    const auto block = counting(30);
    for (auto _ : state) benchmark::DoNotOptimize(touch::decode_touch_status(block, false));
}
BENCHMARK(BM_DecodeStatusSecondGeneration);

void BM_DecodeSingleFinger(benchmark::State& state) {
    const auto block = counting(6);
    for (auto _ : state) benchmark::DoNotOptimize(touch::decode_single_finger_block(block));
}
BENCHMARK(BM_DecodeSingleFinger);

void BM_DecodeRawData(benchmark::State& state) {
    // The argument picks the layout: 1 is first generation and 0 is second. raw_registers sizes
    // the block to match, so both runs decode a full block.
    const bool first = state.range(0) != 0;
    const auto block = counting(touch::raw_registers(first));
    for (auto _ : state) benchmark::DoNotOptimize(touch::decode_raw_data(block, first));
}
BENCHMARK(BM_DecodeRawData)->Arg(1)->Arg(0);

void BM_DecodeForce3dSummary(benchmark::State& state) {
    const auto block = counting(8);
    for (auto _ : state) benchmark::DoNotOptimize(touch::decode_force3d_summary(block));
}
BENCHMARK(BM_DecodeForce3dSummary);

void BM_DecodeForce3dFingerArray(benchmark::State& state) {
    const auto block = counting(62);
    for (auto _ : state) benchmark::DoNotOptimize(touch::decode_force3d_finger_array(block));
}
BENCHMARK(BM_DecodeForce3dFingerArray);

void BM_DecodeArrayPressureStatus(benchmark::State& state) {
    const auto block = counting(2);
    for (auto _ : state) benchmark::DoNotOptimize(touch::decode_array_pressure_status(block));
}
BENCHMARK(BM_DecodeArrayPressureStatus);

void BM_ReassembleThreeFrames(benchmark::State& state) {
    // The 24-byte run holds three 8-byte frames. The first byte of each, at offsets 0, 8 and 16,
    // is set to 0x31, 0x32 and 0x33, and every other byte is 0x55.
    std::vector<uint8_t> run(24, 0x55);
    run[0] = 0x31, run[8] = 0x32, run[16] = 0x33;
    for (auto _ : state) benchmark::DoNotOptimize(touch::reassemble_can_touch_frames(run));
}
BENCHMARK(BM_ReassembleThreeFrames);

void BM_ParseIndexChannel(benchmark::State& state) {
    // The blocks are 18, 12 and 2 bytes long, filled with 1, 2 and 3 so their bytes stay
    // distinguishable, and are parsed for channel 2.
    const std::vector<uint8_t> force(18, 1), proximity(12, 2), status(2, 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(touch::parse_can_touch_channels(2, force, proximity, status));
}
BENCHMARK(BM_ParseIndexChannel);

// Acts as the host's read callback with no bus behind it. Register i gets address + i, so address
// 2000 with count 3 gives 2000, 2001, 2002, and it returns 0 every time, so bus time never enters
// the measurement.
int host_read_input(uint8_t, uint16_t address, uint16_t* out, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(address + i);
    return 0;
}

// The whole read of a second-generation hand: opening checks, wire choice,
// the register layer, the host's read callback, decoding.
void BM_TouchStatusThroughHostCallback(benchmark::State& state) {
    // The stub is installed before the context is read from and cleared at the end, so later
    // benchmarks do not call it.
    store_modbus_read_input_callback(host_read_input);
    DeviceContext ctx;
    // Slave 1's hardware type comes from the argument, 11 then 4, so each run follows that type's
    // path through the read.
    ctx.slave(1).value()->hardware_type = static_cast<uint8_t>(state.range(0));
    for (auto _ : state) {
        auto items = touch::get_touch_sensor_status(ctx, 1);
        if (!items) state.SkipWithError("touch status read failed");
        benchmark::DoNotOptimize(items);
    }
    store_modbus_read_input_callback(nullptr);
}
BENCHMARK(BM_TouchStatusThroughHostCallback)->Arg(11)->Arg(4);

}  // namespace
