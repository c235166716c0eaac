/*
 * Drives BatchingWriter against an in-memory sink and compares what arrives with what was
 * accepted. Several threads write records that carry their thread and sequence number, and the
 * joined batches are parsed back, so a lost, doubled, split or reordered record shows up as a
 * mismatch. The sink's content is read only after a Flush or Close, when the accepted records are
 * known to have reached it.
 */
#include "pkg/logger/batching_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace talven::logger {
namespace {

// Keeps each call apart, so a test sees the batches as the sink got them.
class Batches : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    calls.emplace_back(data);
    return data.size();
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const std::string& c : calls) out += c;
    return out;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// "<thread> <seq> <padding>\n" records: every line whole, each thread's in
// order, none twice; returns the records per thread.
std::map<int, int> CheckRecords(const std::string& text) {
  std::map<int, int> next;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    int thread = -1, seq = -1;
    std::string pad;
    std::istringstream fields(line);
    fields >> thread >> seq >> pad;
    // The bar keeps this field from being blank: seq 53 gives "xxx|" and seq 50 gives just "|".
    EXPECT_EQ(pad, std::string(static_cast<size_t>(seq % 50), 'x') + "|") << line;
    // Each thread's count starts at 0, so a lost, repeated or swapped record differs from it here.
    EXPECT_EQ(seq, next[thread]) << "thread " << thread;
    next[thread] = seq + 1;
  }
  return next;
}

std::string Record(int thread, int seq) {
  return std::to_string(thread) + " " + std::to_string(seq) + " " +
         std::string(static_cast<size_t>(seq % 50), 'x') + "|\n";
}

TEST(BatchingWriterTest, RecordsStayWholeAndInOrderPerThreadThroughASmallQueue) {
  // The longest record, seq 1999 with 49 x's, is 58 bytes, so two of them never fit in 64 and
  // writers have to wait. All 12000 records together stay below the default size, so there nobody
  // waits.
  for (size_t queue : {size_t{64}, kDefaultMaxQueuedBytes}) {
    auto sink = std::make_shared<Batches>();
    BatchingWriter w(sink, queue);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) ASSERT_TRUE(w.Write(Record(t, i)));
      });
    }
    for (auto& th : threads) th.join();
    w.Close();
    // Close has joined the writer thread, so calls is read without its lock.
    for (const std::string& batch : sink->calls) EXPECT_EQ(batch.back(), '\n');
    auto counts = CheckRecords(sink->All());
    ASSERT_EQ(counts.size(), 6u);
    for (const auto& [t, n] : counts) EXPECT_EQ(n, 2000) << "queue " << queue;
  }
}

TEST(BatchingWriterTest, FlushCloseAndRecordsLargerThanTheQueue) {
  auto sink = std::make_shared<Batches>();
  BatchingWriter w(sink, 16);
  ASSERT_TRUE(w.Write("short\n"));
  const std::string big(100, 'b');
  // 100 bytes exceed the 16-byte queue, so this waits until the queue is empty and goes in alone.
  ASSERT_TRUE(w.Write(big));
  w.Flush();
  EXPECT_EQ(sink->All(), "short\n" + big);
  w.Flush();  // nothing queued: returns at once
  ASSERT_TRUE(w.Write("last\n"));
  w.Close();
  EXPECT_EQ(sink->All(), "short\n" + big + "last\n");
  auto after = w.Write("late\n");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "logger: write after close");
  w.Close();  // a second close does nothing
  EXPECT_EQ(sink->All(), "short\n" + big + "last\n");
}

TEST(BatchingWriterTest, CloseWhileThreadsWriteLosesNoAcceptedRecord) {
  auto sink = std::make_shared<Batches>();
  BatchingWriter w(sink, 128);
  std::atomic<int> accepted{0};
  // Each thread writes only its own slot; -1 makes the expected count 0 for a thread that got no
  // record in.
  std::vector<int> last(4, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        // The loop has no bound of its own: Close ends it by making Write fail. A Write already
        // waiting for room at that moment still succeeds and must be counted.
        if (!w.Write(Record(t, i))) return;
        last[static_cast<size_t>(t)] = i;
        accepted.fetch_add(1);
      }
    });
  }
  while (accepted.load() < 4000) std::this_thread::yield();
  w.Close();
  for (auto& th : threads) th.join();
  auto counts = CheckRecords(sink->All());
  for (int t = 0; t < 4; ++t) EXPECT_EQ(counts[t], last[static_cast<size_t>(t)] + 1);
}

}  // namespace
}  // namespace talven::logger
