// A back-end for tests, added the way every back-end is: a package (this
// header: its section, options, producer and row) and one row appended to
// the back-end table. It keeps what it is given and confirms it at once; a
// record whose transaction id is in "fail_txids" fails like an undelivered
// one.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/decoding.h"
#include "datastore/base/backend.h"
#include "datastore/base/producer_base.h"
#include "telemetry/record.h"

namespace lumatrace::testing::recording {

// The "recording" section.
struct Section {
  std::string Label;                   // "label"
  std::vector<std::string> FailTxids;  // "fail_txids"
};

inline Error DecodeSection(const config::Value& v, Section& s, const std::string& path) {
  return config::decodeFields(v, path,
                              {
                                  {"label", config::str(s.Label)},
                                  {"fail_txids", config::stringList(s.FailTxids)},
                              });
}

struct Options {
  std::string label;
  std::set<std::string> failTxids;
};

class Producer final : public datastore::ProducerBase {
 public:
  Producer(Options options, datastore::ProducerDeps deps)
      : ProducerBase(std::move(deps), nullptr), options_(std::move(options)) {}

  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point) override {
    co_return Error();
  }

  const Options& options() const { return options_; }
  std::vector<std::shared_ptr<const telemetry::Record>> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  boost::asio::awaitable<datastore::Delivery> Deliver(
      const std::shared_ptr<const telemetry::Record>& record) override {
    if (options_.failTxids.contains(record->Txid)) {
      co_return datastore::Delivery::Failed("recording_err", Error("refused by the test"),
                                            {{"txid", record->Txid}});
    }
    std::lock_guard lock(mu_);
    records_.push_back(record);
    co_return datastore::Delivery{};
  }

  Options options_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const telemetry::Record>> records_;
};

inline datastore::Backend Row() {
  return {
      .name = "recording",
      .section = config::ObjectSection<Section>("recording", DecodeSection),
      .notConfigured = "expected Recording to be configured",
      .factory =
          [](const datastore::BackendContext& ctx) -> Result<std::shared_ptr<telemetry::Producer>> {
        const Section& section = *ctx.Section<Section>("recording");
        Options options{section.Label, {section.FailTxids.begin(), section.FailTxids.end()}};
        return {std::make_shared<Producer>(std::move(options), ctx.deps), {}};
      },
      .setup = nullptr,
      .confirms = true,
      .alwaysBuilt = false};
}

}  // namespace lumatrace::testing::recording
