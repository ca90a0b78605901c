// The tactile values as the C records carry them: fields copied without
// scaling, arrays past a finger's values left 0.
#pragma once

#include "qz_velmo_sdk.h"
#include "touch/touch_records.h"

namespace velmo::cexp {

// The nine force values, the three proximity values, the status word.
void fill_touch_finger_item(CTouchFingerItem& out, const touch::TouchFingerItem& item);

// Raw data of either shape (7, 11, 11, 11, 7 or 6 each); false for any other
// shape, with `out` left as it was.
bool fill_touch_raw_data(CTouchRawData& out, const touch::TouchRawData& raw);

inline CForce3dPoint c_force3d_point(const touch::Force3dPoint& p) {
    return CForce3dPoint{p.high, p.low, p.value};
}

}  // namespace velmo::cexp
