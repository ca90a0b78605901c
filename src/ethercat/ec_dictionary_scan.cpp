// The dictionary scan (get_sdo_entries): looks at what the master lists of a
// slave's dictionary until the hand's objects are described, then installs
// them. The master fills its dictionary in a fixed order (the whole object
// list, then per object its description and its entries by subindex), so how
// far it has come shows in what it lists.
#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "ethercat/ec_sdo.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {
namespace {

constexpr std::string_view kSdoTarget = "qz_velmo_sdk::ethercat::ec_sdo";

bool is_hand_object(uint16_t index) {
    return index == kHandObject || index == kTouchObject;
}

// Until its description arrives the master shows a listed object with
// maximum subindex 0 and no name.
bool described(const ec::SdoInfo& object) {
    return object.max_subindex > 0 || !object.name.empty();
}

Error changed_during_scan(uint16_t position, const std::string& what) {
    return Error::format(
        "EtherCAT dictionary of slave {} changed during the scan (the master is reading the bus "
        "again): {}",
        position, what);
}

// The master answers a missing slave, a missing object and a missing entry
// alike. Something the scan found is left out only while the slave (its SDO
// count) and, when given, the object at its place (index and maximum
// subindex: a re-read list shows it undescribed again) are still what the
// scan began with; otherwise the master is re-reading the bus.
Status check_unchanged(ec::EcSlaveRequests& port, uint16_t position, const ec::SlaveInfo& slave,
                       uint16_t sdo_position, const ec::SdoInfo* object) {
    auto now = port.slave_info(position);
    if (!now)
        return changed_during_scan(
            position, fmt::format("the slave is no longer listed ({})", now.error().message()));
    if (now->sdo_count != slave.sdo_count)
        return changed_during_scan(position, fmt::format("its SDO count went from {} to {}",
                                                         slave.sdo_count, now->sdo_count));
    if (object == nullptr) return {};
    auto at = port.sdo_info(position, sdo_position);
    if (!at)
        return changed_during_scan(position, fmt::format("SDO position {} is no longer listed ({})",
                                                         sdo_position, at.error().message()));
    if (at->index != object->index)
        return changed_during_scan(position,
                                   fmt::format("SDO position {} holds 0x{:04X} instead of 0x{:04X}",
                                               sdo_position, at->index, object->index));
    if (at->max_subindex != object->max_subindex)
        return changed_during_scan(
            position, fmt::format("0x{:04X} now has maximum subindex {} instead of {}",
                                  object->index, at->max_subindex, object->max_subindex));
    return {};
}

// What the master shows of the slave's dictionary: the SDO count, each
// listed object's description (none where the position could not be read)
// and the hand's entries read. While the master fetches, each of its
// exchanges with the slave changes it, except one for a subindex the slave
// left out.
struct View {
    uint16_t sdo_count = 0;
    std::vector<std::optional<std::tuple<uint16_t, uint8_t, std::string>>> objects;
    std::vector<SdoEntryKey> entries;
    bool operator==(const View&) const = default;
};

// What one look at the master's dictionary found: the hand's entries, or
// why they are not all described yet.
struct Look {
    SdoEntries entries;
    std::string pending;  // empty: complete
    View view;
    // Pending only for entries missing at the end of the last object
    // described, every hand object being described: the exchanges the master
    // may still make before it shows something new (the subindices it has
    // still to ask for, and the next object's description), and those
    // entries. 0: otherwise.
    unsigned exchanges_left = 0;
    std::string trailing;
};

class Scan {
  public:
    Scan(ec::EcSlaveRequests& port, uint16_t position) : port_(port), position_(position) {}

    Result<Look> look() {
        VELMO_TRY(ec::SlaveInfo slave, port_.slave_info(position_));
        if (slave.sdo_count != logged_count_) {
            LOG_DEBUG(kSdoTarget, "get_sdo_entries, sdo_count: {}", slave.sdo_count);
            logged_count_ = slave.sdo_count;
        }
        Look look;
        look.view.sdo_count = slave.sdo_count;
        if (slave.sdo_count == 0) {
            look.pending = "it lists no objects";
            return look;
        }
        // The last list position the master has described; everything before
        // it, entries included, it has finished.
        int last_described = -1;
        struct HandObject {
            uint16_t sdo_position;
            ec::SdoInfo info;
            int highest_read = -1;   // subindex
            int first_missing = -1;  // above the highest read: still to come, or a gap at the end
        };
        std::vector<HandObject> hand;
        for (uint16_t sdo_position = 0; sdo_position < slave.sdo_count; ++sdo_position) {
            auto sdo = port_.sdo_info(position_, sdo_position);
            if (!sdo) {
                if (warned_.insert(sdo_position).second)
                    LOG_WARN(kSdoTarget, "get_sdo_entries, get_sdo error: {}",
                             sdo.error().message());
                VELMO_CHECK(check_unchanged(port_, position_, slave, sdo_position, nullptr));
                look.view.objects.emplace_back();
                continue;
            }
            look.view.objects.emplace_back(std::in_place, sdo->index, sdo->max_subindex, sdo->name);
            if (described(*sdo)) last_described = sdo_position;
            if (!is_hand_object(sdo->index)) continue;
            HandObject o{sdo_position, *sdo};
            // An undescribed object lists no entries yet.
            for (unsigned sub = 0; described(*sdo) && sub <= sdo->max_subindex; ++sub) {
                auto subindex = static_cast<uint8_t>(sub);
                VELMO_TRY(std::optional<ec::SdoEntryInfo> info,
                          port_.listed_sdo_entry(position_, sdo->index, subindex));
                if (!info) {
                    VELMO_CHECK(check_unchanged(port_, position_, slave, sdo_position, &*sdo));
                    if (o.first_missing <= o.highest_read) o.first_missing = static_cast<int>(sub);
                    continue;
                }
                o.highest_read = static_cast<int>(sub);
                look.view.entries.emplace_back(sdo->index, subindex);
                look.entries[{sdo->index, subindex}] =
                    SdoEntry{std::move(info->description), info->bit_length, info->data_type,
                             info->read_access, info->write_access};
            }
            hand.push_back(std::move(o));
        }
        if (last_described < 0) {
            look.pending =
                fmt::format("none of its {} listed objects is described yet", slave.sdo_count);
            return look;
        }
        const bool all_described = std::all_of(
            hand.begin(), hand.end(), [](const HandObject& o) { return described(o.info); });
        for (const HandObject& o : hand) {
            if (!described(o.info)) {
                look.pending =
                    fmt::format("0x{:04X} (SDO position {}) is listed but not described yet",
                                o.info.index, o.sdo_position);
                break;
            }
            // Entries come in subindex order and objects in list order: a
            // missing entry below one read, or in an object the master has
            // gone past, is a gap the slave left.
            if (o.sdo_position < last_described || o.first_missing <= o.highest_read) continue;
            look.pending =
                fmt::format("0x{:04X}:{:02X} is not read yet (0x{:04X} has subindices 0 to {})",
                            o.info.index, o.first_missing, o.info.index, o.info.max_subindex);
            // The last object described: the master is among its entries, or
            // past its end with nothing after it.
            if (all_described) {
                look.exchanges_left =
                    static_cast<unsigned>(o.info.max_subindex - o.highest_read) + 1;
                look.trailing = fmt::format("0x{:04X}:{:02X} to 0x{:04X}:{:02X}", o.info.index,
                                            o.first_missing, o.info.index, o.info.max_subindex);
            }
            break;
        }
        if (!look.pending.empty() && look.exchanges_left == 0) look.entries.clear();
        return look;
    }

  private:
    ec::EcSlaveRequests& port_;
    uint16_t position_;
    std::set<uint16_t> warned_;  // unreadable positions, warned once per scan
    std::optional<uint16_t> logged_count_;
};

}  // namespace

Status get_sdo_entries(ec::EcSlaveRequests& port, uint16_t position, const DictionaryWait& wait) {
    // A back end without dictionary listing would otherwise warn once per
    // position and install an empty dictionary.
    if (!port.offers(ec::Operation::SdoInformation) ||
        !port.offers(ec::Operation::SdoEntryInformation))
        return port.not_offered();

    Scan scan(port, position);
    const auto deadline = std::chrono::steady_clock::now() + wait.bound;
    // The view as last seen, and when the look that first saw it ended: the
    // master changed nothing between then and the start of a look that sees
    // it again.
    std::optional<View> seen;
    auto seen_since = std::chrono::steady_clock::now();
    for (bool first = true;; first = false) {
        const auto started = std::chrono::steady_clock::now();
        VELMO_TRY(Look look, scan.look());
        if (look.pending.empty()) {
            sdo_entry_map().replace(std::move(look.entries));
            return {};
        }
        const auto now = std::chrono::steady_clock::now();
        if (seen != look.view) {
            seen = std::move(look.view);
            seen_since = now;
        } else if (look.exchanges_left > 0 && wait.quiet_per_exchange.count() > 0) {
            const auto quiet = wait.quiet_per_exchange * look.exchanges_left;
            if (started - seen_since >= quiet) {
                LOG_DEBUG(kSdoTarget,
                          "SDO dictionary of slave {}: the master has shown nothing new for {} "
                          "ms, so its fetch has ended; {}, not listed, are left out",
                          position, quiet.count(), look.trailing);
                sdo_entry_map().replace(std::move(look.entries));
                return {};
            }
        }
        if (!wait.pause || now >= deadline)
            return Error::format(
                "EtherCAT master has not described the SDO dictionary of slave {} within {} ms: "
                "{}",
                position, wait.bound.count(), look.pending);
        if (first)
            LOG_DEBUG(kSdoTarget,
                      "Waiting for the master to describe the SDO dictionary of slave {}: {}",
                      position, look.pending);
        VELMO_CHECK(wait.pause());
    }
}

}  // namespace velmo
