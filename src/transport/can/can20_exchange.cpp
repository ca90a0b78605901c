#include "transport/can/can20_exchange.h"

#include <mutex>
#include <thread>

#include "runtime/runtime.h"

namespace velmo {

namespace {

std::unique_lock<std::mutex> adapter_exchange_turn() {
    static std::mutex* turn = new std::mutex();  // never destroyed: used by library threads
    if (can_owner_tag() == kCanOwnerExternal) return {};
    std::unique_lock lk(*turn, std::try_to_lock);
    if (lk.owns_lock()) return lk;
    rt::BlockingRegion region;  // a pool worker waiting here lets another take its tasks
    lk.lock();
    return lk;
}

void pause_for(std::chrono::milliseconds pause) {
    rt::BlockingRegion region;  // a pool worker pausing here lets another take its tasks
    std::this_thread::sleep_for(pause);
}

}  // namespace

Result<CanFrame> can20_exchange(Can20Request request) {
    auto turn = adapter_exchange_turn();
    VELMO_CHECK(send_can_frame(request.slave_id, request.can_id, std::move(request.payload)));
    const auto skip_until = std::chrono::steady_clock::now() + request.other_traffic_window;
    if (request.pause.count() > 0) pause_for(request.pause);
    for (;;) {
        VELMO_TRY(CanFrame reply,
                  receive_can_frame(request.slave_id, request.reply_can_id, request.receive_flag));
        if (!reply.empty() && request.other_traffic && request.other_traffic(reply)) {
            if (std::chrono::steady_clock::now() < skip_until) continue;
            return CanFrame{};
        }
        // Other traffic aside, one receive is the whole wait: the back end's (or
        // the host's) own.
        if (request.reply_can_id != 0 && !reply.data.empty() &&
            reply.can_id != request.reply_can_id)
            return Error::format("Reply from can_id 0x{:X}, expected 0x{:X}", reply.can_id,
                                 request.reply_can_id);
        return reply;
    }
}

Status can20_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> payload) {
    auto turn = adapter_exchange_turn();
    return send_can_frame(slave_id, can_id, std::move(payload));
}

}  // namespace velmo
