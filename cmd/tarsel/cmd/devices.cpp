// tarsel devices: every registered plug-in with its status record and, for
// each started device plug-in, its devices.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "cmd/tarsel/cmd/fingerprint.hpp"
#include "helvox/model/json.hpp"
#include "helvox/pkg/core/json_text.hpp"

namespace tarsel::cmd {
namespace model = helvox::model;

namespace {

// What one device says about itself; a failed query leaves its record out
// and keeps the first error.
struct DeviceReport {
  std::string id;
  std::optional<model::State> state;
  std::optional<model::Description> description;
  std::optional<model::Capabilities> capabilities;
  helvox::Error err;
};

struct PluginReport {
  std::string name;
  model::Plugin record;
  bool asked = false;  // a started device plug-in whose devices were listed
  std::vector<DeviceReport> devices;
  std::string not_installed;  // the vendor library that is not installed
  helvox::Error err;          // why its devices could not be listed
};

template <typename T>
void Keep(helvox::Result<T> r, std::optional<T>* into, helvox::Error* err) {
  if (r.ok()) {
    *into = std::move(*r);
  } else if (!*err) {
    *err = r.error();
  }
}

DeviceReport Ask(helvox::devices::Device& d) {
  DeviceReport r;
  r.id = d.ID();
  Keep(d.State(), &r.state, &r.err);
  Keep(d.Description(), &r.description, &r.err);
  Keep(d.Capabilities(), &r.capabilities, &r.err);
  return r;
}

// Why a device plug-in listed no devices: a vendor library that is not
// installed is a state of the board, anything else a fault.
void Unlisted(PluginReport& r, const helvox::Error& err) {
  if (auto missing = scanner::NotInstalled(err)) {
    r.not_installed = *missing;
  } else {
    r.err = err;
  }
}

PluginReport Ask(const std::string& name, helvox::plugins::Plugin& plugin) {
  PluginReport r;
  r.name = name;
  auto manager = scanner::ManagerOf(plugin);  // starts the plug-in
  r.record = plugin.Details();
  if (r.record.type != model::PLUGIN_TYPE_DEVICE) return r;
  if (r.record.status == model::PLUGIN_STATUS_INCOMPATIBLE) return r;
  if (!manager.ok()) {
    Unlisted(r, manager.error());
    return r;
  }
  auto devices = (*manager)->Devices();
  if (!devices.ok()) {
    Unlisted(r, devices.error());
    return r;
  }
  r.asked = true;
  for (const auto& d : *devices) r.devices.push_back(Ask(*d));
  return r;
}

// A plug-in that could not start (other than for a vendor library that is
// not installed), a device plug-in whose devices could not be listed or a
// device that did not answer makes the exit status 1. A plug-in built for
// another platform (incompatible) has answered all there is to ask.
bool Complete(const PluginReport& p) {
  if (!p.not_installed.empty()) return true;
  auto status = p.record.status;
  if (status != model::PLUGIN_STATUS_OK && status != model::PLUGIN_STATUS_INCOMPATIBLE) {
    return false;
  }
  if (p.err) return false;
  for (const auto& d : p.devices) {
    if (d.err) return false;
  }
  return true;
}

void AppendDevice(std::string& out, const DeviceReport& d) {
  out += "{\"id\":";
  helvox::AppendJSONString(out, d.id);
  if (d.state) out += ",\"state\":" + std::to_string(*d.state);
  if (d.description) out += ",\"description\":" + model::ToJSON(*d.description);
  if (d.capabilities) out += ",\"capabilities\":" + model::ToJSON(*d.capabilities);
  if (d.err) {
    out += ",\"error\":";
    helvox::AppendJSONString(out, d.err.Message());
  }
  out += "}";
}

std::string JSON(const std::vector<PluginReport>& reports) {
  std::string out = "{\"plugins\":[";
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& p = reports[i];
    if (i > 0) out += ",";
    out += "{\"name\":";
    helvox::AppendJSONString(out, p.name);
    out += ",\"plugin\":" + model::ToJSON(p.record);
    if (p.asked) {
      out += ",\"devices\":[";
      for (size_t j = 0; j < p.devices.size(); ++j) {
        if (j > 0) out += ",";
        AppendDevice(out, p.devices[j]);
      }
      out += "]";
    }
    if (!p.not_installed.empty()) {
      out += ",\"not_installed\":";
      helvox::AppendJSONString(out, p.not_installed);
    }
    if (p.err) {
      out += ",\"error\":";
      helvox::AppendJSONString(out, p.err.Message());
    }
    out += "}";
  }
  return out + "]}\n";
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

std::string CapabilityList(const model::Capabilities& c) {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (on) out += (out.empty() ? "" : ", ") + std::string(name);
  };
  add(c.can_capture, "capture");
  add(c.can_stream, "stream");
  add(c.can_extract_features, "extract features");
  add(c.can_match, "match");
  add(c.can_identify, "identify");
  add(c.has_fingerprint_storage, "fingerprint storage");
  add(c.has_power_management, "power management");
  add(c.has_calibration, "calibration");
  add(c.piv_compliant, "PIV compliant");
  std::string res;
  for (auto r : c.resolutions) res += (res.empty() ? "" : ", ") + std::to_string(r);
  if (!res.empty()) out += (out.empty() ? "" : "; ") + std::string("resolutions ") + res + " dpi";
  return out.empty() ? "none" : out;
}

void PrintDevice(std::ostream& os, const DeviceReport& d) {
  auto row = [&](const char* key, const std::string& value) {
    os << "    " << key << std::string(14 - std::string(key).size(), ' ') << value << "\n";
  };
  os << "  " << d.id << "\n";
  if (d.state) row("state", model::ToString(*d.state));
  if (const auto& s = d.description) {
    row("name", s->name);
    row("vendor", s->vendor_name + " (" + Hex(s->vendor_id) + ")");
    row("product", s->product_name + " (" + Hex(s->product_id) + ")");
    row("serial", s->serial_number);
    row("firmware", s->firmware_version);
    row("hardware", s->hardware_version);
    row("modality", model::ToString(s->modality));
    row("technology", model::ToString(s->technology));
  }
  if (d.capabilities) row("capabilities", CapabilityList(*d.capabilities));
  if (d.err) row("error", d.err.Message());
}

// One row of the plug-in table. A plug-in whose vendor library is not
// installed reads "not installed": its record's status and version are the
// plug-in's own (the Futronic one reads PLUGIN_STATUS_OK and its version
// without any library) and would say the opposite of the line below it.
std::vector<std::string> Row(const PluginReport& p) {
  if (!p.not_installed.empty()) {
    return {p.name, model::ToString(p.record.type), "not installed", "-",
            p.not_installed + " not found (plug-in record: " +
                model::ToString(p.record.status) + ")"};
  }
  return {p.name, model::ToString(p.record.type), model::ToString(p.record.status),
          p.record.version, p.record.message};
}

// Columns as wide as their widest text, two blanks apart; the last one free.
void PrintColumns(std::ostream& os, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    width.resize(std::max(width.size(), row.size()));
    for (size_t i = 0; i + 1 < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    os << line << "\n";
  }
}

void PrintTable(std::ostream& os, const std::vector<PluginReport>& reports) {
  std::vector<std::vector<std::string>> rows = {{"PLUG-IN", "TYPE", "STATUS", "VERSION", "MESSAGE"}};
  for (const auto& p : reports) rows.push_back(Row(p));
  PrintColumns(os, rows);
  for (const auto& p : reports) {
    if (p.record.type != model::PLUGIN_TYPE_DEVICE) continue;
    if (p.record.status == model::PLUGIN_STATUS_INCOMPATIBLE) continue;
    os << "\n" << p.name << ": ";
    if (!p.not_installed.empty()) {
      os << "not installed (" << p.not_installed
         << " is neither in ./lib nor on the system's library path)\n";
      continue;
    }
    if (!p.asked) {
      os << "devices not listed: " << (p.err ? p.err.Message() : "plug-in not started") << "\n";
      continue;
    }
    os << p.devices.size() << (p.devices.size() == 1 ? " device\n" : " devices\n");
    for (const auto& d : p.devices) PrintDevice(os, d);
  }
}

}  // namespace

int DevicesCommand(bool json) {
  std::vector<PluginReport> reports;
  bool complete = true;
  for (const auto& [name, plugin] : helvox::plugins::New().Plugins()) {
    reports.push_back(Ask(name, *plugin));
    complete = complete && Complete(reports.back());
  }
  if (json) {
    std::cout << JSON(reports);
  } else {
    PrintTable(std::cout, reports);
  }
  std::cout.flush();
  return complete ? 0 : 1;
}

}  // namespace tarsel::cmd
