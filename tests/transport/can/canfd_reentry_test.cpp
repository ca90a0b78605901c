// A host CAN callback that calls back into the library while a CAN FD exchange
// is running on its thread: the shared bus cannot serve the inner exchange, so
// it fails at once instead of waiting for itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "device/enums.h"
#include "exports/export_frame.h"
#include "sim/scripted_can_bus.h"
#include "transport/can/can_registry.h"
#include "transport/can/canfd_context.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

DeviceHandler* canfd_handle() {
    auto ctx = DeviceContext::create(static_cast<uint8_t>(ProtocolType::CanFd), 1);
    EXPECT_TRUE(ctx.ok());
    return cexp::make_handle(std::move(ctx).value());
}

// Runs `outer` on a thread of its own; a hang (the fault this file guards
// against) ends the test process, since the stuck thread can never be joined.
void run_bounded(std::function<void()> outer) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread([&outer, &done] {
        outer();
        done.set_value();
    }).detach();
    if (finished.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange deadlocked inside its own CAN callback";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

class CanFdReentryTest : public ::testing::Test {
  protected:
    void SetUp() override { bus.register_backend(std::string(kCanOwnerSocketCan)); }
    sim::ScriptedCanBus bus;
    CanFdContext canfd{1};
};

TEST_F(CanFdReentryTest, AnExchangeStartedInsideACanCallbackFailsAtOnce) {
    DeviceHandler* other = canfd_handle();
    std::vector<std::string> inner_errors;
    set_can_send_handler([&](uint8_t s, uint32_t id, std::vector<uint8_t> d) -> Status {
        auto record = [&](const auto& r) {
            inner_errors.push_back(r.ok() ? "ok" : r.error().message());
        };
        // A register read on another context, a raw request, and a blocking
        // request on another CAN FD handle: each would need the bus this
        // callback is holding.
        record(canfd.read_holding_registers(2, 10, 1));
        record(CanFdContext(7).write_multiple_registers(2, 10, std::vector<uint16_t>{1}));
        record(cexp::run_blocking(other, [](DeviceContext&) -> Status { return {}; }));
        return bus.send(s, id, std::move(d));
    });
    run_bounded([&] {
        auto r = canfd.read_holding_registers(1, 10, 1);
        if (!r.ok()) std::printf("outer: %s\n", r.error().message().c_str());
    });
    const std::string busy = kCanFdBusInUseText;
    EXPECT_EQ(inner_errors, (std::vector<std::string>{busy, busy, busy}));

    // Outside any callback the same calls go through again.
    EXPECT_FALSE(canfd_bus_held_by_this_thread());
    EXPECT_TRUE(cexp::run_blocking(other, [](DeviceContext&) -> Status { return {}; }).ok());
    cexp::release_handle(other);
}

TEST_F(CanFdReentryTest, AHandleWhoseHolderWaitsForTheBusIsNotWaitedFor) {
    // Another thread holds the other handle's turn and waits for the CAN FD bus
    // the callback's thread holds: waiting for that handle would never end.
    DeviceHandler* other = canfd_handle();
    std::future<Result<std::vector<uint16_t>>> holder;
    std::string inner_error;
    set_can_send_handler([&](uint8_t s, uint32_t id, std::vector<uint8_t> d) -> Status {
        if (!holder.valid()) {
            holder = std::async(std::launch::async, [&] {
                rt::FifoTurn turn(*other->inner->lock);
                return canfd.read_holding_registers(3, 10, 1);
            });
            while (canfd_turn_waiters() < 1) std::this_thread::yield();
            Status st = cexp::run_blocking(other, [](DeviceContext&) -> Status { return {}; });
            inner_error = st.ok() ? "ok" : st.error().message();
        }
        return bus.send(s, id, std::move(d));
    });
    run_bounded([&] { (void)canfd.read_holding_registers(1, 10, 1); });
    EXPECT_EQ(inner_error, kCanFdBusInUseText);
    (void)holder.get();
    cexp::release_handle(other);
}

}  // namespace
}  // namespace velmo
