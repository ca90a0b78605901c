// Which response of the bootloader leads to which session state, progress and
// next command: one rule for the serial link and both CAN links. The device
// drives the offsets and the response in hand decides the next command,
// whatever command went out last; the library keeps no transfer position of
// its own, only which command went out last (a transfer-done response counts
// only as the answer to the transfer-done command), which image bytes went out
// and what counts as the transfer moving on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "device/enums.h"
#include "firmware/dfu_protocol.h"

namespace velmo::dfu {

// What one upgrade's exchange remembers between responses. Both roads send the
// get-device-info command first, so it is the first command in hand.
class DfuExchangeTrack {
  public:
    explicit DfuExchangeTrack(size_t image_size) : sent_(image_size, false) {}

    // The command byte that went out last: the command in hand.
    uint8_t awaiting() const { return awaiting_; }
    // Whether a response whose first byte is `command` is one to act on: every response is,
    // whatever command went out last, except a transfer-done that does not answer the
    // transfer-done command in hand (a late or stray one would complete an upgrade the hand
    // never confirmed).
    bool takes(uint8_t command) const;
    void command_sent(uint8_t command) { awaiting_ = command; }
    // Image bytes [offset, offset + length) went out in a transfer-data command.
    void bytes_sent(size_t offset, size_t length);
    // Image bytes no transfer-data command carried.
    size_t never_sent() const { return sent_.size() - sent_count_; }
    // The device asks for `offset`: true unless it asked for the same one last time.
    bool asked(uint32_t offset);
    // The device information, an accepted start: true the first time each comes in this
    // upgrade. Once more they restart the exchange but do not move the transfer on, so a hand
    // that answers every start with its information cannot hold the upgrade open.
    bool first_info() { return std::exchange(info_seen_, true) == false; }
    bool first_start() { return std::exchange(start_seen_, true) == false; }

  private:
    uint8_t awaiting_ = static_cast<uint8_t>(DfuCommand::GetDeviceInfo);
    std::optional<uint32_t> last_asked_;
    bool info_seen_ = false;
    bool start_seen_ = false;
    std::vector<bool> sent_;
    size_t sent_count_ = 0;
};

struct DfuStep {
    // Finish: finish_transfer(status); Exit: Aborted; Skipped: a transfer-done that does not
    // answer the transfer-done command in hand: nothing is done and the answer is still awaited.
    enum class End { None, Finish, Exit, Skipped };
    std::optional<DfuState> enter;  // Starting, Started or Transfer
    std::vector<uint8_t> command;   // the next command, framed for the link; empty: none
    std::optional<float> progress;  // after the command: (offset + length) / size
    // The transfer moved on: the first device information, the first accepted start, or the
    // device asking for another offset than last time (a device that repeats itself makes no
    // progress). The idle limit of every road counts from the last such step.
    bool progressed = false;
    End end = End::None;
    uint8_t status = 0;
};

// Whether a reply (its payload, before decoding) is to be acted on: false, with
// the rule's debug line, for a transfer-done while another command than the
// transfer-done is in `track`. A payload that is no response at all is taken
// (its decoding fails).
bool dfu_reply_taken(const DfuExchangeTrack& track, std::span<const uint8_t> payload,
                     uint8_t slave_id);

// Applies the rule for one response (and writes the rule's log lines, which
// differ a little between the serial link and CAN). The response in hand
// decides, whatever command went out last: a repeated reply is acted on again
// (it repeats the command it leads to), an exit-upgrade ends the upgrade
// whenever it comes. Only a transfer-done is acted on solely as the answer to
// the transfer-done command in `track`; any other is skipped with a debug line.
// `link` is the ProtocolType byte of the upgrade; commands carry `slave_id`,
// except the transfer-done command, which carries the device id of the
// response that led to it. The next command is recorded in `track`.
DfuStep dfu_exchange_rule(const DfuResponse& response, std::span<const uint8_t> image,
                          uint8_t slave_id, uint8_t link, DfuExchangeTrack& track);

}  // namespace velmo::dfu
