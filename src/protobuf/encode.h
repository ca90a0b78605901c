// Encoding of any message of the set into the wire format. The library sends UMainToMtr and
// UAppToMtr; the simulated hand encodes its replies with the same walker. The encoded length
// is computed first and the output allocated once with exactly that size; each nested
// message's byte count is computed again where it is written, straight into the output.
// Encoding never fails: an enumeration number outside its list is written like any other.
#pragma once

#include <cstdint>
#include <vector>

#include "protobuf/messages.h"

namespace velmo::proto {

// Byte count of the message's fields (without a key or count of its own).
size_t encoded_size(const MessageDesc& desc, const void* message);

std::vector<uint8_t> encode_message(const MessageDesc& desc, const void* message);

template <Message T>
std::vector<uint8_t> encode(const T& message) {
    return encode_message(descriptor<T>(), &message);
}

}  // namespace velmo::proto
