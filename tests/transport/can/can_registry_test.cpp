// The CAN route: which back end carries a frame, how the generation moves, and
// how a release waits for the transactions in flight.
#include "transport/can/can_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "qz_velmo_sdk.h"
#include "sim/scripted_can_bus.h"
#include "support/log_capture.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;

// The host's C callbacks, recording what reaches them.
struct HostSide {
    // Guards the record, because the callbacks run on the test thread and on the async threads of
    // the release tests.
    std::mutex mu;
    std::vector<sim::SentCanFrame> sent;
    uint32_t rx_id = 0;
    Bytes rx_data;
};
// Function-static, because the C callbacks are plain function pointers with no context argument
// through which to reach a fixture.
HostSide& host() {
    static HostSide h;
    return h;
}
// Copies the payload so it outlives the caller's buffer; returns 0, so every host send succeeds.
int host_tx(uint8_t slave_id, uint32_t can_id, const uint8_t* data, size_t len) {
    std::lock_guard lk(host().mu);
    host().sent.push_back({slave_id, can_id, Bytes(data, data + len)});
    return 0;
}
// Ignores the request and answers with the canned identifier and bytes set by use_host_callbacks.
int host_rx(uint8_t, uint32_t, uint8_t, uint32_t* out_id, uint8_t* out, size_t* out_len) {
    std::lock_guard lk(host().mu);
    *out_id = host().rx_id;
    std::copy(host().rx_data.begin(), host().rx_data.end(), out);
    *out_len = host().rx_data.size();
    return 0;
}

// Every test starts and ends on the host's callbacks, with none set.
class CanRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Releases every tag and clears both host callbacks, so each test begins with no route and
    // host() holds nothing from the last test.
    static void reset() {
        for (auto tag : {kCanOwnerSocketCan, kCanOwnerZqwl, kCanOwnerMorvane})
            release_can_backend(tag);
        set_can_tx_callback(nullptr);
        set_can_rx_callback(nullptr);
        std::lock_guard lk(host().mu);
        host().sent.clear();
        host().rx_id = 0;
        host().rx_data.clear();
    }
    // The reply is stored under the lock before the callbacks are installed, so no call can see an
    // old reply.
    static void use_host_callbacks(uint32_t rx_id, Bytes rx_data) {
        {
            std::lock_guard lk(host().mu);
            host().rx_id = rx_id;
            host().rx_data = std::move(rx_data);
        }
        set_can_tx_callback(&host_tx);
        set_can_rx_callback(&host_rx);
    }
    static size_t host_sent() {
        std::lock_guard lk(host().mu);
        return host().sent.size();
    }
};

TEST_F(CanRegistryTest, WithoutAnyRouteBothDirectionsSayWhatIsMissing) {
    auto sent = send_can_frame(1, 0x100, {1});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "CAN TX callback not set");
    auto received = receive_can_frame(1, 0x100, 1);
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.error().message(), "CAN FD read callback not set");
    // A refused call never opened a transaction, so none remains in flight.
    EXPECT_EQ(can_transactions_in_flight(), 0u);
}

TEST_F(CanRegistryTest, ARegisteredHandlerWinsAndTheHostCallbacksServeOtherwise) {
    use_host_callbacks(0x123, {7, 8});
    sim::ScriptedCanBus bus;
    bus.register_backend(std::string(kCanOwnerZqwl));
    bus.inject(CanFrame{0x456, {9}});
    EXPECT_EQ(can_owner_tag(), "zqwl");

    ASSERT_TRUE(send_can_frame(2, 0x200, {1, 2}).ok());
    auto frame = receive_can_frame(2, 0x200, 1);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(*frame, (CanFrame{0x456, {9}}));
    ASSERT_EQ(bus.sent().size(), 1u);
    EXPECT_EQ(bus.sent()[0].can_id, 0x200u);
    // The registered back end carried both directions; the host callbacks saw nothing.
    EXPECT_EQ(host_sent(), 0u) << "the host's callbacks stay unused while a handler is registered";

    release_can_backend(kCanOwnerZqwl);
    // After the release the route falls back to the host callbacks, tagged external. The bus keeps
    // its single earlier frame.
    EXPECT_EQ(can_owner_tag(), "external");
    ASSERT_TRUE(send_can_frame(2, 0x201, {3}).ok());
    frame = receive_can_frame(2, 0x201, 1);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(*frame, (CanFrame{0x123, {7, 8}}));
    EXPECT_EQ(host_sent(), 1u);
    EXPECT_EQ(bus.sent().size(), 1u);
}

TEST_F(CanRegistryTest, PayloadsLeaveAsGivenExceptEmptyAndOversized) {
    sim::ScriptedCanBus bus;
    bus.register_backend(std::string(kCanOwnerSocketCan));
    testing::LogCapture logs;
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<Bytes> on_the_wire;  // nullopt: refused
    };
    // Empty payloads go out as one zero byte. Anything up to 64 bytes goes out unchanged, with no
    // padding. 65 bytes are refused before any back end sees them.
    const Case cases[] = {
        {"empty becomes one zero byte", {}, Bytes{0x00}},
        {"CAN 2.0 size, not filled up", {0x0A, 0xFF}, Bytes{0x0A, 0xFF}},
        {"a full CAN FD frame", Bytes(64, 0x5A), Bytes(64, 0x5A)},
        {"more than any frame carries", Bytes(65, 0x5A), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = bus.sent().size();
        auto sent = send_can_frame(0x1F, 0xABC, c.payload);
        if (!c.on_the_wire) {
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().message(), "Data length exceeds 64 bytes");
            EXPECT_EQ(bus.sent().size(), before);
            continue;
        }
        ASSERT_TRUE(sent.ok());
        ASSERT_EQ(bus.sent().size(), before + 1);
        EXPECT_EQ(bus.sent().back().data, *c.on_the_wire);
        EXPECT_EQ(bus.sent().back().slave_id, 0x1F);
    }
    EXPECT_TRUE(
        logs.contains(log::Level::Debug, "CAN write: slave_id=0x1F, can_id=0xABC, data=[00]"));
    EXPECT_TRUE(
        logs.contains(log::Level::Debug, "CAN write: slave_id=0x1F, can_id=0xABC, data=[0A, FF]"));
}

// Host callback changes move the generation only while the route is external. Releases under a tag
// that does not own the route move nothing.
TEST_F(CanRegistryTest, TheGenerationMovesOnEveryChangeOfTheRoute) {
    sim::ScriptedCanBus a;
    sim::ScriptedCanBus b;
    struct Step {
        const char* name;
        std::function<void()> action;
        uint64_t moves_by;
        const char* tag_after;
    };
    const Step steps[] = {
        {"host callback set while external", [] { set_can_rx_callback(&host_rx); }, 1, "external"},
        {"host callback cleared while external", [] { set_can_tx_callback(nullptr); }, 1,
         "external"},
        {"first registration", [&] { a.register_backend("zqwl"); }, 3, "zqwl"},
        {"host callback set while an adapter owns the route", [] { set_can_tx_callback(&host_tx); },
         0, "zqwl"},
        {"release under another tag", [] { release_can_backend("socketcan"); }, 0, "zqwl"},
        {"the same adapter registers again", [&] { a.register_backend("zqwl"); }, 4, "zqwl"},
        {"another adapter takes over", [&] { b.register_backend("morvane"); }, 3, "morvane"},
        {"the first adapter's close", [] { release_can_backend("zqwl"); }, 0, "morvane"},
        {"the owner's close", [] { release_can_backend("morvane"); }, 1, "external"},
        {"a second close", [] { release_can_backend("morvane"); }, 0, "external"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        uint64_t before = current_can_generation();
        s.action();
        // The unsigned difference gives exactly how far this one step moved the generation.
        EXPECT_EQ(current_can_generation() - before, s.moves_by);
        EXPECT_EQ(can_owner_tag(), s.tag_after);
    }
}

TEST_F(CanRegistryTest, ATransactionNoticesARouteChangeAfterItReadTheGeneration) {
    // Read before the registration, so the registration below makes it stale.
    uint64_t read_before = current_can_generation();
    sim::ScriptedCanBus bus;
    bus.register_backend("socketcan");
    auto stale = begin_can_transaction(read_before);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message(), "CAN connection changed while the transaction was pending");
    // A refused begin counts nothing in flight.
    EXPECT_EQ(can_transactions_in_flight(), 0u);

    ASSERT_TRUE(begin_can_transaction(current_can_generation()).ok());
    EXPECT_EQ(can_transactions_in_flight(), 1u);
    end_can_transaction();
    EXPECT_EQ(can_transactions_in_flight(), 0u);

    // While stopping, that is the error, whatever the generation.
    auto guard = release_can_backend("socketcan");
    ASSERT_TRUE(guard.has_value());
    auto stopping = begin_can_transaction(read_before);
    ASSERT_FALSE(stopping.ok());
    EXPECT_EQ(stopping.error().message(), "CAN callbacks are stopping");
}

TEST_F(CanRegistryTest, AReleaseWaitsForTheTransactionInFlightWhileNewOnesFail) {
    use_host_callbacks(0x777, {1});
    sim::ScriptedCanBus bus;
    bus.register_backend("morvane");
    bus.script({CanFrame{0x321, {4, 2}}});
    bus.close_gate();

    // A send held open inside the back end's handler.
    auto held = std::async(std::launch::async, [] { return send_can_frame(3, 0x300, {1}); });
    // Once the send is parked inside the handler, its transaction is open; that is what the
    // release must wait for.
    bus.wait_for_parked_sends(1);
    EXPECT_EQ(can_transactions_in_flight(), 1u);

    std::atomic<bool> released{false};
    auto releaser = std::async(std::launch::async, [&] {
        auto guard = release_can_backend("morvane");
        released = true;
        return guard;
    });

    // Wait until the release has begun: from then on no transaction begins.
    while (begin_can_transaction().ok()) end_can_transaction();
    // A third thread's traffic fails.
    Status third =
        std::async(std::launch::async, [] { return send_can_frame(3, 0x301, {2}); }).get();
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().message(), "CAN callbacks are stopping");
    auto rx = receive_can_frame(3, 0x301, 1);
    ASSERT_FALSE(rx.ok());
    EXPECT_EQ(rx.error().message(), "CAN callbacks are stopping");
    EXPECT_FALSE(released.load()) << "the held transaction has not ended";

    bus.open_gate();
    // The handler was already entered, so the send finishes on the released back end.
    EXPECT_TRUE(held.get().ok()) << "the held send completes on the old handler";
    std::optional<CanBackendGuard> guard = releaser.get();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(can_owner_tag(), "external");
    EXPECT_EQ(can_transactions_in_flight(), 0u);
    // The route is already external, but while the guard lives every send still fails as stopping.
    auto while_guarded = send_can_frame(3, 0x302, {3});
    ASSERT_FALSE(while_guarded.ok());
    EXPECT_EQ(while_guarded.error().message(), "CAN callbacks are stopping");

    guard.reset();
    ASSERT_TRUE(send_can_frame(3, 0x303, {4}).ok());
    EXPECT_EQ(host_sent(), 1u) << "after the release the host's callbacks carry the frames";
    // Only the held send reached the back end; the sends that began during the
    // release never did.
    ASSERT_EQ(bus.sent().size(), 1u);
    EXPECT_EQ(bus.sent()[0].can_id, 0x300u);
}

// Transactions begin and end without a lock. A release racing them must still
// either make a transaction fail or wait for its end: none it let begin is open
// once it returns, and the last end always wakes it (a lost wake-up hangs here).
TEST_F(CanRegistryTest, ReleasesRacingTransactionsNeitherOverlapThemNorHang) {
    constexpr int kReleases = 300;
    std::atomic<bool> route_released{false};
    std::atomic<bool> done{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> begun{0};
    // Counts a transaction as an overlap if it is open while the releasing thread holds a returned
    // guard.
    const auto traffic = [&] {
        while (!done.load()) {
            if (!begin_can_transaction().ok()) continue;
            ++begun;
            if (route_released.load()) ++overlaps;
            std::this_thread::yield();
            end_can_transaction();
        }
    };
    std::thread first(traffic), second(traffic);
    // Until both sides have had their rounds (the traffic may start late on a busy machine).
    for (int i = 0; (i < kReleases || begun.load() < kReleases) && overlaps.load() == 0; ++i) {
        {
            // The scope only holds the registration object; the release below is what ends the
            // route.
            CanBackendRegistration open(kCanOwnerMorvane);
            open.install(
                [](uint8_t, uint32_t, std::vector<uint8_t>) -> Status { return {}; },
                [](uint8_t, uint32_t, uint8_t) -> Result<CanFrame> { return CanFrame{}; });
        }
        std::optional<CanBackendGuard> guard = release_can_backend(kCanOwnerMorvane);
        // Set only between the return of the release and the reset of its guard, the span in which
        // no transaction may be open.
        route_released = true;
        EXPECT_TRUE(guard.has_value());
        route_released = false;
        guard.reset();
    }
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(overlaps.load(), 0) << "a transaction was open while its route stood released";
    EXPECT_EQ(can_transactions_in_flight(), 0u);
}

// The frames of a CAN FD exchange run inside the exchange's own transaction:
// they must neither count twice nor end the outer one, and a release that has
// begun must still stop them.
TEST_F(CanRegistryTest, FramesInsideAnOpenTransactionCountOnceAndStillStopForARelease) {
    use_host_callbacks(0x777, {1});
    sim::ScriptedCanBus bus;
    bus.register_backend("morvane");
    bus.script({CanFrame{0x321, {4, 2}}});
    {
        // The outer transaction lives in an optional so it can be ended at a chosen point with
        // reset.
        auto begun = CanTransaction::begin(current_can_generation());
        ASSERT_TRUE(begun.ok());
        std::optional<CanTransaction> outer;
        outer.emplace(std::move(begun).value());
        ASSERT_TRUE(send_can_frame(3, 0x300, {1}).ok());
        auto reply = receive_can_frame(3, 0x321, 1);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply->data, (Bytes{4, 2}));
        // The send and receive above each ran a frame inside the outer transaction, and neither
        // added to the count.
        EXPECT_EQ(can_transactions_in_flight(), 1u) << "only the outer transaction is in flight";

        std::atomic<bool> released{false};
        auto releaser = std::async(std::launch::async, [&] {
            auto guard = release_can_backend("morvane");
            released = true;
            return guard;
        });
        while (begin_can_transaction().ok()) end_can_transaction();  // the release has begun
        // Though it runs inside the outer transaction, a send after the release has begun fails
        // rather than riding on it.
        Status inside = send_can_frame(3, 0x301, {2});
        ASSERT_FALSE(inside.ok());
        EXPECT_EQ(inside.error().message(), "CAN callbacks are stopping");
        EXPECT_FALSE(released.load()) << "the outer transaction is still open";
        outer.reset();  // ends the outer transaction
        EXPECT_TRUE(releaser.get().has_value());
    }
    EXPECT_EQ(can_transactions_in_flight(), 0u);
}

TEST_F(CanRegistryTest, AReleaseUnderAnotherTagChangesNothing) {
    sim::ScriptedCanBus bus;
    bus.register_backend("socketcan");
    bus.inject(CanFrame{0x10, {1}});
    uint64_t generation = current_can_generation();
    // Tags are matched exactly: a different case, a suffix, an empty tag and external all leave
    // the route alone.
    for (auto tag : {"zqwl", "morvane", "external", "SocketCAN", "socketcan0", ""}) {
        SCOPED_TRACE(tag);
        EXPECT_FALSE(release_can_backend(tag).has_value());
    }
    // Neither the generation nor the route moved, and both directions still reach the registered
    // bus.
    EXPECT_EQ(current_can_generation(), generation);
    EXPECT_EQ(can_owner_tag(), "socketcan");
    ASSERT_TRUE(send_can_frame(1, 0x10, {1}).ok());
    EXPECT_EQ(bus.sent().size(), 1u);
    auto frame = receive_can_frame(1, 0x10, 1);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->can_id, 0x10u);
}

TEST_F(CanRegistryTest, AHandlerReplacedDuringACallFinishesThatCallOnTheOldHandler) {
    std::promise<void> entered;
    std::promise<void> leave;
    auto leave_future = leave.get_future().share();
    // entered tells the test the call is inside this handler; leave_future holds it there until
    // the handler has been replaced.
    set_can_receive_handler([&, leave_future](uint8_t, uint32_t, uint8_t) -> Result<CanFrame> {
        entered.set_value();
        leave_future.wait();
        return CanFrame{0xA, {1}};
    });
    auto running = std::async(std::launch::async, [] { return receive_can_frame(1, 0, 1); });
    entered.get_future().wait();
    set_can_receive_handler([](uint8_t, uint32_t, uint8_t) -> Result<CanFrame> {
        return CanFrame{0xB, {2}};
    });
    leave.set_value();
    auto old = running.get();
    ASSERT_TRUE(old.ok());
    // The call that began before the replacement returns the old handler's frame 0xA; the next
    // call gets 0xB.
    EXPECT_EQ(old->can_id, 0xAu);
    auto next = receive_can_frame(1, 0, 1);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->can_id, 0xBu);
    // Handlers set without a registration leave the tag alone; empty the slots.
    set_can_receive_handler(nullptr);
}

TEST_F(CanRegistryTest, ARegistrationDuringThePreviousOwnersCloseIsNotUndone) {
    sim::ScriptedCanBus a;
    sim::ScriptedCanBus b;
    a.register_backend("zqwl");
    a.close_gate();
    auto held = std::async(std::launch::async, [] { return send_can_frame(1, 0x1, {1}); });
    a.wait_for_parked_sends(1);

    // Another adapter begins its open: not the owner, so nothing is released ...
    CanBackendRegistration opening_b("morvane");
    // Morvane does not own the route at this point, so starting its registration releases nothing.
    EXPECT_FALSE(opening_b.released_own_route());
    // ... the old owner's close begins and waits for the held send ...
    auto closing = std::async(std::launch::async, [] { release_can_backend("zqwl"); });
    while (begin_can_transaction().ok()) end_can_transaction();
    // ... and the open installs its handlers meanwhile.
    auto installing = std::async(std::launch::async, [&] {
        // The handlers forward to bus b, so the sends that follow show whose handlers ended up
        // installed.
        opening_b.install([&](uint8_t s, uint32_t id,
                              std::vector<uint8_t> d) { return b.send(s, id, std::move(d)); },
                          [&](uint8_t s, uint32_t id, uint8_t f) { return b.receive(s, id, f); });
    });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(20));  // let the install run as far as it can

    // Freeing the held send lets the close finish; both async tasks are then joined before the
    // owner is checked.
    a.open_gate();
    EXPECT_TRUE(held.get().ok());
    closing.get();
    installing.get();
    // The finished close of zqwl left morvane's registration in place.
    EXPECT_EQ(can_owner_tag(), "morvane");
    ASSERT_TRUE(send_can_frame(1, 0x2, {2}).ok());
    ASSERT_EQ(b.sent().size(), 1u) << "the new owner's handlers are in place";
    EXPECT_EQ(b.sent()[0].can_id, 0x2u);
}

TEST_F(CanRegistryTest, AFailingHandlerEndsItsTransactionAndPassesItsErrorOn) {
    sim::ScriptedCanBus bus;
    bus.register_backend("socketcan");
    bus.fail_sends(Error("SocketCAN CANFD send error: boom"));
    bus.fail_receives(Error("back end gone"));
    auto sent = send_can_frame(1, 0x1, {1});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "SocketCAN CANFD send error: boom");
    auto received = receive_can_frame(1, 0x1, 1);
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.error().message(), "back end gone");
    // Both failing handlers still ended their transactions.
    EXPECT_EQ(can_transactions_in_flight(), 0u);

    set_can_send_handler([](uint8_t, uint32_t, std::vector<uint8_t>) -> Status {
        throw std::runtime_error("fault");
    });
    // The exception passes straight out of send_can_frame, and the transaction count still returns
    // to zero.
    EXPECT_THROW((void)send_can_frame(1, 0x1, {1}), std::runtime_error);
    EXPECT_EQ(can_transactions_in_flight(), 0u) << "a fault inside a handler still ends it";
}

}  // namespace
}  // namespace velmo
