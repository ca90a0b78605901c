// The EtherCAT master of an EtherCAT context. Its parts are shared by
// reference count, so the copies handed to the SDO handlers and to a running
// process-data loop outlive the context if need be:
//   master           the open master port behind the master lock
//   loop_running     true while a process-data loop is meant to run
//   (the loop's own thread is the record's: a stop joins it, and so does the
//   record's end, so closing the handle stops its loop)
//   dc_initialized   set once distributed clocks were first initialised; never reset
//   device_requests  for a back end without the slave requests (the IgH
//   library): the master's character device, each request on a thread of its
//   own (ec_request_runner.h); null when the port serves them itself
//
// The master lock is a plain blocking mutex whose held state can be read
// without taking it: the loop skips a cycle while SDO access through the port
// holds the master. Requests over the character device never take it: the real
// master serves them only inside the loop's cycles.
// Lock order, outer first: the handle's lock, the SDO slot's read lock, the
// master lock or the request runner's lock, the SDO dictionary's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/link_objects.h"
#include "ethercat/ec_master_port.h"
#include "ethercat/ec_pdo_setup.h"
#include "ethercat/ec_request_runner.h"
#include "runtime/result.h"
#include "transport/host_callbacks.h"

namespace velmo {

// The port behind the master lock.
class EcMasterHandle {
  public:
    EcMasterHandle(std::unique_ptr<ec::EcMasterPort> port, uint8_t index)
        : port_(std::move(port)), index_(index) {}

    // Holds the master lock; the port is reached only through a guard.
    class Guard {
      public:
        explicit Guard(EcMasterHandle& handle) : handle_(&handle) { handle_->acquire(); }
        Guard(EcMasterHandle& handle, std::adopt_lock_t) : handle_(&handle) {}
        Guard(Guard&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (handle_ != nullptr) handle_->release();
        }
        ec::EcMasterPort& port() const { return *handle_->port_; }

      private:
        EcMasterHandle* handle_;
    };

    Guard lock() { return Guard(*this); }
    // The guard when the lock is free now; nothing otherwise (the loop's cycle test).
    std::optional<Guard> try_lock();
    // Whether someone holds the master lock at this moment; takes nothing.
    bool is_locked() const { return held_.load(std::memory_order_acquire); }

    uint8_t index() const { return index_; }

  private:
    void acquire() {
        mu_.lock();
        held_.store(true, std::memory_order_release);
    }
    void release() {
        held_.store(false, std::memory_order_release);
        mu_.unlock();
    }

    std::unique_ptr<ec::EcMasterPort> port_;
    uint8_t index_;
    std::mutex mu_;
    std::atomic<bool> held_{false};
};

// FoE download targets; a byte other than 1 counts as Control (but is written as given).
enum class FoeType : uint8_t { Control = 0, Wrist = 1 };
std::string_view foe_type_name(uint8_t foe_type);

class ECMaster final : public EcMaster {
  public:
    // `device_requests`: where the slave requests go when the port cannot serve
    // them (the master's character device); null: the port serves them under
    // the master lock.
    explicit ECMaster(std::shared_ptr<EcMasterHandle> master,
                      std::shared_ptr<ec::ThreadedRequests> device_requests = nullptr);
    ~ECMaster() override;

    // Opens master `index` through the installed back end; both flags false. No
    // bus access. A back end without the slave requests gets the master's
    // character device for them; when that cannot be opened (or speaks another
    // interface) the master still serves process data, and the slave requests
    // fail with the reason.
    static Result<std::shared_ptr<ECMaster>> open(uint8_t index);

    // "Reserve master", then the reservation under the master lock.
    Status reserve();
    // PREOP request (skipped while this master's loop runs: it would take the
    // running slave out of OP) and dictionary scan, then the SDO handlers of
    // this master go into the registry's slots. Over the character device the
    // scan first waits, within its bounds, for the master to have listed the
    // dictionary and then described the hand's objects.
    Status setup_sdo(uint16_t position);
    // Firmware download over FoE (ec_foe.cpp).
    Status start_dfu(uint16_t position, uint8_t foe_type, const std::string& file_path);

    // Starts the process-data loop on its own thread and returns at once
    // (ec_master_loop.cpp). Refused while this master's loop is alive, for a
    // cycle time of 0 and for positions above 247.
    Status start_loop(std::vector<uint16_t> positions, const ec::LoopTiming& timing);
    // Ends the slave requests waiting for the running loop, clears the flag,
    // deactivates the master under the master lock, then joins the loop
    // thread. The deactivation's failure is the result.
    Status stop_loop();
    // Ends every slave request of this master waiting now with `reason`; takes
    // no lock a waiting request holds (a close calls it before its turn).
    void end_waiting_requests(const std::string& reason);
    // A stop's part of it: while the loop runs, the requests waiting for its
    // cycles end; with no loop the master's own thread serves them, and they go on.
    void end_requests_waiting_for_the_loop();
    // Whether this master's loop thread is still running (it ends on a stop or an error).
    bool loop_alive() const { return loop_alive_->load(); }

    // Empties the registry's SDO slots when they still hold the handlers this
    // master installed; handlers of another master stay. The context calls it
    // when it goes, so a closed handle no longer keeps its master open.
    void release_sdo_handlers();

    std::shared_ptr<EcMasterHandle> master;
    std::shared_ptr<std::atomic<bool>> loop_running;
    std::shared_ptr<std::atomic<bool>> dc_initialized;
    // Set at construction, never changed.
    const std::shared_ptr<ec::ThreadedRequests> device_requests;

  private:
    void join_loop();

    std::mutex loop_mu_;  // start, stop and the join
    std::thread loop_thread_;
    std::shared_ptr<std::atomic<bool>> loop_alive_ = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<const SdoUploadFn> upload_handler_;
    std::weak_ptr<const SdoDownloadFn> download_handler_;
};

}  // namespace velmo
