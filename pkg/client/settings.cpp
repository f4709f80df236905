#include "pkg/client/settings.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "helvox/pkg/core/json_text.hpp"
#include "pkg/client/prepared.hpp"
#include "pkg/client/tls.hpp"
#include "pkg/client/url.hpp"

namespace tarsel::client {
namespace {

using helvox::Error;
using helvox::Errorf;

struct Store {
  std::mutex mu;
  std::shared_ptr<const ActiveSettings> current = std::make_shared<const ActiveSettings>();
};

Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

// An https URL with a host and neither query nor fragment (the request paths
// are appended to it).
Error CheckURL(const std::string& url) {
  // An empty URL is accepted and stored as it is.
  if (url.empty()) return Error();
  auto refuse = [&](std::string_view why) {
    return Errorf("events.url %s: %s", helvox::QuoteJSON(url), std::string(why));
  };
  auto parsed = ParseUrl(url);
  if (!parsed) return refuse("must be an https URL: " + parsed.error().Message());
  if (parsed->scheme != "https") return refuse("must be an https URL");
  if (parsed->host.empty()) return refuse("has no host");
  // The parsed parts can be empty for a bare mark, as in a URL ending in "/?", hence the search of
  // the raw text.
  if (!parsed->query.empty() || !parsed->fragment.empty() ||
      url.find_first_of("?#") != std::string::npos) {
    return refuse("must not have a query or fragment");
  }
  return Error();
}

helvox::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("can't open %s", helvox::QuoteJSON(path));
  std::ostringstream text;
  // An empty file sets failbit on `text`, not on `in`, so it is returned as empty text and left to
  // the certificate count.
  text << in.rdbuf();
  if (in.bad()) return Errorf("can't read %s", helvox::QuoteJSON(path));
  return text.str();
}

// The CA file's text, refused when it holds no certificate.
helvox::Result<std::string> ReadCAFile(const std::string& ca_file) {
  auto text = ReadFile(ca_file);
  if (!text) return Errorf("events.ca_file: %w", text.error());
  if (CountPEMCertificates(*text) == 0) {
    return Errorf("events.ca_file: %s holds no PEM certificate", helvox::QuoteJSON(ca_file));
  }
  return text;
}

std::atomic<uint64_t> g_generation{0};

}  // namespace

Error Configure(const Settings& s) {
  if (auto err = CheckURL(s.events_url)) return err;
  auto active = std::make_shared<ActiveSettings>();
  active->events_url = s.events_url;
  while (!active->events_url.empty() && active->events_url.back() == '/') {
    active->events_url.pop_back();
  }
  active->ca_file = s.ca_file;
  active->timeouts = s.timeouts;
  active->prepare = s.prepare;
  // A connection idle for a day has been dropped by something on the way; a
  // longer refresh would only risk the clock arithmetic.
  active->prepare_refresh =
      std::clamp(s.prepare_refresh, std::chrono::milliseconds(1), kLongestPrepareRefresh);
  active->heartbeat_spread = s.heartbeat_spread;
  if (!s.ca_file.empty()) {
    auto pem = ReadCAFile(s.ca_file);
    if (!pem) return pem.error();
    active->ca_pem = std::move(*pem);
  }
  active->generation = ++g_generation;
  {
    std::lock_guard lock(TheStore().mu);
    TheStore().current = std::move(active);
  }
  ThePreparer().Wake();  // a prepared connection belongs to the settings it was made under
  return Error();
}

std::shared_ptr<const ActiveSettings> CurrentSettings() {
  std::lock_guard lock(TheStore().mu);
  return TheStore().current;
}

// Worked out once, so later affinity changes have no effect. Two permitted CPUs give 8; if the
// affinity call fails and hardware_concurrency returns 0, one CPU is assumed, giving 4.
int ConnectionLimit() {
  static const int limit = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    return 4 * (cpus > 0 ? cpus : 1);
  }();
  return limit;
}

}  // namespace tarsel::client
