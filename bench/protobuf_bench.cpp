// Costs of the message set on the protobuf link: encoding a six-finger command, decoding a
// motor-feedback reply and rendering a hand-information reply as JSON. Each should stay in the
// low microseconds, far below a frame's wire time at 1 Mbit/s (a 30-byte frame takes 300 us).
#include <benchmark/benchmark.h>

#include "protobuf/decode.h"
#include "protobuf/encode.h"
#include "protobuf/json_form.h"
#include "protobuf/text_form.h"

using namespace velmo::proto;

// The command is built once outside the loop, so the loop times only the encoding of one position
// command that has six targets.
static void BM_EncodeSixFingerCommand(benchmark::State& state) {
    UMainToMtr m;
    auto& cmd = m.mtr_cmd.emplace();
    cmd.ctrl_mode = num(CtrlMode::POSITION);
    // `emplace` creates the expected status, and the six positions give one target per finger.
    cmd.expect_status.emplace().positions = {10, 20, 30, 40, 50, 60};
    for (auto _ : state) benchmark::DoNotOptimize(encode(m));
}
BENCHMARK(BM_EncodeSixFingerCommand);

// Builds one motor-feedback reply and returns its encoded bytes. It holds a single finger-status
// sample with four arrays of six values, plus a sequence number and a sample rate.
static std::vector<uint8_t> motor_feedback_reply() {
    UMtrToMain m;
    auto& fb = m.motor_feedback.emplace();
    fb.current_finger_status.push_back(FingerStatus{.positions = {10, 20, 30, 40, 50, 60},
                                                    .speeds = {1, 2, 3, 4, 5, 6},
                                                    .currents = {7, 8, 9, 10, 11, 12},
                                                    .pwms = {13, 14, 15, 16, 17, 18}});
    fb.seq_num = 4242;
    fb.sample_rate = num(SampleRate::RATE_10MS);
    return encode(m);
}

// The payload is encoded once before the loop, so each iteration times only `decode<UMtrToMain>`.
static void BM_DecodeMotorFeedbackReply(benchmark::State& state) {
    const auto payload = motor_feedback_reply();
    for (auto _ : state) benchmark::DoNotOptimize(decode<UMtrToMain>(payload));
}
BENCHMARK(BM_DecodeMotorFeedbackReply);

// Fills strings, a float, repeated fields and several nested optional sections, so rendering walks
// most of the structure of a hand-information reply.
static HandInfoResp hand_info() {
    HandInfoResp r;
    r.board_sn = "QZ-TAVO1-000123";
    r.fw_version = "1.4.7";
    r.bat_volt = 7.4f;
    r.finger_fault.emplace().finger_fault_status = {127, 127, 127, 127, 127, 127};
    auto& defs = r.hand_defs_vars.emplace();
    defs.finger_attr.emplace().mtr_rotate_speed_max = {9000, 9000, 9000, 9000, 9000, 9000};
    // This line depends on the `emplace` in the line above, because it reaches `finger_attr`
    // through `->` and so needs the attribute section to exist already.
    defs.finger_attr->phy_mvmnt_deg_max = {90, 90, 90, 90, 90, 90};
    defs.motor_gears.emplace().gearbox_ratio = 298;
    defs.hand_type = num(HandType::REGULAR_RIGHT);
    defs.battery_profile = BatProfile{.nominal_volt_mv = 7400, .critical_volt_mv = 6400};
    auto& force = r.force_control_paras.emplace();
    force.force_level = num(ForceLevel::FORCE_LEVEL_NORMAL);
    force.pwm_limit_force_normal = {600, 600, 600, 600, 600, 600};
    return r;
}

// Renders the same reply as JSON here and as text in the next benchmark, so the two formats cost
// the same input.
static void BM_HandInfoRespJson(benchmark::State& state) {
    const auto r = hand_info();
    for (auto _ : state) benchmark::DoNotOptimize(to_json(r));
}
BENCHMARK(BM_HandInfoRespJson);

static void BM_HandInfoRespText(benchmark::State& state) {
    const auto r = hand_info();
    for (auto _ : state) benchmark::DoNotOptimize(to_text(r));
}
BENCHMARK(BM_HandInfoRespText);
