// A text as a JSON string literal, quotes included: the escapes every JSON
// reader accepts, control characters as \u00XX, other bytes as they are.
#pragma once

#include <string>
#include <string_view>

namespace lumatrace {

void AppendJSONString(std::string& out, std::string_view text);

inline std::string JSONString(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

}  // namespace lumatrace
