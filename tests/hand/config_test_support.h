// Rigs for the configuration and identity operations: a Modbus context on a
// scripted client (every request recorded, replies played in order) and a CAN
// 2.0 context, each with every slave of one hardware type; requests printed in
// one line each so tables of cases stay short.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "device/register_test_support.h"
#include "hand/hand_test_support.h"

namespace velmo::testing {

inline void set_hardware_type(DeviceContext& ctx, uint8_t hw) {
    for (size_t s = 0; s < kSlaveTableSize; ++s)
        ctx.slave(static_cast<uint8_t>(s)).value()->hardware_type = hw;
}

struct ScriptedHand {
    std::shared_ptr<ClientScript> script;
    DeviceContext ctx;

    // "read holding 901 x1", "read input 3010 x10", "write 904 [1]", "write 1031 [258, 772]"
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& c : script->requests()) {
            switch (c.op) {
                case ClientCall::Op::ReadHolding:
                    out.push_back(fmt::format("read holding {} x{}", c.address, c.count));
                    break;
                case ClientCall::Op::ReadInput:
                    out.push_back(fmt::format("read input {} x{}", c.address, c.count));
                    break;
                case ClientCall::Op::WriteSingle:
                case ClientCall::Op::WriteMultiple:
                    out.push_back(
                        fmt::format("write {} [{}]", c.address, fmt::join(c.values, ", ")));
                    break;
                default:
                    break;
            }
        }
        return out;
    }
};

// A Modbus context for slave 1 whose client plays `outcomes` (writes take one
// outcome each: `written()` for a carried-out write).
inline ScriptedHand scripted_hand(uint8_t hw, std::vector<RegistersOutcome> outcomes = {}) {
    auto script = client_script(std::move(outcomes));
    ScriptedHand hand{script, scripted_context(script)};
    set_hardware_type(hand.ctx, hw);
    return hand;
}

inline DeviceContext can_context(uint8_t hw = 10) {
    DeviceContext ctx;
    ctx.protocol_type = static_cast<uint8_t>(ProtocolType::Can);
    set_hardware_type(ctx, hw);
    return ctx;
}

// Messages of one level under one target.
inline std::vector<std::string> messages_of(const LogCapture& log, log::Level level,
                                            const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.level == level && r.target == target) out.push_back(r.message);
    return out;
}

}  // namespace velmo::testing
