// One fully populated record of every kind, with its expected JSON form.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "helvox/model/records.hpp"

namespace helvox::model::testing {

template <typename T>
struct Sample {
  T value;
  std::string json;
};

// Every field set to a non-empty value; specialised for each record type.
template <typename T>
Sample<T> SampleOf();

using AllRecordTypes =
    ::testing::Types<Timestamp, Image, Tag, Fingerprint, Password, Credentials, Identification,
                     User, Description, Capabilities, Plugin, Sort, Filter, Query, DataDetail, Data,
                     DataList, ScanningResult, Scanning, Network>;

}  // namespace helvox::model::testing
