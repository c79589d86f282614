#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/result.hpp"

namespace ulmaren::platform {

// One running instance per web-view profile: a user who starts the program
// again expects the window already open, not a second one fighting over the
// same profile.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;

  // Calls `show` each time a later start on the same profile asks for the
  // window, on a thread of the lock's own; null stops the calls. `show` tells
  // whether the window will be seen: when it will not (it is closing), the
  // later start is left waiting and takes the profile over once this one lets
  // go. The lock must go (and with it the calls) before whatever `show`
  // reaches.
  virtual void on_show_request(std::function<bool()> show) = 0;
};

// Claims `profile_dir` for this process. Returns the lock while it is held
// here, or null once the instance that holds it has been asked to bring its
// window to the front (this start then simply ends). The holder answers that
// its window comes to the front; one that ends instead hands the profile to
// this start, and one that does neither within 10 s is an error.
Result<std::unique_ptr<InstanceLock>> claim_instance(const std::filesystem::path& profile_dir);

}  // namespace ulmaren::platform
