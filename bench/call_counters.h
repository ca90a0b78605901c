// Counters of what the calling thread costs the system, for the control path's
// table: heap allocations (a replaced global operator new) and the system calls
// a serial exchange makes (read, write, poll, tcflush, tcdrain and ioctl, wrapped
// here and passed on to the C library). Only the calling thread counts, so the
// simulated hand's own threads in the same process add nothing. Include this
// header in one benchmark executable only: it defines the replacements.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_counters {

inline thread_local uint64_t t_allocations = 0;
inline thread_local uint64_t t_syscalls = 0;

template <typename Fn>
Fn next_symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace bench_counters

void* operator new(std::size_t size) {
    ++bench_counters::t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++bench_counters::t_allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
    static auto real = bench_counters::next_symbol<ssize_t (*)(int, void*, size_t)>("read");
    ++bench_counters::t_syscalls;
    return real(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = bench_counters::next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
    ++bench_counters::t_syscalls;
    return real(fd, buf, n);
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
    static auto real = bench_counters::next_symbol<int (*)(struct pollfd*, nfds_t, int)>("poll");
    ++bench_counters::t_syscalls;
    return real(fds, n, timeout);
}

int tcflush(int fd, int queue) {
    static auto real = bench_counters::next_symbol<int (*)(int, int)>("tcflush");
    ++bench_counters::t_syscalls;
    return real(fd, queue);
}

int tcdrain(int fd) {
    static auto real = bench_counters::next_symbol<int (*)(int)>("tcdrain");
    ++bench_counters::t_syscalls;
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    static auto real = bench_counters::next_symbol<int (*)(int, unsigned long, void*)>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    ++bench_counters::t_syscalls;
    return real(fd, request, arg);
}

}  // extern "C"
