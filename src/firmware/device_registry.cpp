/*
 * Keeps one shared record per slave id in a mutex-guarded map that is never freed, making each
 * record on its first lookup.
 */
#include "firmware/device_registry.h"

#include <unordered_map>

namespace velmo {

namespace {

struct Registry {
    std::mutex mu;
    std::unordered_map<uint8_t, std::shared_ptr<SlaveDevice>> slaves;
};

// Never destroyed: upgrade tasks may outlive static destruction.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

std::shared_ptr<SlaveDevice> get_or_create_device(uint8_t slave_id) {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    // operator[] inserts an empty pointer for a new id, which the next line fills; every later
    // call gets that same record.
    auto& slot = r.slaves[slave_id];
    if (!slot) slot = std::make_shared<SlaveDevice>(slave_id);
    return slot;
}

}  // namespace velmo
