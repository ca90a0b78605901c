// Closing the process's CAN adapters. Each closer releases its adapter's CAN
// back-end registration (when it holds it) and closes its device; closing with
// nothing open is no error.
#pragma once

namespace velmo {

void morvane_close();
void zqwl_close();
void socketcan_close();

}  // namespace velmo
