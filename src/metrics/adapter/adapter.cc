/*
 * Keeps label pairs as owned strings next to a parallel array of views into them. The
 * constructors, copy assignment and Set here change the strings first and rebuild the views last,
 * so a LabelsView taken from a set must not be used after that set is changed.
 */
#include "metrics/adapter/adapter.h"

namespace lumatrace::metrics::adapter {

LabelSet::LabelSet(std::initializer_list<Label> labels) : LabelSet(LabelsView(labels)) {}

LabelSet::LabelSet(LabelsView labels) {
  owned_.reserve(labels.size());
  for (const Label& label : labels) owned_.emplace_back(label.name, label.value);
  rebuildViews();
}

LabelSet::LabelSet(const LabelSet& other) : owned_(other.owned_) { rebuildViews(); }

LabelSet& LabelSet::operator=(const LabelSet& other) {
  if (this != &other) {
    owned_ = other.owned_;
    rebuildViews();
  }
  return *this;
}

// Replaces the first match, so Set adds no second entry for a name, although the constructors copy
// duplicates as given.
void LabelSet::Set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : owned_) {
    if (n == name) {
      v.assign(value);
      rebuildViews();
      return;
    }
  }
  owned_.emplace_back(name, value);
  rebuildViews();
}

const std::string* LabelSet::Find(std::string_view name) const {
  for (const auto& [n, v] : owned_) {
    if (n == name) return &v;
  }
  return nullptr;
}

// A short string lives inside its std::string object, so any change that may
// move or reallocate the strings re-points every view.
void LabelSet::rebuildViews() {
  views_.clear();
  views_.reserve(owned_.size());
  for (const auto& [n, v] : owned_) views_.push_back(Label{n, v});
}

}  // namespace lumatrace::metrics::adapter
