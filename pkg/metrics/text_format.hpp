// A writer of the Prometheus text exposition format, version 0.0.4: one
// "# HELP" and one "# TYPE" line per metric family, then its samples, one per
// line, "name{label="value",...} value".
//
//   TextWriter w;
//   w.Family("tarsel_codes_scanned_total", "counter", "Codes scanned.");
//   w.Sample("tarsel_codes_scanned_total", {{"side", "entry"}, {"outcome", "granted"}}, 3);
//   std::string text = w.Take();
//
// Our own few lines rather than a library: Debian carries no C++ client
// library for the format, and writing it needs nothing but the escapes below.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarsel::metrics {

// The content type of the format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class TextWriter {
 public:
  // Starts a family; `type` is "counter", "gauge" or "histogram". Names and
  // label names are the caller's constants and are written as they are.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, Labels labels, double value);
  // A histogram's samples: `buckets` holds the count of each bucket alone
  // (not cumulative) for the upper bounds `bounds`; `count`, the whole count
  // (the "+Inf" bucket), is at least their sum; `sum` in the histogram's unit.
  void Histogram(std::string_view name, Labels labels, const double* bounds,
                 const uint64_t* buckets, size_t bucket_count, double sum, uint64_t count);

  std::string Take() { return std::move(out_); }

 private:
  void Start(std::string_view name, Labels labels, std::string_view extra_name = {},
             std::string_view extra_value = {});
  std::string out_;
};

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// Help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: the shortest text that reads back as `value`; "+Inf",
// "-Inf" and "NaN" for the special values.
std::string FormatValue(double value);

}  // namespace tarsel::metrics
