#include "base/task/sequence_manager/ticks_source.h"

namespace base::sequence_manager {
namespace {

class MonotonicTicksSource final : public TicksSource {
 public:
  MonotonicTime ReadTicks() const override { return MonotonicTime::Now(); }
};

}  // namespace

TicksSource* DefaultTicksSource() {
  // Never destroyed: threads may still read it while the process exits.
  static MonotonicTicksSource* const source = new MonotonicTicksSource;
  return source;
}

}  // namespace base::sequence_manager
