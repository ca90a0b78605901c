// Replies on the CAN FD bus to one register exchange: the input is cut into
// frames (an identifier byte pattern, a length byte, that many data bytes), which
// the bus hands over one per receive call, as a misbehaving hand or bus might.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "transport/can/can_registry.h"
#include "transport/can/canfd_context.h"

using namespace velmo;

namespace {

std::deque<CanFrame> g_frames;

void install_bus_once() {
    static bool installed = [] {
        set_can_send_handler([](uint8_t, uint32_t, std::vector<uint8_t>) -> Status { return {}; });
        set_can_receive_handler([](uint8_t, uint32_t, uint8_t) -> Result<CanFrame> {
            if (g_frames.empty()) return CanFrame{};
            CanFrame f = std::move(g_frames.front());
            g_frames.pop_front();
            return f;
        });
        return true;
    }();
    (void)installed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    install_bus_once();
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    size_t at = 1;
    g_frames.clear();
    while (at + 2 <= size) {
        // Mostly the exchange's own slave and master, sometimes another.
        const uint8_t who = data[at++];
        const uint8_t slave = (who & 0x80) ? who & 0x7F : 1;
        const size_t n = data[at++] % 65;
        const size_t take = n < size - at ? n : size - at;
        std::vector<uint8_t> payload(data + at, data + at + take);
        at += take;
        g_frames.push_back(
            CanFrame{canfd_identifier(slave, 1, static_cast<uint8_t>(take)), std::move(payload)});
    }
    CanFdContext canfd(1);
    const uint16_t count = static_cast<uint16_t>(1 + (pick >> 2) % 29);
    const uint16_t values[] = {7, 8};
    switch (pick & 3) {
        case 0:
            (void)canfd.read_holding_registers(1, 1000, count);
            break;
        case 1:
            (void)canfd.read_input_registers(1, 2000, count);
            break;
        default:
            (void)canfd.write_multiple_registers(1, 1010, values);
            break;
    }
    return 0;
}
