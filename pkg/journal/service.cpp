/*
 * Runs the journal for the life of the service: opens the store, connects recorder, uploader,
 * reachability watcher and clock watch, and takes them apart again. Start works from the settings
 * left by SetSettings, and Stop undoes it in an order that still lets the last event be written.
 * Both share one Running object under its mutex; callbacks reach the uploader only through
 * WakeLink, which has a mutex of its own. Where both are held, the Running mutex is taken first. A
 * marker file beside the database carries the kind of the last stop over to the next start.
 */
#include "pkg/journal/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/config/config.hpp"
#include "pkg/config/files.hpp"
#include "pkg/health/health.hpp"
#include "pkg/health/reachability.hpp"
#include "pkg/journal/uploader.hpp"
#include "pkg/journal/wire.hpp"
#include "pkg/version.hpp"

namespace tarsel::journal {
namespace log = helvox::log;
using helvox::Error;

namespace {

// Watches the wall clock against the monotonic one: a step back of more than
// a second is recorded as clock_went_back.
class ClockWatch {
 public:
  // The other members are initialized before this body runs, so the thread may use them at once.
  // If it can't start, the journal works on without the watch.
  ClockWatch() {
    auto thread = helvox::StartThread("clock-watch", [this] { Run(); });
    if (thread.ok()) {
      thread_ = std::move(*thread);
    } else {
      log::Error().Err(thread.error()).Msg("the clock is not watched");
    }
  }
  // The flag is set under mu_ so that Run can't miss the wake-up between its check and its wait;
  // the join keeps the members alive until Run has returned.
  ~ClockWatch() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    auto wall = std::chrono::system_clock::now();
    auto mono = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    // The wait gives false after a second without a stop, which runs one check, and true as soon
    // as stopping_ is set, which ends the loop.
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
      auto wall_now = std::chrono::system_clock::now();
      auto mono_now = std::chrono::steady_clock::now();
      if (auto from = WentBack(wall, mono, wall_now, mono_now)) {
        Record({"clock_went_back",
                "",
                {{"from", FormatTime(*from, LocalOffset(*from))},
                 {"to", FormatTime(wall_now, LocalOffset(wall_now))}},
                wall_now});
      }
      // Each check compares with the one before, so a step is recorded once and slow drift does
      // not add up to one.
      wall = wall_now;
      mono = mono_now;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The recorder's way to the uploader, which Stop cuts before it ends the uploader.
struct WakeLink {
  std::mutex mu;
  Uploader* uploader = nullptr;  // guarded by mu
};

struct Running {
  std::mutex mu;
  Settings settings;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<WakeLink> link = std::make_shared<WakeLink>();
  std::unique_ptr<Uploader> uploader;
  std::unique_ptr<ClockWatch> clock;
  uint64_t watch = 0;  // the reachability watcher; 0: none
};

Running& R() {
  static auto* running = new Running;  // lives until the process ends
  return *running;
}

// "sqlite:/a/journal.db" gives "/a/journal.db". Any other store, such as "memory", gives an empty
// string, which turns off making the folder and replacing a damaged file.
std::string FileOf(const std::string& store) {
  constexpr std::string_view kSqlite = "sqlite:";
  return store.starts_with(kSqlite) ? store.substr(kSqlite.size()) : std::string();
}

// Moves a damaged file and its side files aside; the new name, or an error.
helvox::Result<std::string> KeepAside(const std::string& file) {
  std::string aside = DamagedName(file, std::chrono::system_clock::now());
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    return helvox::Errorf("can't rename %s: %s", file, std::strerror(errno));
  }
  // The write-ahead log can hold commits not yet in the main file, so it goes along with it; left
  // behind, it would lie beside the new database under the matching name.
  for (const char* side : {"-wal", "-shm"}) {
    std::string from = file + side;
    if (::access(from.c_str(), F_OK) == 0) (void)::rename(from.c_str(), (aside + side).c_str());
  }
  return aside;
}

// Opens the store; a damaged one is kept aside and a new one made, whose
// first event says why (`replaced`).
helvox::Result<std::shared_ptr<Store>> OpenOrReplace(const Settings& s, std::string* replaced) {
  auto store = OpenJournal(s.store);
  std::string file = FileOf(s.store);
  // Only damage leads to a replacement. A newer schema version or a file that can't be opened is
  // returned as the error it is, and the file stays where it was.
  if (store.ok() || file.empty() || !helvox::Is(store.error(), ErrDamaged)) return store;
  auto aside = KeepAside(file);
  if (!aside.ok()) return helvox::Errorf("%w (%w)", store.error(), aside.error());
  log::Error().Err(store.error()).Str("kept", *aside).Msg("journal damaged, a new one begins");
  *replaced = store.error().Message();
  return OpenJournal(s.store);
}

// "stopped" means clean; "running" or an empty marker means that Stop did not get to its end.
std::string PreviousStop(const std::string& marker) {
  if (marker.empty()) return "clean";
  std::ifstream in(marker);
  std::string word;
  in >> word;
  // No marker at all: the first start on this store.
  if (!in.is_open()) return "clean";
  return word == "stopped" ? "clean" : "unclean";
}

// The fsync puts the word on disk before the function returns, so it outlasts a power cut. A
// failure is only logged, as the journal itself can work without the marker.
void WriteMarker(const std::string& marker, const char* word) {
  if (marker.empty()) return;
  std::string text = std::string(word) + "\n";
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) log::Error().Str("file", marker).Msg("can't write the journal's stop marker");
}

}  // namespace

// A missing capacity or upload setting keeps its default silently; an unusable one does so with a
// warning. A journal.database of "/x/j.db" gives the store "sqlite:/x/j.db" and the marker
// "/x/j.db.stopped".
Settings ReadSettings(const config::Settings& from, const std::string& data_folder) {
  Settings s;
  auto warn = [](std::string_view key, const Error& err) {
    log::Warn().Err(err).Str("setting", key).Msg("setting ignored, default kept");
  };
  if (auto n = from.GetInt("journal.capacity"); n.ok()) {
    if (*n >= kLeastCapacity) {
      s.capacity = *n;
    } else {
      warn("journal.capacity", helvox::Errorf("want a number of at least %d", int{kLeastCapacity}));
    }
  } else if (!helvox::Is(n.error(), config::ErrNoSetting)) {
    warn("journal.capacity", n.error());
  }
  if (auto b = from.GetBool("journal.upload"); b.ok()) {
    s.upload = *b;
  } else if (!helvox::Is(b.error(), config::ErrNoSetting)) {
    warn("journal.upload", b.error());
  }
  if (auto v = from.GetString("journal.seal_cert"); v.ok()) s.seal_cert = *v;
  std::string file = config::JoinPath(data_folder, "journal.db");
  if (auto v = from.GetString("journal.database"); v.ok() && !v->empty()) file = *v;
  s.store = "sqlite:" + file;
  s.marker = file + ".stopped";
  return s;
}

void SetSettings(Settings settings) {
  std::lock_guard lock(R().mu);
  R().settings = std::move(settings);
}

Settings CurrentSettings() {
  std::lock_guard lock(R().mu);
  return R().settings;
}

// Returns the time the wall clock should have shown, or nothing. From 12:00:00 with one monotonic
// second passed, 12:00:01 is expected: 12:00:00 is still accepted, 11:59:59 returns 12:00:01.
// Jumps forward are not reported.
std::optional<TimePoint> WentBack(TimePoint wall_before,
                                  std::chrono::steady_clock::time_point mono_before,
                                  TimePoint wall_now,
                                  std::chrono::steady_clock::time_point mono_now) {
  auto expected = wall_before + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    mono_now - mono_before);
  if (wall_now >= expected - std::chrono::seconds(1)) return std::nullopt;
  return expected;
}

// Uses UTC, so the name does not depend on the time zone. tm_year counts from 1900 and tm_mon from
// 0, so March, stored as 2, is written as 03.
std::string DamagedName(const std::string& file, TimePoint now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}.damaged-{:04}{:02}{:02}T{:02}{:02}{:02}Z", file, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Start() {
  Settings s = CurrentSettings();
  std::string file = FileOf(s.store);
  // A slash at position 0 means the file lies in the root folder, where there is nothing to
  // create.
  if (auto slash = file.rfind('/'); slash != std::string::npos && slash > 0) {
    (void)config::createPath(file.substr(0, slash));
  }
  std::string replaced;
  auto store = OpenOrReplace(s, &replaced);
  std::shared_ptr<const Sealer> sealer;
  // A certificate that can't be loaded costs only the codes; events are still recorded, with a
  // null sealer.
  if (store.ok() && !s.seal_cert.empty()) {
    auto loaded = Sealer::Load(s.seal_cert);
    if (loaded.ok()) {
      sealer = *loaded;
    } else {
      log::Error().Err(loaded.error()).Msg("journal records no codes");
    }
  }
  // Returns before a recorder is set, which makes a later Stop return at once and leave the marker
  // alone.
  if (!store.ok()) {
    log::Error().Err(store.error()).Msg("journal disabled");
    health::SetJournal({.enabled = false, .error = store.error().Message()});
    return;
  }
  // Late: recorded during an outage (before the first exchange nobody knows: not late).
  auto reachable = [] { return !health::EventsReachability().unreachable_since.has_value(); };
  // Has to be read before the next line overwrites it with "running".
  std::string previous = PreviousStop(s.marker);
  WriteMarker(s.marker, "running");
  std::lock_guard lock(R().mu);
  Running* running = &R();
  running->recorder = std::make_shared<Recorder>(Recorder::Parts{
      .store = *store,
      .capacity = s.capacity,
      .sealer = sealer,
      .reachable = reachable,
      .recorded =
          [link = running->link] {
            std::lock_guard hold(link->mu);
            if (link->uploader) link->uploader->Wake();
          },
  });
  if (s.upload) {
    // A weak pointer, so the uploader's callback does not keep the recorder alive after Stop lets
    // go of it.
    std::weak_ptr<Recorder> recorder = running->recorder;
    running->uploader = std::make_unique<Uploader>(Uploader::Parts{
        .store = *store,
        .reachable = reachable,
        .confirmed =
            [recorder](int64_t n) {
              if (auto r = recorder.lock()) r->Delivered(n);
            },
    });
    std::lock_guard hold(running->link->mu);
    running->link->uploader = running->uploader.get();
    running->watch =
        health::WatchEventsReachability([link = running->link](const health::Reachability& r) {
          std::lock_guard hold_link(link->mu);
          if (r.reachable && link->uploader) link->uploader->ServiceBack();
        });
  }
  // The recorder has to be installed before the events below are recorded. The replacement is
  // recorded ahead of service_start, so that a new journal begins with its reason.
  Install(running->recorder);
  if (!replaced.empty()) Record({"journal_replaced", "", {{"error", replaced}}});
  Record({"service_start", "", {{"version", Version()}, {"previousStop", previous}}});
  if (ClockBeforeBuild()) Record({"clock_not_set", "", {}});
  running->clock = std::make_unique<ClockWatch>();
}

void Stop() {
  std::unique_ptr<Uploader> uploader;
  std::unique_ptr<ClockWatch> clock;
  std::string marker;
  uint64_t watch = 0;
  {
    std::lock_guard lock(R().mu);
    // Nothing runs before a successful Start or after a finished Stop, so an extra call does
    // nothing.
    if (!R().recorder) return;
    clock = std::move(R().clock);
    marker = R().settings.marker;
    watch = std::exchange(R().watch, 0);
  }
  if (watch) health::UnwatchEventsReachability(watch);
  // Joins the clock thread, so no clock_went_back can follow service_stop.
  clock.reset();
  // Recorded while the uploader is still linked, so that it is woken for this event too.
  Record({"service_stop", "", {}});
  {
    std::lock_guard lock(R().mu);
    uploader = std::move(R().uploader);
    std::lock_guard hold(R().link->mu);
    // Waits for a wake-up in progress, as that holds the same mutex; later ones find null and
    // leave the uploader alone.
    R().link->uploader = nullptr;
  }
  // Ended outside both locks and before the recorder is released, so a confirmation arriving
  // meanwhile can still be counted.
  uploader.reset();
  Install(nullptr);
  {
    std::lock_guard lock(R().mu);
    R().recorder.reset();
  }
  // Written last, so a crash anywhere during the stop shows as unclean at the next start.
  WriteMarker(marker, "stopped");
}

}  // namespace tarsel::journal
