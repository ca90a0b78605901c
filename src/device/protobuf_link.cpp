/*
 * Gets a context's protobuf link or the kNoProtobufLink error, then sends requests through the
 * returned shared pointer, which keeps the link alive during the call.
 */
#include "device/protobuf_link.h"

namespace velmo {

Result<std::shared_ptr<ProtobufSerialContext>> protobuf_link(const DeviceContext& ctx) {
    if (!ctx.protobuf_ctx) return Error(kNoProtobufLink);
    return ctx.protobuf_ctx;
}

Result<std::vector<uint8_t>> protobuf_request(const DeviceContext& ctx,
                                              std::span<const uint8_t> frame, uint64_t timeout_ms) {
    VELMO_TRY(auto link, protobuf_link(ctx));
    return link->request(frame, timeout_ms);
}

}  // namespace velmo
