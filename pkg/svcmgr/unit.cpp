#include "pkg/svcmgr/unit.hpp"

#include <fmt/format.h>

#include "helvox/pkg/core/json_text.hpp"

namespace tarsel::svcmgr {
using helvox::Errorf;

namespace {

bool Control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Length of the valid UTF-8 sequence at text[i], or 0 when there is none.
size_t Utf8Length(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

std::string QuotedWord(std::string_view word, bool double_dollar) {
  std::string out = "\"";
  for (size_t i = 0; i < word.size(); ++i) {
    auto c = static_cast<unsigned char>(word[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && double_dollar) {
      out += "$$";
    } else if (Control(c)) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c >= 0x80) {
      // Valid UTF-8 stays readable; stray bytes are escaped.
      size_t n = Utf8Length(word, i);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.append(word.substr(i, n));
        i += n - 1;
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string ExecWord(std::string_view word) { return QuotedWord(word, true); }
std::string ListWord(std::string_view word) { return QuotedWord(word, false); }

helvox::Error CheckExecutablePath(std::string_view path) {
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (Control(c) || c == '"' || c == '\'' || c == '\\') {
      return Errorf("systemd can't run %s: its path holds a quote, backslash or control character",
                    helvox::QuoteJSON(std::string(path)));
    }
  }
  return {};
}

std::string ExecLine(std::string_view executable, const std::vector<std::string>& arguments) {
  std::string line = QuotedWord(executable, false);
  if (executable.find('$') != std::string_view::npos)
    line = "@" + line + " " + ExecWord(executable);
  for (const auto& a : arguments) line += " " + ExecWord(a);
  return line;
}

helvox::Result<std::string> PathValue(std::string_view path) {
  auto refuse = [&](const char* why) {
    return Errorf("path %s can't be written in a unit file: %s",
                  helvox::QuoteJSON(std::string(path)), why);
  };
  if (path.empty() || path[0] != '/') return refuse("not absolute");
  if (path.back() == ' ' || path.back() == '\t') return refuse("ends in a blank");
  if (path.back() == '\\') return refuse("ends in a backslash");
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (Control(c)) return refuse("holds a control character");
    if (c >= 0x80) {
      size_t n = Utf8Length(path, i);
      if (n == 0) return refuse("not valid UTF-8");
      out.append(path.substr(i, n));
      i += n - 1;
      continue;
    }
    if (c == '%') out += '%';
    out += static_cast<char>(c);
  }
  return out;
}

const std::vector<std::string>& Hardening() {
  static const std::vector<std::string> kOptions = {
      // File system: everything read-only but the service's own folders.
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "PrivateMounts=yes",
      "UMask=0077",
      // Devices: GPIO chips and the readers' serial ports only.
      "DevicePolicy=closed",
      "DeviceAllow=char-gpiochip rw",
      "DeviceAllow=char-ttyACM rw",
      "DeviceAllow=char-ttyUSB rw",
      // Privileges: root for the device nodes' owner bits, no capabilities.
      "NoNewPrivileges=yes",
      "CapabilityBoundingSet=",
      "AmbientCapabilities=",
      "RestrictSUIDSGID=yes",
      "LockPersonality=yes",
      "MemoryDenyWriteExecute=yes",
      "RestrictRealtime=yes",
      "RestrictNamespaces=yes",
      "RemoveIPC=yes",
      // Kernel and the rest of the system.
      "ProtectKernelTunables=yes",
      "ProtectKernelModules=yes",
      "ProtectKernelLogs=yes",
      "ProtectControlGroups=yes",
      "ProtectClock=yes",
      "ProtectHostname=yes",
      "ProtectProc=invisible",
      "ProcSubset=pid",
      // Network: IP for the events service and the local API, netlink for
      // the hardware address, local sockets for the journal and systemd.
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
      // System calls: those of an ordinary service, less privileged ones.
      "SystemCallArchitectures=native",
      "SystemCallFilter=@system-service",
      "SystemCallFilter=~@privileged @resources",
      "SystemCallErrorNumber=EPERM",
  };
  return kOptions;
}

}  // namespace tarsel::svcmgr
