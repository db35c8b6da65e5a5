// A bound on the label sets one metric passes on, for back-ends that keep no
// series themselves. StatsD is one: each tag set it sends becomes a series in
// the aggregator, which grows just as an in-process registry would when a
// device makes up record types.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/adapter/adapter.h"

namespace lumatrace::metrics::adapter {

class SeriesCap {
 public:
  // `device_labels` as in CollectorOptions: the labels folded into "other"
  // past the cap, all of them when empty. `reached` is called once, outside
  // any lock, by the update that first meets the cap.
  SeriesCap(size_t max_series, std::vector<std::string> device_labels,
            std::function<void()> reached);
  ~SeriesCap();
  SeriesCap(const SeriesCap&) = delete;
  SeriesCap& operator=(const SeriesCap&) = delete;

  // The labels to send: `labels` itself when its label set was seen before
  // or there is still room for it; else a copy in `scratch` with the
  // device-chosen values as "other". A label set already seen costs a hash
  // and a lock-free probe; nothing is allocated then.
  LabelsView Admit(LabelsView labels LUMATRACE_LIFETIMEBOUND,
                   std::vector<Label>& scratch LUMATRACE_LIFETIMEBOUND);

  size_t max_series() const { return max_; }

 private:
  bool contains(const std::atomic<uint64_t>* table, uint64_t hash) const;
  LabelsView fold(LabelsView labels, std::vector<Label>& scratch) const;

  const size_t max_;
  const std::vector<std::string> device_labels_;
  const std::function<void()> reached_;
  // Slots hold label-set hashes (0 is empty). The table is sized once for
  // max_ entries at most half full and never grows, so readers may probe it
  // without a lock; it is allocated by the first labelled update.
  const size_t mask_;
  std::atomic<std::atomic<uint64_t>*> table_{nullptr};
  std::atomic<bool> full_{false};
  std::mutex mu_;  // guards inserts and count_
  size_t count_ = 0;
};

}  // namespace lumatrace::metrics::adapter
