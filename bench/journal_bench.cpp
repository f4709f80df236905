// The journal's delivery against a door: scan-to-release latency of granted
// scans on the simulated board with a journal backlog of 100,000 events,
// first with delivery off, then with delivery running flat out (the events
// service confirms one event per batch, so the backlog never runs dry and a
// new batch of 100 goes out as soon as the last one was answered).
//
//   journal-bench --tarsel build-bench/tarsel [--dir run/journal-bench] [--scans 200]
//                 [--backlog 100000] [--listen 127.0.0.1:46901]
//
// The scans alternate between the two settings in four phases.
// Prints "journal n=.. base_median_ms=.. base_p99_ms=.. flat_median_ms=.. flat_p99_ms=..
// p99_ratio=.. batches=.. batches_per_s=..".
#include <atomic>
#include <cstdio>
#include <iostream>

#include "bench/bench_util.hpp"
#include "bench/scan_board.hpp"
#include "pkg/journal/journal.hpp"

using namespace tarsel::bench;

namespace {

struct Options {
  std::string tarsel = "build-bench/tarsel";
  std::string dir = "run/journal-bench";
  std::string listen = "127.0.0.1:46901";
  int scans = 200;  // with delivery off, and as many flat out
  int backlog = 100000;
};

void Progress(const std::string& text) { std::cerr << "[journal-bench] " << text << std::endl; }

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--tarsel") o.tarsel = v;
    if (k == "--dir") o.dir = v;
    if (k == "--listen") o.listen = v;
    if (k == "--scans") o.scans = std::atoi(v.c_str());
    if (k == "--backlog") o.backlog = std::atoi(v.c_str());
  }
  return o;
}

// Fills the journal at `db` with `n` pending events, made in the board's
// temporary folder (a tmpfs where there is one: every append is synced) and
// then moved into place.
bool FillBacklog(const fs::path& db, int n) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path made =
      fs::path(tmp ? tmp : "/tmp") / ("journal-bench-" + std::to_string(getpid()) + ".db");
  {
    auto store = tarsel::journal::OpenJournal("sqlite:" + made.string());
    if (!store.ok()) {
      std::cerr << store.error().Message() << std::endl;
      return false;
    }
    const std::string members = R"("granted":true,"reason":"","holder":"5bdc0e1f2a3b4c5d")";
    for (int i = 0; i < n; ++i) {
      tarsel::journal::Entry e{.time = std::chrono::system_clock::now(),
                               .type = "offline_decision",
                               .door = i % 2 ? "exit" : "entry",
                               .members = members,
                               .late = true};
      if (!(*store)->Append(e, 200000).ok()) return false;
      if ((i + 1) % 20000 == 0) Progress(std::to_string(i + 1) + " events in the backlog");
    }
  }  // closed: the file holds everything
  std::error_code ec;
  fs::copy_file(made, db, fs::copy_options::overwrite_existing, ec);
  fs::remove(made);
  if (ec) std::cerr << "can't copy the journal: " << ec.message() << std::endl;
  return !ec;
}

// `scans` granted scans, alternating sides, each after an idle pause.
std::vector<double> Scans(Board& b, ChipEvents& chip, int scans, const std::string& tag) {
  std::vector<double> ms;
  int64_t free_after[2] = {0, 0};
  for (int i = 0; i < scans; ++i) {
    int side = i % 2;
    if (free_after[side] > 0) (void)chip.Wait(kConfirm[side], 0, free_after[side], 5000ms);
    std::this_thread::sleep_for(kIdleBeforeExchange);
    int64_t started = NowNs();
    if (auto t = GrantedScan(b, chip, side, "G-" + tag + std::to_string(i))) ms.push_back(*t);
    free_after[side] = started;
  }
  (void)chip.Wait(kConfirm[(scans - 1) % 2], 0, free_after[(scans - 1) % 2], 5000ms);
  return ms;
}

int Run(const Options& o) {
  PreferTmpfsForTheBoard();
  Board b;
  if (!SetUpBoard(b, o.dir)) return 1;
  std::atomic<int64_t> batches{0};
  b.events.Route("/events/events", [&](const Request& r) {
    ++batches;
    auto at = r.body.find("\"id\":");
    std::string first = at == std::string::npos ? "0" : r.body.substr(at + 5, 12);
    return Reply{.body = "{\"accepted\":" + std::to_string(std::atoll(first.c_str())) + "}"};
  });
  fs::path db = b.dir / "journal.db";
  if (!FillBacklog(db, o.backlog)) return 1;
  ChipEvents chip(fs::path(b.gpio.dir()) / "events");
  // Off, flat out, off, flat out: load on the machine that changes during
  // the run weighs on both alike.
  std::vector<double> figures[2];
  double flat_seconds = 0;
  int64_t flat_batches = 0;
  for (int phase = 0; phase < 4; ++phase) {
    int flat = phase % 2;
    BoardConfig c{.tarsel = o.tarsel, .listen = o.listen};
    // A table of its own after the [events] lines.
    c.events_extra = "[journal]\nupload = " + std::string(flat ? "true" : "false") +
                     "\ndatabase = " + TomlString(db.string()) + "\n";
    if (!LaunchService(b, chip, c)) return 1;
    Progress(flat ? "scans with delivery flat out" : "scans with delivery off");
    int64_t before = batches;
    auto t0 = std::chrono::steady_clock::now();
    auto ms = Scans(b, chip, o.scans / 2, std::to_string(phase));  // twice per setting
    figures[flat].insert(figures[flat].end(), ms.begin(), ms.end());
    if (flat) {
      flat_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      flat_batches += batches - before;
    }
    kill(b.service, SIGINT);
    waitpid(b.service, nullptr, 0);
    b.service = -1;
  }
  double batch_rate = flat_seconds > 0 ? static_cast<double>(flat_batches) / flat_seconds : 0;
  double base99 = Percentile(figures[0], 99), flat99 = Percentile(figures[1], 99);
  std::printf(
      "journal n=%zu base_median_ms=%.2f base_p99_ms=%.2f flat_median_ms=%.2f flat_p99_ms=%.2f "
      "p99_ratio=%.2f batches=%lld batches_per_s=%.1f\n",
      figures[1].size(), Percentile(figures[0], 50), base99, Percentile(figures[1], 50), flat99,
      base99 > 0 ? flat99 / base99 : 0.0, static_cast<long long>(flat_batches), batch_rate);
  StopBoard(b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(ParseArgs(argc, argv)); }
