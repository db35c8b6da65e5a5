// A notifier that sends its notices to a NoticeServer of the test.
#pragma once

#include <memory>
#include <stdexcept>

#include "reporting/notifier.h"
#include "support/notice_server.h"

namespace lumatrace::testing {

inline std::shared_ptr<reporting::Notifier> NotifierFor(const NoticeServer& service) {
  reporting::NotifierOptions o;
  o.Host = service.URL();
  o.ProjectID = 7;
  o.ProjectKey = "k";
  o.Environment = "test";
  auto n = reporting::Notifier::New(o);
  if (n.err) throw std::runtime_error(n.err.message());
  return n.value;
}

}  // namespace lumatrace::testing
