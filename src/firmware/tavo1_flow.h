// The first-generation upgrade (hardware types 0 to 2 and protobuf links):
// checks and loads the image, passes the start gate, puts the hand into OTA
// mode by the Modbus route (holding 900 := 1, close, wait, one re-open) or the
// legacy route (the enter-OTA frame on the open protobuf connection, then
// re-opens until the rebooted port is back), starts the exchange and a serial
// listener on the re-opened port at 115200 bit/s, waits for the bootloader and
// sends up to five trigger/awaken frames. It returns when that trigger phase
// ends; the exchange goes on in its task.
//
// Every failure after the start gate ends the session Aborted, and every wait
// ends at once when the session ends (stop_dfu).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "firmware/dfu_session.h"
#include "firmware/tavo1_image.h"
#include "protobuf/msg_parser.h"
#include "runtime/cancellation.h"
#include "transport/serial/serial_stream.h"

namespace velmo {

inline constexpr uint32_t kTavo1BootloaderBaud = 115200;
inline constexpr uint16_t kTavo1EnterOtaRegister = 900;
inline constexpr int kTriggerAttempts = 5;
inline constexpr uint64_t kMinReopenAttempts = 15;

// Exactly one route: a device context (Modbus route) or an open connection (legacy route).
Status start_dfu_tavo1(const std::string& port_name, const std::string& path,
                       DfuStateObserver state_fn, DfuProgressObserver progress_fn,
                       DeviceContext* ctx, std::optional<SerialPortHandles> connection,
                       uint64_t wait_seconds, uint8_t slave_id);

// The same with the image already checked and open (the protobuf preamble checks it
// before it closes the handle's link).
Status run_dfu_tavo1(const std::string& port_name, Tavo1Image image, DfuStateObserver state_fn,
                     DfuProgressObserver progress_fn, DeviceContext* ctx,
                     std::optional<SerialPortHandles> connection, uint64_t wait_seconds,
                     uint8_t slave_id);

// Path checks before anything else: "file path is empty", "file not exists",
// then the image's own checks.
Result<Tavo1Image> check_and_load_tavo1_image(const std::string& path);

// The legacy route's limit on re-open attempts: max(5 × W, 15), saturating.
uint64_t tavo1_reopen_attempts(uint64_t wait_seconds);

// The listener's data callbacks. Gated: bytes before the first trigger are
// stale (logged, dropped). Ungated: every block goes to the parser.
SerialDataHandler gated_dfu_forwarder(std::shared_ptr<proto::MsgParser> parser,
                                      std::shared_ptr<DfuSession> session, uint8_t slave_id);
SerialDataHandler ungated_dfu_forwarder(std::shared_ptr<proto::MsgParser> parser, uint8_t slave_id);

// Logs what the hand sends until the stream ends or `abort` is cancelled.
void drain_dfu_message_stream(proto::ParserStream stream, const rt::CancellationToken& abort);

// The protobuf preamble: closes the context's link, asks the hand for its
// information on a fresh connection, then runs the flow's legacy route on it.
Status start_dfu_over_protobuf(DeviceContext& ctx, uint8_t slave_id, const std::string& path,
                               uint64_t wait_seconds, DfuStateObserver state_fn,
                               DfuProgressObserver progress_fn);

}  // namespace velmo
