// The process-wide table of per-slave upgrade records, keyed by slave id alone
// (any of 0 to 255). Records are created on first request and never removed,
// so a slave keeps its upgrade session, its last state and its last observers
// for the life of the process, across handles.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "firmware/dfu_session.h"
#include "protobuf/msg_parser.h"

namespace velmo {

// One slave's record. `mu` is held by an upgrade from its start gate to its
// return; it is taken before the session lock, never after. Its message
// parser ("velmo-device") is the slave's own; an upgrade parses the board's
// replies with a parser of its own, named by the slave id.
struct SlaveDevice {
    explicit SlaveDevice(uint8_t id)
        : parser("velmo-device", proto::BuilderType::Velmo),
          slave_id(id),
          session(std::make_shared<DfuSession>()) {}
    std::mutex mu;
    proto::MsgParser parser;
    const uint8_t slave_id;
    const std::shared_ptr<DfuSession> session;
};

// The slave's record, made on first request. Never fails; the registry's own
// lock is released before it returns.
std::shared_ptr<SlaveDevice> get_or_create_device(uint8_t slave_id);

}  // namespace velmo
