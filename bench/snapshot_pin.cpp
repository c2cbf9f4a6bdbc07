// What a reader pays to use the current catalogue or location copy for one call: a
// SnapshotHolder pin, next to the two obvious other ways (a std::atomic<std::shared_ptr> load,
// a shared_ptr copied under a mutex), on 1 to THREADS threads reading at once while another
// thread publishes a new object every PUBLISH_MS. Prints the reads per second per thread and
// each way's ratio to the pin. No figure is judged.
//
// Usage: build/bench_snapshot_pin [THREADS=8] [SECONDS_PER_RUN=1] [PUBLISH_MS=100]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/snapshot.h"

namespace {

struct Object {
  explicit Object(long v) : value(v) {}
  long value;
};

using Clock = std::chrono::steady_clock;

// Reads per second per thread of read() on n threads for the given time, while publish()
// runs every publishMs.
double readsPerThreadSecond(int n, double seconds, int publishMs, const std::function<long()>& read,
                            const std::function<void(long)>& publish) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < n; ++i) {
    readers.emplace_back([&] {
      long count = 0;
      long sum = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 1000; ++k) sum += read();
        count += 1000;
      }
      total += count + (sum == -1 ? 1 : 0);  // keeps the reads from being optimised away
    });
  }
  std::thread publisher([&] {
    long v = 1;
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(publishMs));
      publish(++v);
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : readers) t.join();
  publisher.join();
  return static_cast<double>(total.load()) / seconds / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  const int publishMs = argc > 3 ? std::atoi(argv[3]) : 100;
  if (threads < 1 || threads > 256 || seconds <= 0 || seconds > 30 || publishMs < 1) {
    std::fprintf(stderr, "usage: %s [THREADS=8 (1..256)] [SECONDS_PER_RUN=1 (up to 30)] [PUBLISH_MS=100]\n", argv[0]);
    return 2;
  }

  tracker::SnapshotHolder<Object> holder;
  holder.publish(std::make_shared<const Object>(1));
  std::atomic<std::shared_ptr<const Object>> atomicPtr{std::make_shared<const Object>(1)};
  std::mutex mutex;
  std::shared_ptr<const Object> guarded = std::make_shared<const Object>(1);

  std::printf("%8s %16s %16s %8s %16s %8s\n", "threads", "pin/s/thread", "atomic_sp/s/thr", "ratio", "mutex_sp/s/thr",
              "ratio");
  for (int n = 1; n <= threads; n *= 2) {
    const double pin = readsPerThreadSecond(
        n, seconds, publishMs, [&] { return holder.pin()->value; },
        [&](long v) { holder.publish(std::make_shared<const Object>(v)); });
    const double atomic = readsPerThreadSecond(
        n, seconds, publishMs, [&] { return atomicPtr.load()->value; },
        [&](long v) { atomicPtr.store(std::make_shared<const Object>(v)); });
    const double locked = readsPerThreadSecond(
        n, seconds, publishMs,
        [&] {
          std::shared_ptr<const Object> copy;
          {
            std::lock_guard<std::mutex> g(mutex);
            copy = guarded;
          }
          return copy->value;
        },
        [&](long v) {
          auto next = std::make_shared<const Object>(v);
          std::lock_guard<std::mutex> g(mutex);
          guarded = std::move(next);
        });
    std::printf("%8d %16.0f %16.0f %8.2f %16.0f %8.2f\n", n, pin, atomic, atomic / pin, locked, locked / pin);
    if (n < threads && n * 2 > threads) n = threads / 2;  // the last run uses THREADS
  }
  return 0;
}
