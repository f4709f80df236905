#include "pkg/client/serial.hpp"
#include <pthread.h>

#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>

#include "helvox/pkg/core/uuid.hpp"
#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"

namespace tarsel::client {
namespace {

using helvox::Errorf;
using Interfaces = helvox::Result<std::vector<NetInterface>>;

// Runs the listing on its own thread and waits at most `bound` for it. A
// listing that overruns is left to finish on its own; its result is dropped.
Interfaces ListWithin(const std::shared_ptr<InterfaceLister>& lister,
                      std::chrono::milliseconds bound) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Interfaces> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto thread = helvox::StartThread("net-ifaces", [lister, outcome] {
    Interfaces result = lister->List();
    std::lock_guard lock(outcome->mu);
    outcome->result.emplace(std::move(result));
    outcome->done.notify_all();
  });
  if (!thread) return Errorf("can't start the listing: %w", thread.error());
  thread->detach();
  std::unique_lock lock(outcome->mu);
  if (!outcome->done.wait_for(lock, bound, [&] { return outcome->result.has_value(); })) {
    return Errorf("listing took longer than %d ms", static_cast<int>(bound.count()));
  }
  return std::move(*outcome->result);
}

struct Source {
  std::mutex mu;
  std::shared_ptr<SerialNumber> serial =
      std::make_shared<SerialNumber>(std::make_shared<SystemInterfaceLister>());
};

Source& TheSource() {
  static Source* source = new Source();
  return *source;
}

}  // namespace

SerialNumber::SerialNumber(std::shared_ptr<InterfaceLister> lister, std::chrono::milliseconds bound)
    : lister_(std::move(lister)), bound_(bound) {}

helvox::Result<std::string> SerialNumber::Get() {
  // Held through the derivation, so concurrent first callers wait for it and, if it succeeded,
  // read the cached value.
  std::lock_guard lock(mu_);
  if (!serial_.empty()) return serial_;
  auto derived = Derive();
  if (derived) serial_ = *derived;
  return derived;
}

// List order decides: given a loopback, an 08:00:27 adapter and a 00:1a:2b card, the first lacks
// broadcast, the second is virtual and the third gives the name. If none qualifies, kNoSerial is
// hashed, and Get caches that result too.
helvox::Result<std::string> SerialNumber::Derive() {
  auto interfaces = ListWithin(lister_, bound_);
  if (!interfaces) return Errorf("failed to get Net Interfaces: %w", interfaces.error());
  std::string name(kNoSerial);
  for (const NetInterface& itf : *interfaces) {
    if (itf.broadcast && isPhysicalInterface(itf.hardware_address)) {
      name = itf.hardware_address;
      helvox::log::Info().Msg("Net MAC: " + name);
      break;
    }
  }
  std::string uuid = helvox::UUIDv5(name);
  helvox::log::Info().Msgf("UID: %s => %s", name, uuid);
  return uuid;
}

helvox::Result<std::string> getSerie() {
  std::shared_ptr<SerialNumber> serial;
  {
    std::lock_guard lock(TheSource().mu);
    serial = TheSource().serial;
  }
  // Called without the holder's lock, so a slow listing doesn't block SetInterfaceLister; the
  // copied pointer keeps a replaced source alive.
  return serial->Get();
}

void SetInterfaceLister(std::shared_ptr<InterfaceLister> lister, std::chrono::milliseconds bound) {
  auto serial = std::make_shared<SerialNumber>(std::move(lister), bound);
  std::lock_guard lock(TheSource().mu);
  TheSource().serial = std::move(serial);
}

}  // namespace tarsel::client
