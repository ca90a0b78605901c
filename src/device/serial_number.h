// The hardware type a hand's serial number stands for.
#pragma once

#include <string_view>

#include "device/enums.h"

namespace velmo {

// Reads the first three to six bytes of the serial number, case-sensitively:
//   QZKA{L|R}...  Tavo1Basic          QZKB{L|R}...  Tavo1Advanced
//   QZKC{L|R}2... Tavo1AdvancedTouch  QZKC{L|R}1... Tavo1Touch
//   QZVD{L|R}...  Tavo2Touch          QZV...        Tavo2Basic
// Anything else is Tavo2Basic after the warning "Unknown SN format: {}".
// Never fails; the text may hold any bytes (it is taken with its length).
HardwareType hardware_type_from_serial_number(std::string_view serial_number);

}  // namespace velmo
