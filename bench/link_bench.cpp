// Scan to release over a link with a round-trip time: the service on the
// simulated board reaches its events service through a DelayProxy (10 ms
// each way by default), once with a prepared connection to the events
// service ([events] prepare = true) and once with a fresh connection per
// request (prepare = false), two boards side by side. Beside them, the TLS
// floor program through the same link: a fresh connection with a full
// handshake, one resuming its last session, and one request on a connection
// opened and verified beforehand (--open-first, the limit for any client).
// Two more boards reach their events service on loopback, with and without
// preparation, so that the link's gain can be weighed against loopback.
//
//   link-bench --tarsel PATH --floor PATH [--scans 100] [--delay-ms 10]
//              [--dir run/link] [--api-port 46910] [--loopback-only 1]
//
// --loopback-only 1 runs only the loopback lanes and the loopback limit (no
// link rows), for quick measurements of the scan's own cost.
//
// Every measured exchange starts after the same 300 ms pause; the rows take
// turns in each round (the first of a round moves on by one each time), so
// that the machine's noise hits them alike.
//
// Figures go to standard output as "name key=value ..." lines; progress goes
// to standard error.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/delay_proxy.hpp"
#include "bench/scan_board.hpp"

using namespace tarsel::bench;

namespace {

struct Options {
  std::string tarsel = "build-bench/tarsel";
  std::string floor = "build-bench/bench/tls-floor";
  std::string dir = "run/link";
  int scans = 100;
  double delay_ms = 10;
  int api_port = 46910;  // the boards' local APIs take this port and the next three
  bool loopback_only = false;
};

void Progress(const std::string& text) { std::cerr << "[link-bench] " << text << std::endl; }

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--tarsel") o.tarsel = v;
    if (k == "--floor") o.floor = v;
    if (k == "--dir") o.dir = v;
    if (k == "--scans") o.scans = std::atoi(v.c_str());
    if (k == "--delay-ms") o.delay_ms = std::atof(v.c_str());
    if (k == "--api-port") o.api_port = std::atoi(v.c_str());
    if (k == "--loopback-only") o.loopback_only = v == "1";
  }
  return o;
}

// Milliseconds of a series of exchanges and how many went wrong.
struct Series {
  std::vector<double> ms;
  int lost = 0;

  void Add(std::optional<double> v) {
    if (v) {
      ms.push_back(*v);
    } else {
      ++lost;
    }
  }
  double Median() const { return Percentile(ms, 50); }
  double P99() const { return Percentile(ms, 99); }
};

// A board with the service on it, reaching its events service directly or
// through a link of its own.
struct Lane {
  std::string name;
  bool through_link = false;
  bool prepare = false;
  Board board;
  std::unique_ptr<ChipEvents> chip;
  DelayProxy proxy;
  Series scans;
  int64_t side_busy_since[2] = {0, 0};  // the last scan's start on each side
};

// The events service's URL as the service on `lane` reaches it.
std::string EventsUrl(const Lane& lane) {
  if (!lane.through_link) return lane.board.events.url();
  return "https://" + lane.proxy.address() + "/events";
}

bool StartLane(Lane& lane, const Options& o, int index) {
  if (!SetUpBoard(lane.board, fs::path(o.dir) / lane.name)) return false;
  lane.chip = std::make_unique<ChipEvents>(fs::path(lane.board.gpio.dir()) / "events");
  if (lane.through_link) {
    DelayProxy::Options link;
    link.target = "127.0.0.1:" + std::to_string(lane.board.events.port());
    link.one_way = std::chrono::microseconds(static_cast<long long>(o.delay_ms * 1000.0));
    if (helvox::Error err = lane.proxy.Start(link)) {
      Progress("can't start the link: " + err.Message());
      return false;
    }
  }
  BoardConfig config{
      .tarsel = o.tarsel,
      .listen = "127.0.0.1:" + std::to_string(o.api_port + index),
      .events_url = EventsUrl(lane),
      .events_extra = std::string("prepare = ") +
                      (lane.prepare ? "true\nprepare_refresh = \"30s\"\n" : "false\n")};
  if (!LaunchService(lane.board, *lane.chip, config)) return false;
  Progress(lane.name + " up (pid " + std::to_string(lane.board.service) + ")");
  return true;
}

// One granted scan on `side` of `lane` after the idle pause, once the side's
// previous passage sequence is over.
void ScanOnce(Lane& lane, int side, int round) {
  if (lane.side_busy_since[side] > 0) {
    (void)lane.chip->Wait(kConfirm[side], 0, lane.side_busy_since[side], 5000ms);
  }
  std::this_thread::sleep_for(kIdleBeforeExchange);
  lane.side_busy_since[side] = NowNs();
  lane.scans.Add(
      GrantedScan(lane.board, *lane.chip, side, "G-" + lane.name + "-" + std::to_string(round)));
}

// The floor program through a link, in one of its modes.
struct FloorRow {
  std::string name;
  bool resume = false;
  bool open_first = false;
  bool through_link = true;
  FloorProcess process;
  Series series;
};

bool Wanted(const Lane& lane, const Options& o) { return !o.loopback_only || !lane.through_link; }
bool Wanted(const FloorRow& row, const Options& o) {
  return !o.loopback_only || !row.through_link;
}

void PrintScans(const char* name, const Series& s) {
  std::printf("%s n=%zu lost=%d median_ms=%.2f p99_ms=%.2f\n", name, s.ms.size(), s.lost,
              s.Median(), s.P99());
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

void Report(const Options& o, const std::array<Lane, 4>& lanes,
            const std::array<FloorRow, 4>& floors) {
  const Series& prepared = lanes[0].scans;
  const Series& unprepared = lanes[1].scans;
  const Series& full = floors[0].series;
  const Series& resumed = floors[1].series;
  const Series& limit = floors[2].series;
  const Series& loopback_limit = floors[3].series;
  double rtt = 2 * o.delay_ms;
  std::printf("link one_way_ms=%.1f rtt_ms=%.1f rounds=%d\n", o.delay_ms, rtt, o.scans);
  PrintScans("link-prepared", prepared);
  PrintScans("link-unprepared", unprepared);
  std::printf(
      "link-floor n=%zu lost=%d median_ms=%.2f p99_ms=%.2f resume_n=%zu resume_lost=%d "
      "resume_median_ms=%.2f resume_p99_ms=%.2f\n",
      full.ms.size(), full.lost, full.Median(), full.P99(), resumed.ms.size(), resumed.lost,
      resumed.Median(), resumed.P99());
  PrintScans("link-limit", limit);
  PrintScans("loopback-prepared", lanes[2].scans);
  PrintScans("loopback-unprepared", lanes[3].scans);
  PrintScans("loopback-limit", loopback_limit);
  std::printf(
      "link-ratio prepared_resume=%.2f prepared_limit=%.2f prepared_unprepared=%.2f "
      "p99_prepared_resume=%.2f p99_prepared_limit=%.2f loopback_prepared_unprepared=%.2f "
      "p99_loopback_prepared_unprepared=%.2f loopback_prepared_limit=%.2f "
      "p99_loopback_prepared_limit=%.2f\n",
      Ratio(prepared.Median(), resumed.Median()), Ratio(prepared.Median(), limit.Median()),
      Ratio(prepared.Median(), unprepared.Median()), Ratio(prepared.P99(), resumed.P99()),
      Ratio(prepared.P99(), limit.P99()), Ratio(lanes[2].scans.Median(), lanes[3].scans.Median()),
      Ratio(lanes[2].scans.P99(), lanes[3].scans.P99()),
      Ratio(lanes[2].scans.Median(), loopback_limit.Median()),
      Ratio(lanes[2].scans.P99(), loopback_limit.P99()));
  // The medians in round trips, to hold against the link's model: about 3
  // for a fresh connection (TCP, TLS 1.3, the request), 1 for the limit.
  std::printf("link-rtts floor=%.2f resume=%.2f limit=%.2f prepared=%.2f unprepared=%.2f\n",
              full.Median() / rtt, resumed.Median() / rtt, limit.Median() / rtt,
              prepared.Median() / rtt, unprepared.Median() / rtt);
}

// Starts the floor rows, POSTing the body the service sent with its first
// scan: the first three through the first lane's link, the last one
// (a connection opened first) straight to the loopback lane's service.
bool StartFloors(std::array<FloorRow, 4>& floors, const Lane& link, const Lane& loopback,
                 const Options& o) {
  const Lane& first = o.loopback_only ? loopback : link;
  fs::path body = first.board.dir / "access.json";
  std::ofstream(body) << first.board.events.LastBody();
  for (size_t i = 0; i < floors.size(); ++i) {
    if (!Wanted(floors[i], o)) continue;
    const Lane& lane = i < 3 ? link : loopback;
    std::string url = EventsUrl(lane) + "/access";
    auto& f = floors[i];
    if (!f.process.Start(o.floor, url, lane.board.events.ca_file(), body, f.resume, f.open_first)) {
      Progress("can't start " + o.floor);
      return false;
    }
  }
  return true;
}

// The rounds and their report; false when the floor could not start.
bool MeasureRounds(std::array<Lane, 4>& lanes, const Options& o) {
  std::array<FloorRow, 4> floors;
  floors[0].name = "full";
  floors[1].name = "resume";
  floors[1].resume = true;
  floors[2].name = "open-first";
  floors[2].open_first = true;
  floors[3].name = "loopback-open-first";
  floors[3].open_first = true;
  floors[3].through_link = false;
  // Each round: one scan on every board, then each floor row; the order
  // turns by one every round.
  constexpr size_t kRows = 4 + 4;
  const size_t first = o.loopback_only ? 2 : 0;  // the lane whose first scan gives the body
  for (int round = 0; round < o.scans; ++round) {
    int side = round % 2;
    if (round == 0) {  // the floors need the body of a first scan
      ScanOnce(lanes[first], side, round);
      if (!StartFloors(floors, lanes[0], lanes[2], o)) return false;
    }
    for (size_t k = 0; k < kRows; ++k) {
      size_t row = (static_cast<size_t>(round) + k) % kRows;
      if (row >= 4) {
        if (!Wanted(floors[row - 4], o)) continue;
        std::this_thread::sleep_for(kIdleBeforeExchange);
        floors[row - 4].series.Add(floors[row - 4].process.Once());
      } else if (Wanted(lanes[row], o) && (round > 0 || row != first)) {
        ScanOnce(lanes[row], side, round);
      }
    }
    if ((round + 1) % 10 == 0) Progress(std::to_string(round + 1) + " rounds");
  }
  Report(o, lanes, floors);
  return true;
}

void SetLane(Lane& lane, const std::string& name, bool through_link, bool prepare) {
  lane.name = name;
  lane.through_link = through_link;
  lane.prepare = prepare;
}

int Run(const Options& o) {
  std::array<Lane, 4> lanes;
  SetLane(lanes[0], "link-prepared", true, true);
  SetLane(lanes[1], "link-unprepared", true, false);
  SetLane(lanes[2], "loopback-prepared", false, true);
  SetLane(lanes[3], "loopback-unprepared", false, false);
  bool ok = true;
  for (size_t i = 0; i < lanes.size() && ok; ++i) {
    if (Wanted(lanes[i], o)) ok = StartLane(lanes[i], o, static_cast<int>(i));
  }
  ok = ok && MeasureRounds(lanes, o);
  for (auto& lane : lanes) {
    int status = StopBoard(lane.board);
    lane.proxy.Stop();
    if (status > 0) Progress(lane.name + " ended with status " + std::to_string(status));
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  PreferTmpfsForTheBoard();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(ParseArgs(argc, argv));
}
