// How the process-data loop's thread is scheduled. Its wakes should land on
// the cycle's deadline: the kernel's timer slack (50 µs by default, more under
// some service managers) would defer each one, so the thread lowers it to 1 ns.
// A host that may schedule real-time threads can also give the loop a SCHED_FIFO
// priority (VELMO_EC_LOOP_PRIORITY), which keeps other busy threads from
// delaying its wakes; by default it runs under the normal scheduler.
#pragma once

namespace velmo::ec {

inline constexpr const char* kLoopPriorityVariable = "VELMO_EC_LOOP_PRIORITY";

// The setting's SCHED_FIFO priority: 1 to 99; 0 for none (unset, empty or "0");
// -1 for a value that is not a whole number from 0 to 99.
int loop_priority_from(const char* value);
// The priority a value gives the loop: 0, with a warn line naming it, for one
// that is not a whole number from 0 to 99.
int loop_priority_setting(const char* value);

// On the loop's own thread, before its set-up: the timer slack, then the
// priority the setting (read once) asks for; a refusal is logged and the loop
// runs on under the normal scheduler.
void prepare_loop_thread();

}  // namespace velmo::ec
