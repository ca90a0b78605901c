/*
 * Copies tactile readings from the touch module's records into the C records handed to the host.
 * fill_touch_finger_item moves each numbered field into its array slot. fill_touch_raw_data first
 * checks the five per-finger lengths against the two known layouts, and copies only if they match.
 */
#include "exports/touch_c_records.h"

#include <algorithm>
#include <array>

#include "touch/touch_layouts.h"

namespace velmo::cexp {

void fill_touch_finger_item(CTouchFingerItem& out, const touch::TouchFingerItem& item) {
    // Field N of each group goes to index N-1, so normal1 lands in normal_force[0].
    out.normal_force[0] = item.normal1;
    out.normal_force[1] = item.normal2;
    out.normal_force[2] = item.normal3;
    out.tangential_force[0] = item.tangential1;
    out.tangential_force[1] = item.tangential2;
    out.tangential_force[2] = item.tangential3;
    out.tangential_direction[0] = item.dir1;
    out.tangential_direction[1] = item.dir2;
    out.tangential_direction[2] = item.dir3;
    out.proximity[0] = item.self_proximity1;
    out.proximity[1] = item.self_proximity2;
    out.proximity[2] = item.self_proximity3;
    out.status = item.status;
}

bool fill_touch_raw_data(CTouchRawData& out, const touch::TouchRawData& raw) {
    const std::array<const std::vector<uint32_t>*, 5> lists = {&raw.thumb, &raw.index, &raw.middle,
                                                               &raw.ring, &raw.pinky};
    const std::array<size_t, 5> shape = {raw.thumb.size(), raw.index.size(), raw.middle.size(),
                                         raw.ring.size(), raw.pinky.size()};
    // The five lengths are compared as one array, so all five must match the same layout. A mix of
    // the two layouts is refused before anything is written.
    if (shape != touch::kFirstGenRawShape && shape != touch::kSecondGenRawShape) return false;
    const std::array<uint32_t*, 5> arrays = {out.thumb, out.index, out.middle, out.ring, out.pinky};
    // std::copy writes only as many values as the list holds. A thumb list of 7 fills out.thumb[0]
    // through [6] and leaves later slots as they were.
    for (size_t f = 0; f < lists.size(); ++f)
        std::copy(lists[f]->begin(), lists[f]->end(), arrays[f]);
    return true;
}

}  // namespace velmo::cexp
