// Which response of the bootloader leads to which session state, progress and
// next command: one rule for the serial link and both CAN links. The device
// drives the offsets; the library keeps no transfer position of its own, only
// which command it is waiting to hear answered and which image bytes went out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/enums.h"
#include "firmware/dfu_protocol.h"

namespace velmo::dfu {

// What one upgrade's exchange remembers between responses. Both roads send the
// get-device-info command first, so its answer is the first one awaited.
class DfuExchangeTrack {
  public:
    explicit DfuExchangeTrack(size_t image_size) : sent_(image_size, false) {}

    // The command byte whose response is due.
    uint8_t awaiting() const { return awaiting_; }
    // Whether a response whose first byte is `command` is one to act on: the answer to the
    // command in hand, or the hand leaving the upgrade (which it may do at any time).
    bool answers(uint8_t command) const;
    void command_sent(uint8_t command) { awaiting_ = command; }
    // Image bytes [offset, offset + length) went out in a transfer-data command.
    void bytes_sent(size_t offset, size_t length);
    // Image bytes no transfer-data command carried.
    size_t never_sent() const { return sent_.size() - sent_count_; }
    // The device asks for `offset`: true unless it asked for the same one last time.
    bool asked(uint32_t offset);

  private:
    uint8_t awaiting_ = static_cast<uint8_t>(DfuCommand::GetDeviceInfo);
    std::optional<uint32_t> last_asked_;
    std::vector<bool> sent_;
    size_t sent_count_ = 0;
};

struct DfuStep {
    // Finish: finish_transfer(status); Exit: Aborted; Skipped: a response that
    // answers another command than the one in hand (a late, repeated or stray
    // one): nothing is done and the answer is still awaited.
    enum class End { None, Finish, Exit, Skipped };
    std::optional<DfuState> enter;  // Starting, Started or Transfer
    std::vector<uint8_t> command;   // the next command, framed for the link; empty: none
    std::optional<float> progress;  // after the command: (offset + length) / size
    // The transfer moved on: the device information, an accepted start, or the device asking
    // for another offset than last time (a device that repeats itself makes no progress).
    bool progressed = false;
    End end = End::None;
    uint8_t status = 0;
};

// Whether a reply (its payload, before decoding) is to be acted on: false, with
// the rule's debug line, for a response to another command than the one in
// `track`. A payload that is no response at all is taken (its decoding fails).
bool dfu_reply_answers(const DfuExchangeTrack& track, std::span<const uint8_t> payload,
                       uint8_t slave_id);

// Applies the rule for one response (and writes the rule's log lines, which
// differ a little between the serial link and CAN). A response is acted on only
// as the answer to the command in `track` (its command byte must match), a
// repeated answer included; any other is skipped with a debug line; an
// exit-upgrade response ends the upgrade whenever it comes. `link` is the
// ProtocolType byte of the upgrade; commands carry `slave_id`, except the
// transfer-done command, which carries the device id of the response that led
// to it. The next command is recorded in `track`.
DfuStep dfu_exchange_rule(const DfuResponse& response, std::span<const uint8_t> image,
                          uint8_t slave_id, uint8_t link, DfuExchangeTrack& track);

}  // namespace velmo::dfu
