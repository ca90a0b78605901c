#include "ethercat/ec_sdo.h"

#include <mutex>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {
namespace {

constexpr std::string_view kSdoTarget = "qz_velmo_sdk::ethercat::ec_sdo";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_hand_object(uint16_t index) {
    return index == kHandObject || index == kTouchObject;
}

Error changed_during_scan(uint16_t position, const std::string& what) {
    return Error::format(
        "EtherCAT dictionary of slave {} changed during the scan (the master is reading the bus "
        "again): {}",
        position, what);
}

// The master answers a missing slave, a missing object and a missing entry
// alike. Something the scan found is left out as a gap only while the slave
// (its SDO count) and, when given, the object at its place are still what the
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
    return {};
}

}  // namespace

void SdoDictionary::replace(SdoEntries entries) {
    std::unique_lock lk(mu_);
    entries_ = std::move(entries);
}

bool SdoDictionary::initialized() const {
    std::shared_lock lk(mu_);
    return entries_.has_value();
}

Result<SdoEntry> SdoDictionary::find(uint16_t index, uint8_t subindex) const {
    std::shared_lock lk(mu_);
    if (!entries_) return Error("SDO entries not initialized");
    auto it = entries_->find({index, subindex});
    if (it == entries_->end())
        return Error::format("SDO entry not found for 0x{:X}/0x{:X}", index, subindex);
    return it->second;
}

bool SdoDictionary::name_matches(uint16_t index, uint8_t subindex, std::string_view name) const {
    std::shared_lock lk(mu_);
    if (!entries_) return false;
    auto it = entries_->find({index, subindex});
    return it != entries_->end() && equals_ignoring_ascii_case(it->second.name, name);
}

void SdoDictionary::reset() {
    std::unique_lock lk(mu_);
    entries_.reset();
}

SdoDictionary& sdo_entry_map() {
    static SdoDictionary* map = new SdoDictionary();
    return *map;
}

Status get_sdo_entries(ec::EcSlaveRequests& port, uint16_t position) {
    // A back end without dictionary listing would otherwise warn once per
    // position and install an empty dictionary.
    if (!port.offers(ec::Operation::SdoInformation) ||
        !port.offers(ec::Operation::SdoEntryInformation))
        return port.not_offered();

    VELMO_TRY(ec::SlaveInfo slave, port.slave_info(position));
    LOG_DEBUG(kSdoTarget, "get_sdo_entries, sdo_count: {}", slave.sdo_count);

    SdoEntries entries;
    for (uint16_t sdo_position = 0; sdo_position < slave.sdo_count; ++sdo_position) {
        auto sdo = port.sdo_info(position, sdo_position);
        if (!sdo) {
            LOG_WARN(kSdoTarget, "get_sdo_entries, get_sdo error: {}", sdo.error().message());
            VELMO_CHECK(check_unchanged(port, position, slave, sdo_position, nullptr));
            continue;
        }
        if (!is_hand_object(sdo->index)) continue;
        for (unsigned sub = 0; sub <= sdo->max_subindex; ++sub) {
            auto subindex = static_cast<uint8_t>(sub);
            VELMO_TRY(std::optional<ec::SdoEntryInfo> info,
                      port.listed_sdo_entry(position, sdo->index, subindex));
            if (!info) {  // a subindex the slave left out of its range
                VELMO_CHECK(check_unchanged(port, position, slave, sdo_position, &*sdo));
                continue;
            }
            entries[{sdo->index, subindex}] =
                SdoEntry{std::move(info->description), info->bit_length, info->data_type,
                         info->read_access, info->write_access};
        }
    }
    sdo_entry_map().replace(std::move(entries));
    return {};
}

bool sdo_entry_name_matches(uint16_t index, uint8_t subindex, std::string_view name) {
    return sdo_entry_map().name_matches(index, subindex, name);
}

Result<std::vector<uint8_t>> sdo_read(ec::EcSlaveRequests& port, uint16_t position, uint16_t index,
                                      uint8_t subindex) {
    VELMO_TRY(SdoEntry entry, sdo_entry_map().find(index, subindex));
    std::vector<uint8_t> buffer((static_cast<size_t>(entry.bit_length) + 7) / 8, 0);
    VELMO_CHECK(port.sdo_upload(position, index, subindex, buffer));
    LOG_DEBUG(kSdoTarget, "SDO Read {} from 0x{:X}/0x{:X}: {}", fmtx::debug_str(entry.name), index,
              subindex, fmtx::dec_list<uint8_t>(buffer));
    return buffer;
}

Status sdo_write(ec::EcSlaveRequests& port, uint16_t position, uint16_t index, uint8_t subindex,
                 std::span<const uint8_t> data) {
    VELMO_CHECK(sdo_entry_map().find(index, subindex));
    return port.sdo_download(position, index, subindex, data);
}

}  // namespace velmo
