// The USB CAN FD adapter's echoes against our writes: what counts as a copy of
// a written frame (as the record carries it back), and the host's estimate of
// the adapter's wrapping microsecond clock that tells identical writes apart.
#include "transport/can/adapters/usb/morvane_echoes.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::microseconds;

MorvaneHostFrame written(uint32_t id, Bytes data, bool extended = false, uint8_t flags = 6) {
    MorvaneHostFrame f;
    f.can_id = id;
    f.extended = extended;
    f.dlc = canfd_dlc_for_length(data.size());
    f.data = std::move(data);
    f.flags = flags;
    return f;
}

// The echo as a bulk read brings it back: encoded, then cut to `length` bytes.
MorvaneHostFrame echoed(const MorvaneHostFrame& sent, size_t length = kMorvaneRecordSize) {
    auto record = *encode_host_frame(sent);
    return *decode_host_frame(std::span<const uint8_t>(record).first(length));
}

TEST(MorvaneEchoCopies, WhatCountsAsACopy) {
    const MorvaneHostFrame request = written(0x601, {1, 2, 3, 4, 5, 6, 7, 8, 9});  // length code 9
    struct Case {
        const char* what;
        MorvaneHostFrame echo;
        bool copies;
    };
    auto with = [&](auto change) {
        MorvaneHostFrame e = echoed(request);
        change(e);
        return e;
    };
    for (const Case& c : {
             // The record carries the payload zero-filled to its length code (12 bytes).
             Case{"the whole record", echoed(request), true},
             Case{"a record cut after 3 payload bytes", echoed(request, 15), true},
             Case{"another data byte", with([](auto& e) { e.data[8] = 0; }), false},
             Case{"a non-zero filler byte", with([](auto& e) { e.data[10] = 1; }), false},
             Case{"another identifier", with([](auto& e) { e.can_id = 0x602; }), false},
             Case{"the identifier as extended", with([](auto& e) { e.extended = true; }), false},
             // The adapter may not copy the flags byte: it is not compared.
             Case{"other flags (CAN 2.0)", with([](auto& e) { e.flags = 0; }), true},
             Case{"a flag bit set on the echo", with([](auto& e) { e.flags |= 0x08; }), true},
             Case{"another length code", with([](auto& e) { e.dlc = 10; }), false},
             Case{"another channel", with([](auto& e) { e.channel = 1; }), false},
         })
        EXPECT_EQ(morvane_echo_copies(c.echo, request), c.copies) << c.what;

    // An extended identifier is compared as the record carries it (29 bits).
    const MorvaneHostFrame ext = written(0x10108, {1}, true, 0);
    EXPECT_TRUE(morvane_echo_copies(echoed(ext), ext));
    EXPECT_FALSE(morvane_echo_copies(echoed(written(0x10108 & 0x7FF, {1}, false, 0)), ext));
}

TEST(MorvaneClockEstimate, EarliestStampOfAWrite) {
    using Clock = MorvaneClock::Clock;
    const Clock::time_point t0 = Clock::now();
    MorvaneClock clock;
    EXPECT_EQ(clock.earliest(t0), std::nullopt) << "no stamp seen";
    clock.note(0, t0);
    EXPECT_EQ(clock.earliest(t0), std::nullopt) << "stamp 0 is no stamp";

    // 10 ms after a stamp the clock has moved on by at least 10 ms less 1 %
    // (a clock that slow), less a millisecond of slack, across its wrap.
    clock.note(0xFFFFFF00u, t0);
    EXPECT_EQ(clock.earliest(t0 + microseconds(10'000)), 0xFFFFFF00u + 8'900u);
    // 9 s after it: 8.91 s, less the slack.
    EXPECT_EQ(clock.earliest(t0 + std::chrono::seconds(9)), 0xFFFFFF00u + 8'909'000u);
    // An older stamp received later does not move the estimate back.
    clock.note(0xFFFF0000u, t0 + microseconds(5'000));
    EXPECT_EQ(clock.earliest(t0 + microseconds(10'000)), 0xFFFFFF00u + 8'900u);
    // Past a long silence the clock is not guessed.
    EXPECT_EQ(clock.earliest(t0 + std::chrono::seconds(11)), std::nullopt);
    // After a silence of 40 minutes (more than 2^31 us) the adapter's clock has
    // moved on so far that its stamps compare as earlier than the last one:
    // they are taken all the same, the last one being past trust.
    const auto silence = std::chrono::minutes(40);
    const uint32_t after = 0xFFFFFF00u + 2'400'000'000u;
    ASSERT_TRUE(morvane_stamp_earlier(after, 0xFFFFFF00u));
    clock.note(after, t0 + silence);
    EXPECT_EQ(clock.earliest(t0 + silence + microseconds(10'000)), after + 8'900u);
    clock.forget();
    EXPECT_EQ(clock.earliest(t0), std::nullopt);
}

// Owed echoes: the request in hand is the last write; echoes of earlier writes
// are matched to them and change nothing about the request; what is owed of
// earlier writes is bounded.
TEST(MorvaneEchoOwing, EarlierWritesAndTheirBound) {
    MorvaneEchoes echoes;
    const MorvaneHostFrame a = written(0x601, {1});
    const MorvaneHostFrame b = written(0x601, {2});
    echoes.on_write(a, std::nullopt);
    echoes.on_write(b, std::nullopt);
    EXPECT_TRUE(echoes.awaits(0));
    EXPECT_FALSE(echoes.awaits(1));
    MorvaneHostFrame late = echoed(a);
    late.timestamp = 500;
    EXPECT_EQ(echoes.on_echo(late), MorvaneEchoes::EchoOf::EarlierWrite);
    EXPECT_EQ(echoes.on_echo(late), MorvaneEchoes::EchoOf::Nothing) << "owed once";
    EXPECT_TRUE(echoes.awaits(0));
    EXPECT_EQ(echoes.since(0), std::nullopt);
    MorvaneHostFrame own = echoed(b);
    own.timestamp = 700;
    EXPECT_EQ(echoes.on_echo(own), MorvaneEchoes::EchoOf::Request);
    EXPECT_FALSE(echoes.awaits_any());
    EXPECT_EQ(echoes.since(0), 700u);

    for (size_t i = 0; i < MorvaneEchoes::kEarlierOwedMax + 10; ++i)
        echoes.on_write(written(0x601, {static_cast<uint8_t>(i)}), std::nullopt);
    EXPECT_EQ(echoes.earlier_owed(0), MorvaneEchoes::kEarlierOwedMax);
    echoes.forget(0);
    EXPECT_FALSE(echoes.awaits(0));
    EXPECT_EQ(echoes.earlier_owed(0), 0u);
}

// Two identical writes owed: an echo stamped before the later one can have
// gone out is the earlier's; one stamped after, or one without a stamp, or one
// with no earlier identical write owed, is the request's.
TEST(MorvaneEchoOwing, IdenticalWritesToldApartByTheClock) {
    const MorvaneHostFrame req = written(0x601, {3});
    struct Case {
        const char* what;
        bool earlier_owed;
        uint32_t stamp;
        MorvaneEchoes::EchoOf first;
    };
    using E = MorvaneEchoes::EchoOf;
    for (const Case& c : {
             Case{"stamped before the request's write", true, 900, E::EarlierWrite},
             Case{"stamped at the request's write", true, 1000, E::Request},
             Case{"stamped after the request's write", true, 5000, E::Request},
             Case{"without a stamp", true, 0, E::Request},
             Case{"before the write, nothing earlier owed", false, 900, E::Request},
             Case{"across the clock's wrap", true, 0xFFFFFFF0u, E::EarlierWrite},
         }) {
        MorvaneEchoes echoes;
        if (c.earlier_owed) echoes.on_write(req, std::nullopt);
        echoes.on_write(req, 1000u);
        MorvaneHostFrame e = echoed(req);
        e.timestamp = c.stamp;
        EXPECT_EQ(echoes.on_echo(e), c.first) << c.what;
        EXPECT_EQ(echoes.awaits(0), c.first != E::Request) << c.what;
    }
}

}  // namespace
}  // namespace velmo
