#include "ethercat/ec_pdo_loop.h"

#include <algorithm>

#include "ethercat/ec_bridge.h"
#include "ethercat/ec_loop_thread.h"
#include "runtime/log.h"

namespace velmo::ec {

namespace {

constexpr std::string_view kPdoTarget = "qz_velmo_sdk::ethercat::ec_pdo";
constexpr uint64_t kMinLatenessNs = 500'000;
constexpr uint8_t kPreop = 2;

struct SetUp {
    DomainId domain = 0;
    SlavePdoMap pdos;
    uint8_t al_states = 0;
    bool reference_clock = true;  // as the last clock step found it
};

Result<SetUp> set_up(EcMasterPort& port, const LoopParams& p) {
    SetUp s;
    VELMO_TRY(MasterState state, port.master_state());
    s.al_states = state.al_states;
    for (uint16_t position : p.positions) VELMO_CHECK(port.request_state(position, kPreop));
    LOG_INFO(kPdoTarget, "create_domain");
    VELMO_TRY(s.domain, port.create_domain());
    LOG_INFO(kPdoTarget, "create_domain done, {}", s.domain);
    VELMO_TRY(s.pdos, register_slave_pdos(port, p.positions, s.domain, p.timing));
    LOG_INFO(kPdoTarget, "Activate master");
    VELMO_CHECK(port.activate());
    return s;
}

// Logs the reference clock's coming and going, once each way.
void note_reference_clock(bool present, bool& known_present) {
    if (present == known_present) return;
    known_present = present;
    if (present)
        LOG_INFO(kPdoTarget, "EtherCAT reference clock back: distributed-clock sync resumed");
    else
        LOG_WARN(kPdoTarget,
                 "EtherCAT reference clock lost: distributed-clock sync skipped until it is back");
}

// One served cycle's exchange, the master lock held, in the order the master
// expects: receive the last cycle's replies and evaluate them, check the
// states, serve the requests, queue this cycle's clock datagrams and the
// domain, send. A datagram queued before its reply was received would lose
// that reply. Gives whether the bus was operational with its link up.
Result<bool> exchange(EcMasterPort& port, const LoopParams& p, SetUp& s, uint64_t now_ns) {
    VELMO_CHECK(port.receive());
    VELMO_CHECK(port.process_domain(s.domain));
    VELMO_TRY(MasterState state, port.master_state());
    const bool op = (state.al_states & kAlOp) != 0;
    const bool dc = p.timing.assign_activate != 0;
    if (state.al_states != s.al_states) {
        LOG_INFO(kPdoTarget, "主站状态变化: 链路状态={}, AL状态=0x{:02X} ({}), 从站响应={}",
                 state.link_up, state.al_states, al_state_text(state.al_states),
                 state.slaves_responding);
        s.al_states = state.al_states;
        if (dc && op && p.dc_initialized->load())
            LOG_INFO(kPdoTarget, "DC synchronization already initialized, skipping.");
    }
    const bool serve = op && state.link_up;
    if (serve) {
        for (uint16_t position : p.positions) {
            const auto slave = static_cast<uint8_t>(position & 0xFF);
            auto it = s.pdos.find(position);
            std::span<const RegisteredPdoEntry> entries;
            if (it != s.pdos.end()) entries = it->second.entries;
            if (Status r = process_slave_pdo(port, s.domain, slave, entries); !r)
                LOG_WARN(kPdoTarget, "处理从站 {} PDO数据失败: {}", slave, r.error().message());
        }
    }
    if (dc) {
        LoopClock& clock = p.clock ? *p.clock : system_loop_clock();
        VELMO_TRY(ClockSync sync, dc_sync_cycle(port, now_ns, op, *p.dc_initialized, clock));
        note_reference_clock(sync == ClockSync::Queued, s.reference_clock);
    }
    VELMO_CHECK(port.queue_domain(s.domain));
    VELMO_CHECK(port.send());
    return serve;
}

Status cycle_loop(const LoopParams& p, LoopClock& clock, SetUp& s) {
    const uint64_t cycle = p.timing.cycle_time_ns;
    const uint64_t limit = lateness_limit_ns(p.timing.cycle_time_ns);
    uint64_t deadline = clock.now_ns() + cycle;
    unsigned late = 0;
    while (p.loop_running->load()) {
        if (p.master->is_locked()) {
            deadline += cycle;
            clock.sleep_until(deadline);
            continue;
        }
        const uint64_t now = clock.now_ns();
        const uint64_t lateness = now > deadline ? now - deadline : 0;
        if (lateness > limit) {
            deadline += cycle;
            if (++late > kLateCycleWarnCount) {
                LOG_WARN(kPdoTarget, "cycle timeout_count > 100");
                late = 0;
            }
            continue;
        }
        std::optional<EcMasterHandle::Guard> guard(std::in_place, *p.master);
        // A stop that took the master first has deactivated it: end without touching it.
        if (!p.loop_running->load()) break;
        VELMO_TRY(bool served_cycle, exchange(guard->port(), p, s, now));
        deadline += cycle;
        late = 0;
        if (served_cycle) {
            guard.reset();
            clock.sleep_until(deadline);
        } else {
            clock.sleep_until(deadline);
            guard.reset();
        }
    }
    return {};
}

}  // namespace

std::string al_state_text(uint8_t al_states) {
    static constexpr const char* kNames[] = {"INIT", "PREOP", "SAFEOP", "OP"};
    std::string out;
    for (unsigned bit = 0; bit < 4; ++bit) {
        if ((al_states & (1u << bit)) == 0) continue;
        if (!out.empty()) out += '|';
        out += kNames[bit];
    }
    return out.empty() ? "UNKNOWN" : out;
}

uint64_t lateness_limit_ns(uint32_t cycle_time_ns) {
    return std::max<uint64_t>(cycle_time_ns / 50, kMinLatenessNs);
}

Result<ClockSync> init_dc_sync(EcMasterPort& port, std::optional<uint64_t> time_ns,
                               std::atomic<bool>& dc_initialized, LoopClock& clock) {
    LOG_DEBUG(kPdoTarget, "Initializing DC synchronization");
    VELMO_TRY(ClockSync sync, port.sync_reference_clock_to(time_ns.value_or(clock.realtime_ns())));
    if (sync == ClockSync::Queued) {
        dc_initialized.store(true);
        LOG_DEBUG(kPdoTarget, "DC synchronization initialized successfully");
    }
    return sync;
}

Result<ClockSync> dc_sync_cycle(EcMasterPort& port, uint64_t app_time_ns, bool op,
                                std::atomic<bool>& dc_initialized, LoopClock& clock) {
    // The reference clock's answer to the last cycle's sync came with this cycle's receive.
    if (Result<uint32_t> t = port.reference_clock_time())
        LOG_DEBUG(kPdoTarget, "Reference clock time: {}", *t);
    else
        LOG_DEBUG(kPdoTarget, "Failed to get reference clock time, skipping DC sync cycle");
    // The master sets the slaves' DC start times from the application time
    // before they reach OP, and its reference-clock datagram carries it.
    VELMO_CHECK(port.set_application_time(clock.realtime_ns()));
    LOG_DEBUG(kPdoTarget, "Performing DC sync cycle at app_time: {}", app_time_ns);
    // Both forms write the one reference-clock datagram: one of them per cycle.
    VELMO_TRY(ClockSync sync, op && !dc_initialized.load()
                                  ? init_dc_sync(port, std::nullopt, dc_initialized, clock)
                                  : port.sync_reference_clock());
    if (sync == ClockSync::NoReferenceClock) return sync;
    return port.sync_slave_clocks();
}

Status run_pdo_loop(const LoopParams& p) {
    LoopClock& clock = p.clock ? *p.clock : system_loop_clock();
    LOG_DEBUG(kPdoTarget, "Starting PDO loop thread...");
    prepare_loop_thread();  // the loop runs on its own thread
    Result<std::optional<SetUp>> s = [&]() -> Result<std::optional<SetUp>> {
        auto guard = p.master->lock();
        // A stop that came first has deactivated the master already: set nothing up.
        if (!p.loop_running->load()) return std::optional<SetUp>();
        VELMO_TRY(SetUp done, set_up(guard.port(), p));
        return std::optional<SetUp>(std::move(done));
    }();
    if (!s) return s.error();
    if (!s->has_value()) return {};
    LOG_INFO(kPdoTarget, "正在等待 EtherCAT 网络就绪...");
    return cycle_loop(p, clock, **s);
}

}  // namespace velmo::ec
