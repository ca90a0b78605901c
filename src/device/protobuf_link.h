// The protobuf link of a context, for operations on first-generation hands: a context opened
// otherwise, or closed, has none, and the operation fails with a plain error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device/device_context.h"
#include "protobuf/protobuf_serial_context.h"
#include "runtime/result.h"

namespace velmo {

inline constexpr const char* kNoProtobufLink = "Protobuf connection not available";

Result<std::shared_ptr<ProtobufSerialContext>> protobuf_link(const DeviceContext& ctx);

// One request on the context's link: the reply payload.
Result<std::vector<uint8_t>> protobuf_request(const DeviceContext& ctx,
                                              std::span<const uint8_t> frame, uint64_t timeout_ms);

}  // namespace velmo
