// The upgrade's per-byte work: the image checksum (once per upgrade, over up
// to 16 MiB) and the serial data callback taking response frames out of reads.
#include <benchmark/benchmark.h>

#include <memory>
#include <numeric>
#include <vector>

#include "firmware/dfu_protocol.h"
#include "firmware/dfu_serial_exchange.h"

namespace {

void BM_DfuImageCrc32(benchmark::State& state) {
    std::vector<uint8_t> image(static_cast<size_t>(state.range(0)));
    std::iota(image.begin(), image.end(), uint8_t{0});
    for (auto _ : state) benchmark::DoNotOptimize(velmo::dfu::dfu_image_crc32(image));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DfuImageCrc32)->Arg(64 << 10)->Arg(1 << 20);

struct NullWriter final : velmo::DfuCommandWriter {
    bool write_spawn(std::vector<uint8_t>) override { return true; }
};

// A read holding one transfer-data response after some noise.
void BM_DfuSerialDataCallback(benchmark::State& state) {
    auto session = std::make_shared<velmo::DfuSession>();
    {
        std::lock_guard lk(session->mu);
        (void)session->start_gate(1, nullptr, nullptr);
    }
    velmo::DfuSerialExchange exchange(std::vector<uint8_t>(4096, 1), std::make_shared<NullWriter>(),
                                      session, std::make_shared<velmo::CancelToken>(), 1);
    const std::vector<uint8_t> read{0x00, 0x13, 0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8};
    for (auto _ : state) benchmark::DoNotOptimize(exchange.on_dfu_serial_data(read));
}
BENCHMARK(BM_DfuSerialDataCallback);

}  // namespace
