// The pause of a CAN 2.0 multi-frame read holds its thread for a while: on a
// pool worker, the pool's other tasks must go on meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "hand/can_protocol.h"
#include "runtime/thread_pool.h"
#include "sim/scripted_can_bus.h"
#include "transport/can/can_registry.h"

namespace velmo::hand {
namespace {

using namespace std::chrono_literals;

TEST(CanMultiFrameRead, OtherTasksOfThePoolRunWhileTheReadPauses) {
    sim::ScriptedCanBus bus;
    bus.register_backend(std::string(kCanOwnerSocketCan));
    std::atomic<bool> other_ran{false};
    // The reply is awaited only once the pool's other task has run (bounded):
    // with the pool's only worker kept by the read, it runs only on a replacement.
    set_can_receive_handler([&](uint8_t, uint32_t, uint8_t) -> Result<CanFrame> {
        auto until = std::chrono::steady_clock::now() + 5s;
        while (!other_ran.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return CanFrame{};
    });
    rt::ThreadPool pool("pause-pool", 1);
    std::promise<bool> other_first;
    pool.submit([&] {
        (void)get_can_multi_frames(1, MultiFrameReadType::FirmwareVersion);
        other_first.set_value(other_ran.load());
    });
    pool.submit([&] { other_ran = true; });
    EXPECT_TRUE(other_first.get_future().get());
}

}  // namespace
}  // namespace velmo::hand
