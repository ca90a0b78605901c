/*
 * Works out how far the master's dictionary fetch has got from one number, the count of requests
 * served. A step is requests_per_step requests. The list fragments come first, then a gap of
 * undescribed_for requests, then, for each object, one description step followed by one step for
 * each subindex from 0 to its maximum. listed, described and fetched recompute this position from
 * scratch on each call.
 */
#include "sim/ec_sim_dictionary_fetch.h"

#include <algorithm>

#include "sim/ec_sim_master.h"

namespace velmo::sim {
namespace {

// The subindices the master asks for: 0 up to the object's maximum.
uint64_t entry_steps(const EcSimObject& o) {
    // Each subindex up to the maximum costs a step, whether the slave has it or not: a maximum of
    // 22 gives 23 steps.
    return static_cast<uint64_t>(o.max_subindex()) + 1;
}

}  // namespace

// An empty dictionary, or fragment 0, still takes one list step; otherwise this is a ceiling
// division, so 10 objects in fragments of 4 take 3 steps.
size_t EcSimFetchProgress::list_steps(const EcSimSlave& slave) const {
    const size_t n = slave.dictionary.size();
    if (fetch_.fragment == 0 || n == 0) return 1;
    return (n + fetch_.fragment - 1) / fetch_.fragment;
}

// The count grows by one fragment per step and is whole once every list step is done. With 10
// objects, fragments of 4 and 2 requests per step, 5 requests give 2 steps and 8 listed, and 6
// requests give all 10.
size_t EcSimFetchProgress::listed(const EcSimSlave& slave) const {
    const uint64_t steps = served_ / fetch_.requests_per_step;
    const size_t n = slave.dictionary.size();
    if (steps >= list_steps(slave)) return n;
    return std::min<size_t>(n, steps * fetch_.fragment);
}

// The list ends at list_steps × requests_per_step requests, and the gap is counted in requests,
// not steps. For example, 3 list steps at 2 requests each with a gap of 1 start at 7, so 11 served
// requests give 2 steps. gives_up_after caps the result, so later steps are never reached.
uint64_t EcSimFetchProgress::steps_after_list(const EcSimSlave& slave) const {
    const uint64_t start = list_steps(slave) * fetch_.requests_per_step + fetch_.undescribed_for;
    const uint64_t steps = served_ < start ? 0 : (served_ - start) / fetch_.requests_per_step;
    return fetch_.gives_up_after == 0 ? steps : std::min<uint64_t>(steps, fetch_.gives_up_after);
}

// Adds one description step plus the entry steps for each earlier object. If objects 0 and 1 have
// maxima 0 and 22, object 2 is described at step (1+1) + (1+23) = 26.
uint64_t EcSimFetchProgress::description_step(const EcSimSlave& slave, size_t object) const {
    uint64_t step = 0;
    for (size_t i = 0; i < object && i < slave.dictionary.size(); ++i)
        step += 1 + entry_steps(slave.dictionary[i]);
    return step;
}

// An object must be listed and its description step done: step 26 counts as done once
// steps_after_list reaches 27.
bool EcSimFetchProgress::described(const EcSimSlave& slave, size_t object) const {
    if (object >= listed(slave)) return false;
    return steps_after_list(slave) > description_step(slave, object);
}

bool EcSimFetchProgress::fetched(const EcSimSlave& slave, size_t object, uint8_t subindex) const {
    if (!described(slave, object)) return false;
    if (!slave.dictionary[object].entries.count(subindex)) return false;
    // Subindex k is read k + 1 steps after its object's description, because every lower subindex
    // takes its step whether present or not; a subindex the slave lacks never counts as fetched.
    return steps_after_list(slave) > description_step(slave, object) + 1 + subindex;
}

}  // namespace velmo::sim
