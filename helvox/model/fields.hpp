// The field table of every record: key, member and whether a text member holds
// a byte string. One generic JSON writer, JSON reader and text form walk these
// tables, so a record's layout is written down exactly once.
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "helvox/model/records.hpp"

namespace helvox::model::fields {

// One row of a record's table. The pointer to member lets generic code reach the value as
// r.*f.member without naming the record, and M being part of the row's type lets the reader choose
// its conversion at compile time. The key is only a view, so it must refer to text that outlives
// the table, as string literals do.
template <typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
  bool bytes;  // a Bytes member: Base64 in JSON, escaped bytes in text
};

// Row for a member that needs no byte treatment; R and M are deduced from the member pointer. A
// Bytes member passed here would compile too, but its Base64 text would then be stored undecoded.
template <typename R, typename M>
constexpr Field<R, M> F(std::string_view key, M R::*member) {
  return {key, member, false};
}
// Row for a byte string. The flag is needed because the JSON reader handles Bytes and ordinary
// text in the same std::string branch, so the type alone cannot tell them apart.
template <typename R>
constexpr Field<R, Bytes> B(std::string_view key, Bytes R::*member) {
  return {key, member, true};
}

// Specialised below with `static constexpr auto kFields = std::tuple{...}` in
// field-number order.
template <typename R>
struct Schema;

// True for types with a Schema specialisation. For other types Schema<T> is declared but
// incomplete, so naming kFields makes the constraint false instead of breaking the build inside a
// template.
template <typename T>
concept Record = requires {
  Schema<T>::kFields;
};

// These traits match the exact type: a const or reference type falls to the primary template and
// answers false, so callers pass the plain member type.
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <typename T>
inline constexpr bool kIsMap = false;
// Only maps with std::string keys match, because JSON member names are strings; the reader's
// static_assert stops a map with another key type.
template <typename V>
inline constexpr bool kIsMap<std::map<std::string, V>> = true;

// Calls fn(field) for every field of R in order.
template <Record R, typename Fn>
void ForEachField(Fn&& fn) {
  // The comma fold runs left to right, which makes table order the visiting order. Each row has
  // its own type, so fn must be a generic callable; its result is dropped, so it cannot end the
  // walk early.
  std::apply([&](const auto&... f) { (fn(f), ...); }, Schema<R>::kFields);
}

// Empty values are left out of both the JSON and the text form.
template <typename T>
bool IsEmpty(const T& v) {
  // Covers bool as well: false, 0 and the enumeration value 0 all count as empty. A reader sees no
  // difference between such a value and a missing key.
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (kIsOptional<T>) {
    // Only presence counts here: an optional holding a record with no fields set is not empty,
    // which keeps "present but blank" apart from "absent".
    return !v.has_value();
  } else {
    return v.empty();  // text, bytes, list, map
  }
}

// clang-format off
template <> struct Schema<Timestamp> {
  // A time is a record with its own table, so it is read from an object: {"seconds":90} sets
  // seconds and leaves nanos at its default, while a date written as a string fails with "want an
  // object, got a string".
  static constexpr auto kFields = std::tuple{
      F("seconds", &Timestamp::seconds), F("nanos", &Timestamp::nanos)};
};

template <> struct Schema<Image> {
  // Only data is a byte string: {"data":"TWFu"} stores the three bytes "Man". Members missing from
  // the JSON keep the values of a default-constructed Image.
  static constexpr auto kFields = std::tuple{
      F("format", &Image::format), B("data", &Image::data), F("size", &Image::size),
      F("width", &Image::width), F("height", &Image::height), F("res", &Image::res),
      F("bpp", &Image::bpp)};
};

template <> struct Schema<Tag> {
  // default is a C++ keyword, so the member has a trailing underscore while the JSON key does not.
  static constexpr auto kFields = std::tuple{
      F("type", &Tag::type), F("name", &Tag::name), F("number", &Tag::number),
      F("duress", &Tag::duress), F("status", &Tag::status), F("default", &Tag::default_),
      F("expiration_time", &Tag::expiration_time), F("created_at", &Tag::created_at),
      F("updated_at", &Tag::updated_at), F("image", &Tag::image)};
};

template <> struct Schema<Fingerprint> {
  // template_ differs from its key for the same reason as Tag's default_, and also needs B because
  // it holds bytes.
  static constexpr auto kFields = std::tuple{
      F("finger", &Fingerprint::finger), B("template", &Fingerprint::template_),
      F("algorithm", &Fingerprint::algorithm), F("duress", &Fingerprint::duress),
      F("expiration_time", &Fingerprint::expiration_time),
      F("created_at", &Fingerprint::created_at), F("updated_at", &Fingerprint::updated_at),
      F("image", &Fingerprint::image)};
};

template <> struct Schema<Password> {
  static constexpr auto kFields = std::tuple{
      F("username", &Password::username), F("domain", &Password::domain),
      F("password", &Password::password), F("expiration_time", &Password::expiration_time),
      F("created_at", &Password::created_at), F("updated_at", &Password::updated_at)};
};

template <> struct Schema<Credentials> {
  static constexpr auto kFields = std::tuple{
      F("fingerprints", &Credentials::fingerprints), F("tags", &Credentials::tags),
      F("passwords", &Credentials::passwords)};
};

template <> struct Schema<Identification> {
  static constexpr auto kFields = std::tuple{
      F("code", &Identification::code), F("credentials", &Identification::credentials),
      B("data", &Identification::data), B("thumbnail", &Identification::thumbnail),
      F("biographic_string", &Identification::biographic_string),
      F("biographic_integer", &Identification::biographic_integer),
      F("custom_string", &Identification::custom_string),
      F("custom_integer", &Identification::custom_integer)};
};

template <> struct Schema<User> {
  static constexpr auto kFields = std::tuple{
      F("id", &User::id), F("code", &User::code), F("name", &User::name),
      F("surname", &User::surname), B("photo", &User::photo), F("message", &User::message),
      F("date_start", &User::date_start), F("date_end", &User::date_end),
      F("admin_level", &User::admin_level), F("enabled", &User::enabled),
      F("schedule_id", &User::schedule_id), F("credentials", &User::credentials)};
};

template <> struct Schema<Description> {
  static constexpr auto kFields = std::tuple{
      F("serial_number", &Description::serial_number), F("name", &Description::name),
      F("modality", &Description::modality), F("technology", &Description::technology),
      F("firmware_version", &Description::firmware_version),
      F("hardware_version", &Description::hardware_version),
      F("vendor_name", &Description::vendor_name), F("vendor_id", &Description::vendor_id),
      F("product_name", &Description::product_name), F("product_id", &Description::product_id)};
};

template <> struct Schema<Capabilities> {
  static constexpr auto kFields = std::tuple{
      F("can_capture", &Capabilities::can_capture), F("can_stream", &Capabilities::can_stream),
      F("can_extract_features", &Capabilities::can_extract_features),
      F("can_match", &Capabilities::can_match), F("can_identify", &Capabilities::can_identify),
      F("has_fingerprint_storage", &Capabilities::has_fingerprint_storage),
      F("has_power_management", &Capabilities::has_power_management),
      F("has_calibration", &Capabilities::has_calibration),
      F("piv_compliant", &Capabilities::piv_compliant),
      F("resolutions", &Capabilities::resolutions),
      F("indicator_type", &Capabilities::indicator_type)};
};

template <> struct Schema<Plugin> {
  static constexpr auto kFields = std::tuple{
      F("type", &Plugin::type), F("status", &Plugin::status), F("name", &Plugin::name),
      F("message", &Plugin::message), F("version", &Plugin::version)};
};

template <> struct Schema<Sort> {
  static constexpr auto kFields = std::tuple{
      F("property", &Sort::property), F("direction", &Sort::direction)};
};

template <> struct Schema<Filter> {
  static constexpr auto kFields = std::tuple{
      F("property", &Filter::property), F("value", &Filter::value), F("type", &Filter::type),
      F("operator", &Filter::operator_)};
};

template <> struct Schema<Query> {
  // sort and sorters, like filter and filters, are separate keys. Lookup compares whole names, so
  // "sort" in the JSON never fills sorters.
  static constexpr auto kFields = std::tuple{
      F("page", &Query::page), F("start", &Query::start), F("limit", &Query::limit),
      F("sort", &Query::sort), F("sorters", &Query::sorters), F("filter", &Query::filter),
      F("filters", &Query::filters)};
};

template <> struct Schema<DataDetail> {
  static constexpr auto kFields = std::tuple{
      F("image", &DataDetail::image), F("quality", &DataDetail::quality)};
};

template <> struct Schema<Data> {
  static constexpr auto kFields = std::tuple{
      F("fingerprints", &Data::fingerprints), F("tags", &Data::tags)};
};

template <> struct Schema<DataList> {
  // A single row still deduces to a one-element tuple, so std::apply walks it like the longer
  // tables.
  static constexpr auto kFields = std::tuple{F("data_detail", &DataList::data_detail)};
};

template <> struct Schema<ScanningResult> {
  static constexpr auto kFields = std::tuple{
      F("data", &ScanningResult::data), F("credentials", &ScanningResult::credentials)};
};

template <> struct Schema<Scanning> {
  static constexpr auto kFields = std::tuple{
      F("mode", &Scanning::mode), F("status", &Scanning::status),
      F("enroll_count", &Scanning::enroll_count), F("error", &Scanning::error),
      F("error_detail", &Scanning::error_detail), F("result", &Scanning::result)};
};

template <> struct Schema<Network> {
  // port and server_port are filled independently: JSON that gives only one leaves the other at
  // its default.
  static constexpr auto kFields = std::tuple{
      F("connection_mode", &Network::connection_mode), F("use_dhcp", &Network::use_dhcp),
      F("use_dns", &Network::use_dns), F("ip", &Network::ip), F("gateway", &Network::gateway),
      F("subnetmask", &Network::subnetmask), F("server", &Network::server),
      F("port", &Network::port), F("server_port", &Network::server_port),
      F("mac", &Network::mac)};
};

// Every record type, for explicit instantiation of the generic functions.
#define HELVOX_MODEL_RECORD_TYPES(X)                                          \
  X(Timestamp) X(Image) X(Tag) X(Fingerprint) X(Password) X(Credentials)      \
  X(Identification) X(User) X(Description) X(Capabilities) X(Plugin) X(Sort)  \
  X(Filter) X(Query) X(DataDetail) X(Data) X(DataList) X(ScanningResult)      \
  X(Scanning) X(Network)
// clang-format on

}  // namespace helvox::model::fields
