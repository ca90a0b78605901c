// A simulated first-generation hand being upgraded: its application (a Modbus
// RTU hand of hardware type 1 or 2, or a protobuf motor board) until it is
// told to enter OTA mode (holding 900 := 1, or the enter-OTA frame), then a
// reboot: the port path the library was given (a symlink to the pty) is gone
// for a while and comes back, and a bootloader answers the OTA messages.
//
//   sim::Tavo1HandSim sim(sim::Tavo1App::Modbus, 1);
//   modbus_open(sim.path().c_str(), 115200); ... start_dfu(...)
//   sim.hand().image()  // what the bootloader stored
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "protobuf/messages.h"
#include "sim/protobuf_hand.h"
#include "sim/pty_link.h"
#include "sim/sim_hand.h"

namespace velmo::sim {

enum class Tavo1App : uint8_t { Modbus, Protobuf };

struct Tavo1OtaKnobs {
    bool refuse_ota_entry = false;  // enter-OTA answered FATAL_OTA_DISABLED
    int answer_trigger_from = 1;    // the first enter-OTA request it answers (1: at once)
    bool refuse_fw_info = false;    // the firmware information answered ERR_FW_INFO_WRONG
    // The next offsets it asks for, one per answer to the firmware information
    // or to a chunk (nullopt: an answer without a next offset); then in order.
    std::vector<std::optional<uint32_t>> asks{};
    bool silent = false;                        // the bootloader never answers
    bool close_line = false;                    // hangs up the line at the firmware information
    bool talk_while_booting = false;            // hand-information frames until the first request
    std::chrono::milliseconds reboot_gap{300};  // how long the port path is gone
    bool updated_at_trigger = false;            // answers the trigger with "firmware updated"
    // After this many chunks it answers no more data, only sends its hand information
    // every chatter_every (for chatter_for in all).
    std::optional<size_t> chatter_after_chunks{};
    std::chrono::milliseconds chatter_every{200};
    std::chrono::milliseconds chatter_for{30000};
};

class Tavo1OtaHand final : public ByteServer {
  public:
    enum class Mode : uint8_t { App, Rebooting, Bootloader };

    Tavo1OtaHand(Tavo1App app, uint8_t slave_id, uint8_t hardware_type);

    void set_knobs(Tavo1OtaKnobs knobs);
    Mode mode() const;
    // The image bytes stored so far, by offset; the declared size and CRC-32.
    std::vector<uint8_t> image() const;
    std::optional<proto::FirmwareInfo> firmware_info() const;
    bool updated() const;  // it reported the firmware updated
    // Every OTA request heard in the bootloader, in order.
    std::vector<proto::OtaOpReq> requests() const;
    // Destination modules of the enter-OTA frames heard (app and bootloader).
    std::vector<uint8_t> enter_ota_destinations() const;

    // How the hand reaches its link: the reboot, injected bytes, a hang-up.
    struct Wiring {
        std::function<void()> reboot;
        std::function<void(std::vector<uint8_t>)> inject;
        std::function<void()> hang_up;
    };
    void wire(Wiring wiring) { wiring_ = std::move(wiring); }
    // Called by the sim once the port is back.
    void booted();

    std::vector<Outgoing> on_bytes(std::span<const uint8_t> bytes) override;

  private:
    std::vector<Outgoing> app_modbus(std::span<const uint8_t> bytes);
    std::vector<Outgoing> app_protobuf(std::span<const uint8_t> bytes);
    std::vector<Outgoing> bootloader(std::span<const uint8_t> bytes);
    std::vector<uint8_t> answer(const proto::OtaOpReq& req, bool& hang_up);
    std::vector<Outgoing> chatter() const;
    std::optional<uint32_t> next_ask(uint32_t natural);
    void enter_ota();

    const Tavo1App app_;
    const uint8_t slave_id_;
    SimHand modbus_hand_;
    ProtobufHand protobuf_hand_;
    Wiring wiring_;

    mutable std::mutex mu_;
    Tavo1OtaKnobs knobs_;
    Mode mode_ = Mode::App;
    std::vector<uint8_t> modbus_buf_;
    std::vector<uint8_t> pending_;  // bytes of frames not yet whole
    std::optional<proto::FirmwareInfo> info_;
    std::vector<uint8_t> image_;
    std::vector<proto::OtaOpReq> requests_;
    std::vector<uint8_t> enter_destinations_;
    size_t asked_ = 0;
    int triggers_ = 0;
    size_t chunks_ = 0;
    bool updated_ = false;
};

// The hand on a pty behind a symlink in a directory of its own.
class Tavo1HandSim {
  public:
    Tavo1HandSim(Tavo1App app, uint8_t slave_id, uint8_t hardware_type = 2);
    ~Tavo1HandSim();
    Tavo1HandSim(const Tavo1HandSim&) = delete;
    Tavo1HandSim& operator=(const Tavo1HandSim&) = delete;

    // The symlink the library opens.
    const std::string& path() const { return path_; }
    Tavo1OtaHand& hand() { return hand_; }
    PtyLink& link() { return link_; }
    void set_knobs(Tavo1OtaKnobs knobs);
    // Times the symlink was removed.
    int reboots() const;

  private:
    void reboot();
    void make_link();

    Tavo1OtaHand hand_;  // first: the link serves it until the link is gone
    PtyLink link_;
    std::string dir_;
    std::string path_;
    std::chrono::milliseconds gap_{300};

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool rebooting_ = false;
    bool closing_ = false;
    int reboots_ = 0;
    std::thread timer_;
};

}  // namespace velmo::sim
