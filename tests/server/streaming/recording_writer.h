// A response writer that keeps what a handler answered, for handler tests.
#pragma once

#include <string>
#include <string_view>

#include "server/http/http.h"

namespace lumatrace::server::streaming_test {

class RecordingWriter : public http::ResponseWriter {
 public:
  boost::beast::http::fields& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<size_t> Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return {d.size(), {}};
  }
  boost::beast::http::fields header;
  int status = 0;  // 0: nothing answered yet
  std::string body;
};

}  // namespace lumatrace::server::streaming_test
