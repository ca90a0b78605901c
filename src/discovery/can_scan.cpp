#include "discovery/can_scan.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "discovery/can_id_sweeps.h"
#include "hand/device_info.h"
#include "runtime/log.h"

namespace velmo::discovery {

namespace {

// One channel or interface the scan opens.
struct Link {
    std::string name;
    uint8_t channel = 0;
};

// The arguments every text of a descriptor may use, by position.
struct LineArgs {
    std::string_view link{};
    uint8_t channel = 0;
    uint8_t id = 0;
    uint32_t rate = 0;
    std::string_view error{};
    uint8_t bus = 0;
    uint8_t address = 0;
};

// Writes one of the descriptor's texts. The texts are this library's
// constants; a malformed one is a fault the tests catch, and it must still
// never take a scan down.
void say(log::Level level, const char* text, const LineArgs& a) {
    if (text == nullptr || !log::enabled(level)) return;
    try {
        log::write(level, kDeviceScannerTarget,
                   fmt::format(fmt::runtime(text), a.link, a.channel, a.id, a.rate, a.error, a.bus,
                               a.address));
    } catch (const fmt::format_error&) {
    }
}

bool qualifies(const CanScanDescriptor& d, const CanScanAdapter& a) {
    return (!d.needs_canfd_capable || a.canfd_capable) && (!d.needs_up || a.up);
}

// The adapters to scan, or nothing (after the descriptor's debug line).
std::optional<std::vector<CanScanAdapter>> choose_adapters(const CanScanDescriptor& d,
                                                           const std::optional<std::string>& port) {
    if (d.choice == CanScanChoice::AllOrNamed && port) return std::vector{CanScanAdapter{*port}};
    auto listed = d.ops.list();
    if (!listed) {
        say(log::Level::Debug, d.texts.list_failed, {.error = listed.error().message()});
        return std::nullopt;
    }
    std::vector<CanScanAdapter> chosen;
    for (CanScanAdapter& a : *listed) {
        const bool named = d.choice == CanScanChoice::FirstOrNamed && port;
        if (named ? (a.name == *port && qualifies(d, a)) : qualifies(d, a))
            chosen.push_back(std::move(a));
    }
    if (chosen.empty()) {
        say(log::Level::Debug, d.texts.none_qualifies, {});
        return std::nullopt;
    }
    if (d.choice != CanScanChoice::AllOrNamed) chosen.resize(1);
    return chosen;
}

// The channels or interfaces to open, or nothing when no adapter qualifies.
std::optional<std::vector<Link>> choose_links(const CanScanDescriptor& d,
                                              const std::optional<std::string>& port) {
    auto adapters = choose_adapters(d, port);
    if (!adapters) return std::nullopt;
    std::vector<Link> links;
    for (const CanScanAdapter& a : *adapters) {
        say(log::Level::Info, d.texts.adapter,
            {.link = a.name, .bus = a.bus_number, .address = a.device_address});
        if (!d.ops.channel_count) {
            links.push_back({a.name, 0});
            continue;
        }
        const uint8_t count = d.ops.channel_count().value_or(1);
        d.ops.close();
        for (unsigned ch = 0; ch < count; ++ch)
            links.push_back({fmt::format("{}{}", d.channel_prefix, ch), static_cast<uint8_t>(ch)});
    }
    return links;
}

Result<DeviceContext> probe_context(bool canfd) {
    return canfd ? DeviceContext::create(static_cast<uint8_t>(ProtocolType::CanFd), 1)
                 : DeviceContext::create(static_cast<uint8_t>(ProtocolType::Can), std::nullopt);
}

// Whether a hand answers at `id` on the opening; CAN FD probes through the
// opening's context.
bool probe(const CanScanDescriptor& d, DeviceContext* canfd_ctx, uint8_t id) {
    const std::vector<uint8_t> one{id};
    if (d.canfd) return canfd_ctx != nullptr && scan_canfd_ids(*canfd_ctx, one, d.probe_timeout_ms);
    return scan_can_ids(one, d.probe_timeout_ms).has_value();
}

// The record of a hand found; its device information when the hand gives it
// (read without a deadline of its own; a failure only leaves the fields out).
DetectedDevice record_of(const CanScanDescriptor& d, DeviceContext* canfd_ctx, const Link& link,
                         uint8_t id, uint32_t rate) {
    DetectedDevice r;
    r.protocol = static_cast<uint8_t>(d.canfd ? ProtocolType::CanFd : ProtocolType::Can);
    r.port_name = link.name;
    r.slave_id = id;
    r.baudrate = d.arbitration_rate;
    r.data_baudrate = d.canfd ? rate : 0;
    Result<DeviceContext> own = Error("unused");
    DeviceContext* ctx = canfd_ctx;
    if (ctx == nullptr) {
        own = probe_context(d.canfd);
        if (own) ctx = &*own;
    }
    if (ctx == nullptr) return r;
    if (auto info = hand::get_device_info(*ctx, id)) {
        r.sku_type = static_cast<uint8_t>(info->sku_type);
        r.hardware_type = info->hardware_type;
        r.serial_number = std::move(info->serial_number);
        r.firmware_version = std::move(info->firmware_version);
    }
    return r;
}

}  // namespace

std::vector<DetectedDevice> run_can_scan(const CanScanDescriptor& d,
                                         const std::optional<std::string>& port, bool scan_all) {
    std::vector<DetectedDevice> found;
    auto links = choose_links(d, port);
    if (!links) return found;

    for (const Link& link : *links) {
        say(log::Level::Info, d.texts.link, {.link = link.name, .channel = link.channel});
        bool hit = false;
        for (size_t r = 0; r < d.data_rates.size() && !hit; ++r) {
            const uint32_t rate = d.data_rates[r];
            const bool last = r + 1 == d.data_rates.size();
            const LineArgs at{.link = link.name, .channel = link.channel, .rate = rate};
            say(log::Level::Info, d.texts.rate, at);
            if (Status opened = d.ops.open(link.name, link.channel, d.arbitration_rate, rate);
                !opened) {
                LineArgs failed = at;
                failed.error = opened.error().message();
                say(log::Level::Warn, d.texts.open_failed, failed);
                if (last && d.close.after_failed_last_rate) d.ops.close();
                continue;
            }
            // CAN FD sweeps need a context; it lives as long as this opening.
            std::optional<DeviceContext> canfd_ctx;
            if (d.canfd) {
                if (auto ctx = probe_context(true)) canfd_ctx.emplace(std::move(*ctx));
            }
            DeviceContext* ctx = canfd_ctx ? &*canfd_ctx : nullptr;
            for (uint8_t id : d.ids) {
                if (!probe(d, ctx, id)) continue;
                hit = true;
                found.push_back(record_of(d, ctx, link, id, rate));
                LineArgs at_id = at;
                at_id.id = id;
                say(log::Level::Info, d.texts.found, at_id);
                if (scan_all) continue;
                if (d.first_hit_ends_scan) {
                    d.ops.close();
                    return found;
                }
                break;
            }
            if (hit) {
                say(log::Level::Info, d.texts.connected, at);
                if (d.close.after_opening_with_hit) d.ops.close();
            } else {
                d.ops.close();
                if (last && d.close.again_after_last_rate) d.ops.close();
            }
        }
    }
    if (found.empty()) say(log::Level::Debug, d.texts.nothing_found, {});
    if (d.close.at_end) d.ops.close();
    return found;
}

}  // namespace velmo::discovery
