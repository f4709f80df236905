/*
 * Builds the exposition text by appending to out_. Family writes a metric's two header lines;
 * Sample and Histogram write its value lines, each begun by Start with name and labels and ended
 * with the value and a line feed. Nothing checks the order, so the caller must write a family's
 * header before its samples.
 */
#include "pkg/metrics/text_format.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tarsel::metrics {

namespace {
// Backslash and line feed escaped, and the double quote too when `quote`.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass, so an added backslash is not escaped again: a"b becomes a\"b as a label value and
    // stays a"b in help text.
    if (c == '\\' || (quote && c == '"')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

std::string FormatValue(double value) {
  // fmt would write nan and inf, which differ from the format's spelling.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help),
                 name, type);
}

void TextWriter::Start(std::string_view name, Labels labels, std::string_view extra_name,
                       std::string_view extra_value) {
  out_ += name;
  if (labels.size() == 0 && extra_name.empty()) return;
  char sep = '{';
  for (const auto& [label, value] : labels) {
    fmt::format_to(std::back_inserter(out_), "{}{}=\"{}\"", sep, label, EscapeLabelValue(value));
    sep = ',';
  }
  // extra_value goes in unescaped; Histogram passes only formatted bounds.
  if (!extra_name.empty()) {
    fmt::format_to(std::back_inserter(out_), "{}{}=\"{}\"", sep, extra_name, extra_value);
  }
  out_ += '}';
}

void TextWriter::Sample(std::string_view name, Labels labels, uint64_t value) {
  Start(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void TextWriter::Sample(std::string_view name, Labels labels, double value) {
  Start(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", FormatValue(value));
}

void TextWriter::Histogram(std::string_view name, Labels labels, const double* bounds,
                           const uint64_t* buckets, size_t bucket_count, double sum,
                           uint64_t count) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bucket_count; ++i) {
    // Buckets arrive as separate counts and leave as running totals: 2, 0, 3 is written as 2, 2,
    // 5.
    cumulative += buckets[i];
    Start(bucket, labels, "le", FormatValue(bounds[i]));
    fmt::format_to(std::back_inserter(out_), " {}\n", cumulative);
  }
  // Uses count, not the running total, so values above the last bound are included; count must
  // therefore cover them.
  Start(bucket, labels, "le", "+Inf");
  fmt::format_to(std::back_inserter(out_), " {}\n", count);
  Sample(std::string(name) + "_sum", labels, sum);
  Sample(std::string(name) + "_count", labels, count);
}

}  // namespace tarsel::metrics
