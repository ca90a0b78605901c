// The master's own reading of a slave's dictionary after a bus scan, step by
// step as a real master goes through it: the object list first, in fragments
// (the SDO count grows with each and is whole before anything is described),
// then, object by object in list order, its description (maximum subindex and
// name) followed by its entries one at a time (a subindex the slave does not
// describe is asked for and skipped). The master releases its lock between
// steps, so control requests see every state in between: an object listed but
// not yet described has maximum subindex 0 and no name, and an entry not yet
// read is not listed.
//
// The master's pace is counted in requests it serves (any client's), so a
// test's outcome does not depend on the machine's speed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmo::sim {

struct EcSimObject;
struct EcSimSlave;

struct EcSimDictionaryFetch {
    unsigned fragment = 0;           // objects per list fragment; 0: the whole list in one
    unsigned requests_per_step = 1;  // requests served per step of the master
    // Requests served between the whole list and the first description.
    unsigned undescribed_for = 0;
    // Steps after the list at which the master gives up (an exchange that
    // timed out): what it has read stays, the rest never comes. 0: never.
    unsigned gives_up_after = 0;
};

class EcSimFetchProgress {
  public:
    explicit EcSimFetchProgress(EcSimDictionaryFetch fetch)
        : fetch_(fetch.requests_per_step == 0
                     ? EcSimDictionaryFetch{fetch.fragment, 1, fetch.undescribed_for}
                     : fetch) {}

    // One more request served.
    void served() { ++served_; }

    // Objects the list shows so far.
    size_t listed(const EcSimSlave& slave) const;
    // Whether the object at list position `object` has been described.
    bool described(const EcSimSlave& slave, size_t object) const;
    // Whether the entry has been read (and the slave has it).
    bool fetched(const EcSimSlave& slave, size_t object, uint8_t subindex) const;

  private:
    size_t list_steps(const EcSimSlave& slave) const;
    // Steps done after the whole list.
    uint64_t steps_after_list(const EcSimSlave& slave) const;
    // The step, counted after the list, that describes object `object`.
    uint64_t description_step(const EcSimSlave& slave, size_t object) const;

    EcSimDictionaryFetch fetch_;
    uint64_t served_ = 0;
};

}  // namespace velmo::sim
