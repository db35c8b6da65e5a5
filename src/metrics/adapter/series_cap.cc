/*
 * Limits how many distinct label sets pass through unchanged by keeping a 64-bit hash of each in a
 * fixed table. Admit hashes the labels, probes the table without a lock, and takes mu_ only on a
 * miss while full_ is still unset. A new label set then claims a slot if there is room; otherwise
 * full_ is set for good and fold rewrites the labels into the caller's scratch.
 */
#include "metrics/adapter/series_cap.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>

namespace lumatrace::metrics::adapter {

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The same for the same labels in any order: StatsD tags in another order
// are still the same series to the aggregator. A collision only lets one
// label set through as if it had been seen, which cannot grow the set.
uint64_t hashOf(LabelsView labels) {
  uint64_t sum = 0;
  for (const Label& label : labels) {
    uint64_t name = std::hash<std::string_view>{}(label.name);
    uint64_t value = std::hash<std::string_view>{}(label.value);
    sum += mix(name * 0x9e3779b97f4a7c15ULL ^ value);
  }
  // Zero marks an empty slot, so a sum of 0 would match the first free slot in contains and pass
  // as already seen.
  return sum == 0 ? 1 : sum;
}

}  // namespace

// A max_series of 1000 gives bit_ceil(2000) = 2048 slots and mask_ 2047. At least half the slots
// stay zero, which is what ends the probe loops.
SeriesCap::SeriesCap(size_t max_series, std::vector<std::string> device_labels,
                     std::function<void()> reached)
    : max_(max_series),
      device_labels_(std::move(device_labels)),
      reached_(std::move(reached)),
      mask_(std::bit_ceil(std::max<size_t>(2 * max_series, 8)) - 1) {}

SeriesCap::~SeriesCap() { delete[] table_.load(std::memory_order_relaxed); }

bool SeriesCap::contains(const std::atomic<uint64_t>* table, uint64_t hash) const {
  for (size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
    uint64_t seen = table[slot].load(std::memory_order_acquire);
    if (seen == hash) return true;
    if (seen == 0) return false;
  }
}

LabelsView SeriesCap::fold(LabelsView labels, std::vector<Label>& scratch) const {
  scratch.assign(labels.begin(), labels.end());
  for (Label& label : scratch) {
    if (device_labels_.empty() || std::find(device_labels_.begin(), device_labels_.end(),
                                            label.name) != device_labels_.end()) {
      label.value = kOverflowLabelValue;
    }
  }
  return LabelsView(scratch.data(), scratch.size());
}

LabelsView SeriesCap::Admit(LabelsView labels, std::vector<Label>& scratch) {
  if (labels.empty()) return labels;
  uint64_t hash = hashOf(labels);
  std::atomic<uint64_t>* table = table_.load(std::memory_order_acquire);
  if (table != nullptr && contains(table, hash)) return labels;
  // Once full the table never changes, so a miss needs no lock.
  if (full_.load(std::memory_order_acquire)) return fold(labels, scratch);

  bool first_fold = false;
  {
    std::lock_guard lock(mu_);
    table = table_.load(std::memory_order_relaxed);
    if (table == nullptr && max_ > 0) {
      table = new std::atomic<uint64_t>[mask_ + 1];
      for (size_t i = 0; i <= mask_; ++i) table[i].store(0, std::memory_order_relaxed);
      // Stored with release after the zeroing, so a reader that acquires the pointer also sees the
      // zeros.
      table_.store(table, std::memory_order_release);
    }
    // Another thread may have added this hash since the unlocked probe; inserting it again would
    // use up a second place under the cap.
    if (table != nullptr && contains(table, hash)) return labels;
    if (count_ < max_) {
      size_t slot = hash & mask_;
      while (table[slot].load(std::memory_order_relaxed) != 0) slot = (slot + 1) & mask_;
      table[slot].store(hash, std::memory_order_release);
      ++count_;
      return labels;
    }
    // Filling the last place does not set full_; the next new label set does. With max_ 2, the
    // third distinct set gets first_fold.
    first_fold = !full_.exchange(true, std::memory_order_release);
  }
  if (first_fold && reached_) reached_();
  return fold(labels, scratch);
}

}  // namespace lumatrace::metrics::adapter
