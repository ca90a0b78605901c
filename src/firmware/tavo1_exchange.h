// The first-generation upgrade exchange: a task that reads the board's parsed
// messages one at a time and answers them. Entered OTA mode: the firmware
// information; information validated: the first chunk (at most 500 bytes);
// data accepted: the next chunk (at most 499 bytes) at the offset the board
// asks for; firmware updated: Completed. The board drives the transfer.
//
// The task ends at its token (the session's Completed or Aborted, a stop), at
// the end or lag of its message stream, or at the idle limit; the last three
// end an upgrade still active as Aborted, so the host always hears an end.
// Nothing is applied to an upgrade that has ended. The idle limit counts from
// the first trigger frame, and only the transfer's progress moves it on (the
// board taking the OTA mode or the firmware information, or asking for a new
// offset): a board that only chatters cannot hold the upgrade open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "firmware/dfu_session.h"
#include "firmware/tavo1_image.h"
#include "protobuf/msg_parser.h"
#include "runtime/cancellation.h"

namespace velmo {

inline constexpr size_t kFirstOtaChunk = 500;
inline constexpr size_t kNextOtaChunk = 499;

// Where the exchange's frames go; returns at once (serial_write_spawn in use).
// False: the frame was not queued (too many writes in flight).
using OtaFrameSender = std::function<bool(std::vector<uint8_t>)>;

// Answers one message at a time; owns the image file.
class Tavo1Exchange {
  public:
    Tavo1Exchange(uint8_t slave_id, std::shared_ptr<DfuSession> session, OtaFrameSender send,
                  Tavo1Image image);

    // True when the message was progress of the transfer (for the idle limit).
    bool handle(const proto::ParsedMessage& message);

  private:
    void firmware_updated();
    bool entered_ota(int32_t status);
    bool firmware_info_answered(const proto::MtrOtaResp& resp);
    bool firmware_data_answered(const proto::MtrOtaResp& resp);
    // Reads and sends the chunk the board asked for; `first`: the answer to the
    // validated firmware information.
    void send_chunk(uint32_t offset, bool first);
    // Hands a frame to the writer; a refusal ends the upgrade.
    void send(std::vector<uint8_t> frame);
    void abort_with(const std::string& why);

    const uint8_t slave_id_;
    const std::shared_ptr<DfuSession> session_;
    const OtaFrameSender send_;
    const Tavo1Image image_;
    std::optional<uint32_t> last_asked_;  // the board's last requested offset
};

// One wait of the task: the token's cancellation or the next stream item (a
// coin decides when both are there), or the idle deadline.
enum class DfuWake : uint8_t { Cancelled, Item, Ended, Lagged, Idle };
struct DfuSelected {
    DfuWake wake{};
    std::optional<proto::ParserItem> item{};
    uint64_t missed = 0;
};
DfuSelected dfu_select_poll(proto::ParserStream& stream, const rt::CancellationToken& token,
                            std::optional<std::chrono::steady_clock::time_point> deadline);

// The task's loop; runs on the caller's thread until it ends. `idle` 0: no limit.
void handle_protobuf_dfu_resp(uint8_t slave_id, proto::ParserStream stream,
                              rt::CancellationToken token, std::shared_ptr<DfuSession> session,
                              OtaFrameSender send, Tavo1Image image,
                              std::chrono::milliseconds idle);

}  // namespace velmo
