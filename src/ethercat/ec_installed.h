// A process-wide, replaceable way of opening something (a master port, a
// master's device): tests install their simulated one, null restores the real
// one. Never destroyed, so a library thread may open through it at any time.
#pragma once

#include <mutex>
#include <utility>

namespace velmo::ec {

template <typename Opener>
class InstalledOpener {
  public:
    static InstalledOpener& instance() {
        static InstalledOpener* slot = new InstalledOpener();
        return *slot;
    }
    Opener get() {
        std::lock_guard lk(mu_);
        return opener_;
    }
    void set(Opener opener) {
        std::lock_guard lk(mu_);
        opener_ = std::move(opener);
    }

  private:
    InstalledOpener() = default;
    std::mutex mu_;
    Opener opener_;
};

}  // namespace velmo::ec
