// Portable.
#include "tools/tavrel-top/module_period.h"

#include <algorithm>

namespace tavrel::top {

void ModulePeriod::NothingNew(Clock::time_point at) { nothingNewAt_ = at; }

void ModulePeriod::OneSample() {
  ++samples_;
  if (!nothingNewAt_) return;
  const Mark mark{*nothingNewAt_, samples_};
  nothingNewAt_.reset();
  if (!marks_.empty()) {
    // A period outside what the module can take between the last two marks:
    // a sample went uncounted (one that changed nothing), or the read that
    // found nothing new came far from the module's sample. Only the new
    // mark is sound.
    const Mark& last = marks_.back();
    const Clock::duration between = (mark.at - last.at) / (mark.sample - last.sample);
    if (between < kLeast - kLeast / 100 || between >= kMost) marks_.clear();
  }
  marks_.push_back(mark);
  while (marks_.size() > 2 && marks_.back().sample - marks_[1].sample >= kWindowSamples) {
    marks_.pop_front();
  }
}

void ModulePeriod::Lost() {
  marks_.clear();
  nothingNewAt_.reset();
  samples_ = 0;
}

ModulePeriod::Clock::duration ModulePeriod::Period() const {
  if (marks_.size() < 2) return kLeast;
  const Mark& first = marks_.front();
  const Mark& last = marks_.back();
  return std::max<Clock::duration>((last.at - first.at) / (last.sample - first.sample), kLeast);
}

}  // namespace tavrel::top
