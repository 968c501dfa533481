// A process busy a tenth of one processor: in every 100 ms it spins until
// it has used 10 ms of processor time, then sleeps out the rest. Runs until
// killed. For the tests of what tavrel-top shows beside it.
#include <time.h>

namespace {

double Seconds(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  constexpr double kPeriod = 0.1;
  double next = Seconds(CLOCK_MONOTONIC);
  for (;;) {
    const double busyUntil = Seconds(CLOCK_PROCESS_CPUTIME_ID) + kPeriod / 10;
    while (Seconds(CLOCK_PROCESS_CPUTIME_ID) < busyUntil) {
    }
    next += kPeriod;
    const double rest = next - Seconds(CLOCK_MONOTONIC);
    if (rest > 0) {
      const auto whole = static_cast<time_t>(rest);
      timespec pause = {whole, static_cast<long>((rest - static_cast<double>(whole)) * 1e9)};
      nanosleep(&pause, nullptr);
    } else {
      next = Seconds(CLOCK_MONOTONIC);  // behind: start again from now
    }
  }
}
