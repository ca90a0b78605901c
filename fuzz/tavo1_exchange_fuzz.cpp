// Random board messages, one after another, into a first-generation upgrade's
// exchange: no crash; every chunk it sends lies inside the image and is at most
// 500 bytes; a read error or an offset past the end only ever ends the session.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "firmware/tavo1_exchange.h"
#include "firmware/tavo1_timings.h"
#include "protobuf/decode.h"

namespace {

constexpr uint32_t kImageSize = 1000;

// A 1,000-byte image whose trailer declares 1,000 bytes; written once.
const std::string& image_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/velmo-tavo1-fuzz-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        std::vector<uint8_t> b(kImageSize, 0x5A);
        b[980] = 0, b[981] = 0, b[982] = 0x03, b[983] = 0xE8;
        (void)!::write(fd, b.data(), b.size());
        ::close(fd);
        return std::string(tmpl);
    }();
    return path;
}

void check_frame(const std::vector<uint8_t>& frame) {
    if (frame.size() < 12) std::abort();
    const size_t n = size_t{frame[6]} << 8 | frame[7];
    auto msg = velmo::proto::decode_UAppToMtr(std::span(frame).subspan(8, n));
    if (!msg || !msg.value().ota_operation_request) std::abort();
    const auto& req = *msg.value().ota_operation_request;
    if (!req.firmware_data) return;
    const auto& d = *req.firmware_data;
    if (d.data.empty() || d.data.size() > 500 || d.offset + d.data.size() > kImageSize)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmo::Tavo1Timings none;
    none.exchange_pause = std::chrono::milliseconds(0);
    velmo::set_tavo1_timings_for_tests(none);
    auto session = std::make_shared<velmo::DfuSession>();
    {
        std::lock_guard lk(session->mu);
        (void)session->start_gate(1, nullptr, nullptr);
    }
    auto image = velmo::load_tavo1_image(image_path());
    if (!image) std::abort();
    velmo::Tavo1Exchange exchange(1, session, check_frame, std::move(*image));
    size_t at = 0;
    while (at < size) {
        // The first byte of each piece sets its length (0 to 63): one message payload.
        const size_t n = std::min<size_t>(size - at - 1, data[at] % 64);
        auto msg = velmo::proto::decode_UMtrToApp({data + at + 1, n});
        at += 1 + n;
        if (msg) exchange.handle({velmo::proto::VelmoMessage{std::move(msg.value())}});
    }
    return 0;
}
