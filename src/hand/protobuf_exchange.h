// The one exchange every protobuf getter makes: a request message whose only field is a
// GenericReq {req: true}, framed for the slave, one request with the getter's deadline, the
// reply decoded, and the getter's field picked out of it. A reply that does not decode or lacks
// the field fails with the getter's own text; a failed request passes its error on.
//
// Getters are data (`ProtobufGetter`): which field asks, how long to wait, what to pick and the
// text to fail with.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device/device_context.h"
#include "device/protobuf_link.h"
#include "protobuf/decode.h"
#include "protobuf/messages.h"
#include "protobuf/msg_builder.h"
#include "runtime/result.h"

namespace velmo::hand {

// A request from the main board's place is answered by a UMtrToMain, one from the library's by a
// UMtrToApp.
template <typename Request>
struct ReplyOf;
template <>
struct ReplyOf<proto::UMainToMtr> {
    using type = proto::UMtrToMain;
};
template <>
struct ReplyOf<proto::UAppToMtr> {
    using type = proto::UMtrToApp;
};

template <typename Request, typename Value>
struct ProtobufGetter {
    using Reply = typename ReplyOf<Request>::type;

    std::optional<proto::GenericReq> Request::*ask;
    uint64_t timeout_ms;
    // The value, or nothing when the reply lacks it.
    std::optional<Value> (*pick)(const Reply& reply);
    const char* failure;
};

inline std::vector<uint8_t> frame_for_motor(const proto::UMainToMtr& m, uint8_t slave_id) {
    return proto::encode_mcu_to_mtr(m, slave_id);
}
inline std::vector<uint8_t> frame_for_motor(const proto::UAppToMtr& m, uint8_t slave_id) {
    return proto::encode_app_to_mtr(m, slave_id);
}

template <typename Request, typename Value>
Result<Value> run_protobuf_getter(const DeviceContext& ctx, uint8_t slave_id,
                                  const ProtobufGetter<Request, Value>& getter) {
    using Reply = typename ProtobufGetter<Request, Value>::Reply;
    Request request{};
    (request.*getter.ask).emplace().req = true;
    VELMO_TRY(std::vector<uint8_t> payload,
              protobuf_request(ctx, frame_for_motor(request, slave_id), getter.timeout_ms));
    proto::DecodeResult<Reply> reply = proto::decode<Reply>(payload);
    if (!reply) return Error(getter.failure);
    std::optional<Value> value = getter.pick(reply.value());
    if (!value) return Error(getter.failure);
    return std::move(*value);
}

}  // namespace velmo::hand
