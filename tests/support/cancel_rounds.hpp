// Cancel racing a capture that has just started, round after round: the
// shared check of the fingerprint drivers' capturing flag and its wait.
#pragma once

#include <chrono>
#include <functional>

#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/devices/device.hpp"

namespace tarsel::testsupport {

// Starts `rounds` captures on `device`, each from another thread, and
// cancels each as soon as the device reports busy. Every Cancel must succeed
// and leave the device ready, and every capture must end within 5 s with
// `cancelled`; `check(round)` adds the driver's own checks after a round.
// Returns the slowest Cancel.
std::chrono::milliseconds CancelRounds(helvox::devices::Device& device,
                                       const helvox::Error& cancelled,
                                       const std::function<void(int)>& check = {},
                                       int rounds = 100);

}  // namespace tarsel::testsupport
