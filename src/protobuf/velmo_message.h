// A decoded payload by its direction on the link, with its two text forms:
// Mtr2Mcu(UMtrToMain { … }) and {"Mtr2Mcu":{…}}.
#pragma once

#include <string>
#include <variant>

#include "protobuf/messages.h"
#include "protobuf/text_form.h"
#include "runtime/result.h"

namespace velmo::proto {

// Alternatives in this order: App2Mtr, App2McuStd, App2McuPrem, Mtr2App, Mcu2AppStd,
// Mcu2AppPrem, Mcu2Mtr, Mtr2Mcu.
using VelmoMessage = std::variant<UAppToMtr, UAppToMainStd, UAppToMainPrem, UMtrToApp,
                                  UMainToAppStd, UMainToAppPrem, UMainToMtr, UMtrToMain>;

std::string_view direction_name(const VelmoMessage& message);

std::string to_text(const VelmoMessage& message, IntFormat ints = IntFormat::Decimal);

// {"Mtr2Mcu":{…}}, or "Invalid variant {}" when an enumeration field holds an unnamed number.
Result<std::string> to_json(const VelmoMessage& message);

// The same object appended to `out`; false with the unnamed number in `invalid`.
bool append_json(std::string& out, const VelmoMessage& message, int32_t& invalid);

}  // namespace velmo::proto
