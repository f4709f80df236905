// The program's own records of the events-service exchange.
//
// Field names are upper camel case; their JSON keys are lowerCamelCase and
// every member is always written, in declaration order (see json.hpp). The
// library records nested in them (Identification, User) keep the library's
// JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "helvox/model/records.hpp"

namespace tarsel::model {

using helvox::model::Ref;
using helvox::model::RefList;

// A point in wall-clock time; written as RFC 3339 local time.
using Time = std::chrono::system_clock::time_point;
// A duration; written as an integer count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// One access question: may the holder of this identification pass?
struct AccessRequest {
  std::string SerialNumber{};                                   // "serialNumber"
  helvox::model::Identification Identification{};               // "identification", held by value
  int32_t Workcode = 0;                                         // "workcode"
  helvox::model::InOut InOut = helvox::model::INOUT_UNDEFINED;  // "inOut"
  Time Timestamp{};                                             // "ts"
  friend bool operator==(const AccessRequest&, const AccessRequest&) = default;
};

// What the terminal is to do.
struct Action {
  std::string Output{};  // "output": the release to perform ("1" entry, "2" exit)
  std::string Input{};   // "input"
  Duration Timeout{0};   // "timeout"
  friend bool operator==(const Action&, const Action&) = default;
};

struct Confirmation {
  std::string Code{};      // "code"
  bool Confirmed = false;  // "confirmed"
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

// The events service's answer to an access request.
struct AccessResponse {
  Ref<helvox::model::User> User{};          // "user"
  std::string Message{};                    // "message"
  Ref<model::Action> Action{};              // "action": null means nothing to do
  Ref<model::Confirmation> Confirmation{};  // "confirmation"
  friend bool operator==(const AccessResponse&, const AccessResponse&) = default;
};

// A named input or output of the terminal.
struct IOAssociation {
  std::string Name{};  // "name"
  std::string IO{};    // "io"
  friend bool operator==(const IOAssociation&, const IOAssociation&) = default;
};

struct IOActions {
  RefList<IOAssociation> Inputs{};   // "inputs": an empty list is written as null
  RefList<IOAssociation> Outputs{};  // "outputs"
  friend bool operator==(const IOActions&, const IOActions&) = default;
};

// The heartbeat's record.
struct StatusRequest {
  std::string SerialNumber{};         // "serialNumber"
  std::string Model{};                // "model"
  std::string Version{};              // "version"
  Duration Uptime{0};                 // "uptime"
  float Temperature = 0;              // "temperature"
  std::string Ip{};                   // "ip"
  Time Timestamp{};                   // "ts"
  Ref<model::IOActions> IOActions{};  // "ioActions"
  friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};

}  // namespace tarsel::model
