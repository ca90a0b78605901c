/*
 * Converts finger values between host units and device units, slave by slave. Outgoing values are
 * clamped to ±1000 (signed) or 1000 (unsigned); for a slave in Normalized unit mode on the coarse
 * scale they are then divided by 10. The byte forms saturate the result into one byte. Incoming
 * register words are multiplied by 10 on the coarse scale and are not clamped. Every public entry
 * first looks up the slave in the context, so an unknown id returns that lookup's error before any
 * value is converted.
 */
#include "device/conversions.h"

#include <algorithm>

#include "device/enums.h"
#include "transport/modbus/modbus_client.h"

namespace velmo {
namespace {

// The host-side limits that every outgoing value is clamped to before any scaling.
constexpr int16_t kSignedLimit = 1000;
constexpr uint16_t kUnsignedLimit = 1000;

// Whether outgoing values for this slave are divided by 10.
bool divides(const DeviceContext& ctx, const SlaveEntry& entry) {
    // Both conditions must hold. A Physical-mode slave, or one on the fine scale, is sent its
    // clamped value undivided.
    return entry.unit_mode == static_cast<uint8_t>(FingerUnitMode::Normalized) &&
           uses_coarse_scale(ctx, entry);
}

template <typename In, typename Out, typename Convert>
Result<std::vector<Out>> convert_list(DeviceContext& ctx, uint8_t slave_id,
                                      std::span<const In> values, Convert convert) {
    // The slave is looked up once per list, and its divide decision applies to every element. An
    // empty list yields an empty vector once the lookup succeeds.
    VELMO_TRY(auto entry, ctx.slave(slave_id));
    const bool divide = divides(ctx, *entry);
    std::vector<Out> out;
    out.reserve(values.size());
    for (In v : values) out.push_back(convert(v, divide));
    return out;
}

// Limits first, then saturates. In Physical mode 300 stays 300 and saturates to 127; in Normalized
// mode on the coarse scale it becomes 30 and fits.
uint8_t signed_byte(int16_t v, bool divide) {
    return saturate_signed_byte(limit_signed(v, divide));
}
uint8_t unsigned_byte(uint16_t v, bool divide) {
    return saturate_unsigned_byte(limit_unsigned(v, divide));
}

uint16_t scale_up(uint16_t word, bool coarse) {
    // Register words are 16-bit two's complement; the product keeps its low 16
    // bits, so signed speeds and currents scale correctly as well.
    return coarse ? static_cast<uint16_t>(static_cast<uint32_t>(word) * 10u) : word;
}

}  // namespace

bool uses_coarse_scale(const DeviceContext& ctx, const SlaveEntry& entry) {
    // The coarse scale applies to hardware types ordered below Tavo1Advanced that are reached
    // through a Modbus client, and to every slave of a CAN context. The first test relies on the
    // numeric order of the HardwareType values.
    const bool tavo1_on_rtu =
        entry.hardware_type < static_cast<uint8_t>(HardwareType::Tavo1Advanced) &&
        ctx.modbus_client != nullptr;
    return tavo1_on_rtu || ctx.protocol_type == static_cast<uint8_t>(ProtocolType::Can);
}

int16_t limit_signed(int16_t value, bool divide) {
    // For example, -1500 clamps to -1000 and becomes -100 when divided, and 15 becomes 1.
    const int16_t limited = std::clamp<int16_t>(value, -kSignedLimit, kSignedLimit);
    // C++ integer division truncates toward zero, as the hand expects (-15 -> -1).
    return divide ? static_cast<int16_t>(limited / 10) : limited;
}

uint16_t limit_unsigned(uint16_t value, bool divide) {
    // For example, 1234 clamps to 1000 and becomes 100 when divided.
    const uint16_t limited = std::min(value, kUnsignedLimit);
    return divide ? static_cast<uint16_t>(limited / 10) : limited;
}

// A CAN 2.0 command carries each finger value in one byte. A Normalized value
// on the coarse scale always fits (-100..100, 0..100), but a Physical value does
// not: keeping only its low 8 bits would turn 300 into 44 and -1000 into +24,
// sending the finger somewhere unrelated or the wrong way. Saturating sends the
// nearest value the byte can carry instead.
uint8_t saturate_signed_byte(int16_t value) {
    // For example, -1000 clamps to -128 and is sent as the byte 0x80.
    const int16_t s = std::clamp<int16_t>(value, INT8_MIN, INT8_MAX);
    return static_cast<uint8_t>(static_cast<int8_t>(s));
}

uint8_t saturate_unsigned_byte(uint16_t value) {
    // For example, 300 becomes 255.
    return static_cast<uint8_t>(std::min<uint16_t>(value, UINT8_MAX));
}

Result<int16_t> to_device_signed(DeviceContext& ctx, uint8_t slave_id, int16_t value) {
    VELMO_TRY(auto entry, ctx.slave(slave_id));
    // The scalar forms keep 16 bits, so they are clamped and maybe divided but never saturated to
    // a byte.
    return limit_signed(value, divides(ctx, *entry));
}

Result<uint16_t> to_device_unsigned(DeviceContext& ctx, uint8_t slave_id, uint16_t value) {
    VELMO_TRY(auto entry, ctx.slave(slave_id));
    return limit_unsigned(value, divides(ctx, *entry));
}

Result<uint8_t> to_device_signed_byte(DeviceContext& ctx, uint8_t slave_id, int16_t value) {
    VELMO_TRY(auto entry, ctx.slave(slave_id));
    return signed_byte(value, divides(ctx, *entry));
}

Result<uint8_t> to_device_unsigned_byte(DeviceContext& ctx, uint8_t slave_id, uint16_t value) {
    VELMO_TRY(auto entry, ctx.slave(slave_id));
    return unsigned_byte(value, divides(ctx, *entry));
}

Result<std::vector<uint8_t>> to_device_signed_bytes(DeviceContext& ctx, uint8_t slave_id,
                                                    std::span<const int16_t> values) {
    return convert_list<int16_t, uint8_t>(ctx, slave_id, values, signed_byte);
}

Result<std::vector<uint8_t>> to_device_unsigned_bytes(DeviceContext& ctx, uint8_t slave_id,
                                                      std::span<const uint16_t> values) {
    return convert_list<uint16_t, uint8_t>(ctx, slave_id, values, unsigned_byte);
}

Result<std::vector<uint16_t>> to_device_registers(DeviceContext& ctx, uint8_t slave_id,
                                                  std::span<const uint16_t> values) {
    // Registers take the unsigned limit and divide, but no byte saturation.
    return convert_list<uint16_t, uint16_t>(ctx, slave_id, values, limit_unsigned);
}

Result<uint16_t> from_device_units(DeviceContext& ctx, uint8_t slave_id, uint16_t word) {
    VELMO_TRY(auto entry, ctx.slave(slave_id));
    // On the coarse scale a word of 50 becomes 500, and 0xFFF6 (-10) becomes 0xFF9C (-100).
    return scale_up(word, uses_coarse_scale(ctx, *entry));
}

Result<size_t> from_device_units_into(DeviceContext& ctx, uint8_t slave_id,
                                      std::span<const uint16_t> words, size_t skip,
                                      std::span<uint16_t> out) {
    VELMO_TRY(auto entry, ctx.slave(slave_id));
    const bool coarse = uses_coarse_scale(ctx, *entry);
    // A skip past the end is cut to the word count, so count becomes 0 and nothing is read out of
    // range.
    const size_t begin = std::min(skip, words.size());
    // With 6 words, skip 2 and an out of 3, words 2 to 4 are converted. With an out of 10, only 4
    // are, and the rest of out is left untouched.
    const size_t count = std::min(out.size(), words.size() - begin);
    for (size_t i = 0; i < count; ++i) out[i] = scale_up(words[begin + i], coarse);
    return count;
}

Result<std::vector<uint16_t>> from_device_units(DeviceContext& ctx, uint8_t slave_id,
                                                std::span<const uint16_t> words, size_t skip,
                                                size_t take) {
    // The vector gets the same length that from_device_units_into computes, so every element is
    // written; a take larger than what remains after skip is shortened.
    std::vector<uint16_t> out(std::min(take, words.size() - std::min(skip, words.size())));
    // Only the error matters here; the returned count equals out.size().
    VELMO_CHECK(from_device_units_into(ctx, slave_id, words, skip, out));
    return out;
}

}  // namespace velmo
