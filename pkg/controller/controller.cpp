#include "pkg/controller/controller.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "helvox/pkg/core/once.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/client.hpp"
#include "pkg/model/json.hpp"
#include "pkg/terminal/gpio/manager_linux.hpp"
#include "pkg/terminal/tty/manager.hpp"

namespace tarsel::controller {
namespace log = helvox::log;
using helvox::Context;
using helvox::Error;
using helvox::Errorf;

namespace {

std::mutex g_code_mu;
std::string g_antipassback_code;  // empty: the feature is off

void Pulse(const Context& parent, const PinPtr& pin, std::chrono::milliseconds length,
           const char* before, const char* after) {
  auto [ctx, cancel] = helvox::WithTimeout(parent, length);
  log::Trace().Msg(before);
  if (pin) (void)pin->Blink(ctx);
  if (after) log::Trace().Msg(after);
  ctx.Wait();
  cancel();
}

helvox::model::Identification IdentificationFor(const std::string& code) {
  helvox::model::Tag tag;
  tag.type = helvox::model::TAG_TYPE_BARCODE;
  tag.number = code;
  helvox::model::Credentials credentials;
  credentials.tags.push_back(std::move(tag));
  helvox::model::Identification id;
  id.credentials = std::move(credentials);
  return id;
}

// Release, sensor watch and, on a confirmed passage, the confirmation pulse.
void PassageSequence(const Context& ctx, const PinPtr& release, const PinPtr& confirm,
                     const PinPtr& sensor, const Timing& timing) {
  auto [release_ctx, end_release] = helvox::WithTimeout(ctx, timing.release_window);
  log::Trace().Msg("Enter");
  if (release) (void)release->Blink(release_ctx);
  log::Trace().Msg("Enter Activated");

  auto [watch_ctx, end_watch] = helvox::WithTimeout(ctx, timing.sensor_watch);
  log::Trace().Msg("Sensor Read");
  int passed = 0;
  if (sensor) {
    passed = sensor->Listen(watch_ctx).value;
  } else {
    watch_ctx.Wait();  // no sensor line: a passage is never confirmed
  }
  end_watch();
  log::Trace().Msgf("Sensor Readed: %d", passed);

  if (passed == 1) {
    end_release();
    Pulse(ctx, confirm, timing.confirm_pulse, "Enter Confirm", nullptr);
    log::Trace().Msg("Enter Confirm Done");
  }
  release_ctx.Wait();
  end_release();
}

// One pass of the reader loop after a successful capture.
void HandleCode(const Context& ctx, const std::string& code, const PinPtr& release,
                const PinPtr& confirm, const PinPtr& sensor, const PinPtr& antipassback,
                int readerNumber, const Timing& timing) {
  if (IsAntipassbackCode(code)) {
    Pulse(ctx, antipassback, timing.antipassback_pulse, "Antipassback", "Antipassback Activated");
    return;
  }
  auto identification = IdentificationFor(code);
  log::Debug().Msgf("QR: %s", code);
  auto answer = client::RequestAccess(readerNumber == 2 ? 2 : 1, identification);
  if (!answer.ok()) {
    log::Error().Err(answer.error()).Msg("can't request access");
    return;
  }
  const auto& response = *answer.value();
  log::Debug().Msgf("Access: %s", model::ToText(response));
  if (!response.Action) {
    log::Error().Msg("no action");
    return;
  }
  const std::string& output = response.Action->Output;
  if (output != "1" && output != "2") {
    log::Error().Msg("invalid inOut");
    return;
  }
  PassageSequence(ctx, release, confirm, sensor, timing);
}

struct Lines {
  PinPtr sensor;
  PinPtr antipassback;
};

PinPtr RequestLine(terminal::gpio::manager* gpio, int offset, bool output, const char* failure) {
  auto pin = output ? gpio->AddOutput(offset) : gpio->AddInput(offset);
  if (!pin.ok()) {
    log::Error().Err(pin.error()).Msg(failure);
    return nullptr;
  }
  return pin.value();
}

struct ReaderSide {
  std::string_view id;
  int input, release, confirm, number;
};

constexpr ReaderSide kSides[] = {
    {kEntryReaderID, kEntryInput, kEntryRelease, kEntryConfirm, 1},
    {kExitReaderID, kExitInput, kExitRelease, kExitConfirm, 2},
};

const char* OutputFailure(int number) {
  return number == 2 ? "can't add exit output" : "can't add enter output";
}

}  // namespace

bool ValidAntipassbackCode(std::string_view code) {
  if (code.size() != 9 || code.front() != '#' || code.back() != '#') return false;
  for (size_t i = 1; i < 8; ++i) {
    if (code[i] < 'A' || code[i] > 'Z') return false;
  }
  return true;
}

bool SetAntipassbackCode(std::string_view code) {
  bool valid = ValidAntipassbackCode(code);
  if (!code.empty() && !valid) {
    log::Warn()
        .Str("setting", kAntipassbackKey)
        .Msg(
            "anti-passback code must be \"#\", seven capital letters and \"#\"; "
            "anti-passback is off");
  }
  std::lock_guard lock(g_code_mu);
  g_antipassback_code = valid ? std::string(code) : std::string();
  return valid;
}

bool IsAntipassbackCode(std::string_view code) {
  std::lock_guard lock(g_code_mu);
  return !g_antipassback_code.empty() && code == g_antipassback_code;
}

void EnableReaderOnline(const Context& ctx, helvox::devices::DevicePtr reader,
                        PinPtr /*readerInput: held, never read*/, PinPtr release, PinPtr confirm,
                        PinPtr sensor, PinPtr antipassback, int readerNumber,
                        const Timing& timing) {
  while (!ctx.Done()) {
    auto images = reader->Capture();
    Error err = images.error();
    if (!err && images->empty()) err = helvox::Error::New("capture returned no image");
    if (err) {
      if (ctx.Done()) return;
      log::Error().Err(err).Msg("can't capture");
      ctx.WaitFor(timing.capture_retry);
      continue;
    }
    HandleCode(ctx, images->front().data, release, confirm, sensor, antipassback, readerNumber,
               timing);
  }
}

controler* New() {
  static controler* instance = [] {
    auto* c = new controler();
    std::thread([] { client::Status(Context::Background()); }).detach();
    return c;
  }();
  return instance;
}

void controler::JoinLoops() {
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(loops_mu_);
    loops.swap(loops_);
  }
  for (auto& t : loops) t.join();
}

void controler::SetTiming(const Timing& t) { timing_ = t; }
Timing controler::timing() const { return timing_; }

Error controler::Start(const Context& ctx) {
  auto readers = terminal::tty::New();
  auto gpio = terminal::gpio::New();
  if (!gpio.ok()) {
    log::Error().Err(gpio.error()).Msg("can't open gpio");
    return gpio.error();
  }
  auto list = readers->Devices();
  if (!list.ok()) return list.error();
  while (readers->Count() == 0) {
    list = readers->Devices();
    if (!list.ok()) return list.error();
    if (readers->Count() > 0) break;
    log::Info().Msg("Waiting for devices...");
    if (ctx.WaitFor(timing_.enumerate_retry)) return ctx.Err();
  }

  Lines shared{
      RequestLine(gpio.value(), kSensorInput, false, "can't add sensor intput"),
      RequestLine(gpio.value(), kAntipassbackOutput, true, "can't add antipassback output")};
  Pulse(ctx, shared.antipassback, timing_.ready_pulse, "Device Ready", nullptr);
  if (ctx.Done()) return ctx.Err();

  log::Info().Msgf("Found devics: %d", static_cast<int>(list->size()));
  for (const auto& reader : list.value()) {
    std::string id = reader->ID();
    log::Info().Msgf("Found device: %s", id);
    for (const auto& side : kSides) {
      if (id != side.id) continue;
      if (Error err = reader->Open()) {
        log::Error().Err(err).Msg("can't open");
        return err;
      }
      PinPtr input = RequestLine(gpio.value(), side.input, false, "can't add sensor intput");
      PinPtr release = RequestLine(gpio.value(), side.release, true, OutputFailure(side.number));
      PinPtr confirm = RequestLine(gpio.value(), side.confirm, true, OutputFailure(side.number));
      std::lock_guard lock(loops_mu_);
      loops_.emplace_back(EnableReaderOnline, ctx, reader, input, release, confirm, shared.sensor,
                          shared.antipassback, side.number, timing_);
    }
  }
  return Error();
}

}  // namespace tarsel::controller
