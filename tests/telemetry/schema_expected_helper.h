/*
 * Declares plain structs for expected enum values and oneof cases, and three functions that return
 * lists of them by const reference, for comparison with a schema's names and numbers.
 */
#pragma once

#include <string>
#include <vector>

namespace lumatrace::telemetry::testing {

struct EnumValue {
  std::string name;
  int number;
};

struct ExpectedEnum {
  std::string name;
  std::vector<EnumValue> values;
};

struct OneofCase {
  int number;
  std::string name;
  std::string type;  // scalar type keyword, or the message / enum name
  std::string jsonName;
};

const std::vector<EnumValue>& ExpectedFieldEnum();
const std::vector<ExpectedEnum>& ExpectedVehicleDataEnums();
const std::vector<OneofCase>& ExpectedValueCases();

}  // namespace lumatrace::telemetry::testing
