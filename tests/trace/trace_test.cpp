// SPDX-License-Identifier: MIT
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sends records through the logging calls into a sink installed by the fixture and compares what
// arrives. A sink is a function plus a context pointer; here the context is a Collector, which
// copies each trace_record into a Captured so that a test can look at it after the call has
// returned. Sink and level outlast a single test, so TearDown resets both. The tests go from field
// contents, null arguments and level limits to sinks that throw, trace again or are replaced while
// threads write.
struct Captured {
  int fatal;
  int code1;
  int code2;
  // The texts are owned copies, so they do not depend on the record's pointers staying valid after
  // the sink returns.
  std::string file;
  int line;
  std::string function;
  std::string component;
  std::string message;
};

// Collects records; counts sink calls that overlap, which must never happen.
struct Collector {
  std::vector<Captured> records;
  // Number of sink calls running right now; it is back at 0 whenever none is active.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};

  static void sink(const trace_record* r, void* context) {
    auto* self = static_cast<Collector*>(context);
    // fetch_add returns the value before the addition, so a call that enters while another is
    // still inside sees 1 and counts an overlap. The push_back below has no lock of its own and
    // relies on calls coming one at a time.
    if (self->inside.fetch_add(1) != 0) self->overlaps.fetch_add(1);
    self->records.push_back({r->fatal, r->code1, r->code2, r->file, r->line, r->function, r->component, r->message});
    self->inside.fetch_sub(1);
  }
};

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { trace_set_sink(&Collector::sink, &collector); }
  void TearDown() override {
    // The sink is detached here while the collector still exists, because fixture members are
    // destroyed after TearDown.
    trace_set_sink(nullptr, nullptr);
    trace_set_level(0);
  }
  Collector collector;
};

TEST_F(TraceTest, EntryTraceReachesTheSinkWithAllFields) {
  EXPECT_EQ(dus_trc_log("chconfigiconnector", 44, "zyk::iface::chconfigi::Connect", "CHCONFIGI", dus_trc_msg("")), 0);
  ASSERT_EQ(collector.records.size(), 1u);
  const Captured& r = collector.records[0];
  EXPECT_EQ(r.fatal, 0);
  EXPECT_EQ(r.code1, 0);
  EXPECT_EQ(r.code2, 0);
  EXPECT_EQ(r.file, "chconfigiconnector");
  EXPECT_EQ(r.line, 44);
  EXPECT_EQ(r.function, "zyk::iface::chconfigi::Connect");
  EXPECT_EQ(r.component, "CHCONFIGI");
  EXPECT_EQ(r.message, "");
}

TEST_F(TraceTest, FatalReportCarriesItsCodesAndFormattedMessage) {
  // The codes and the printf-style message travel in the handle from dus_sds_fatal, while the
  // place and component go straight to dus_sds_log.
  EXPECT_EQ(dus_sds_log("stub", 152, "ns::Receive", "COMP", dus_sds_fatal(1, 11504, "method %d of %s", 9, "Builder")),
            0);
  ASSERT_EQ(collector.records.size(), 1u);
  const Captured& r = collector.records[0];
  EXPECT_EQ(r.fatal, 1);
  EXPECT_EQ(r.code1, 1);
  EXPECT_EQ(r.code2, 11504);
  EXPECT_EQ(r.file, "stub");
  EXPECT_EQ(r.line, 152);
  EXPECT_EQ(r.function, "ns::Receive");
  EXPECT_EQ(r.component, "COMP");
  EXPECT_EQ(r.message, "method 9 of Builder");
}

// Run-time text goes in as the value of "%s": its own % signs must come out unchanged, and no
// length may be cut off by a fixed buffer.
TEST_F(TraceTest, StringPlaceholderCarriesRunTimeTextUnchanged) {
  // The long entry is 70003 bytes, and the last one is not valid UTF-8, so the text has to pass
  // byte for byte. The line break also reaches the sink unescaped.
  const std::vector<std::string> texts = {
      "", "plain", "100% sure %d %s %n", std::string(70000, 'x') + "end", "line\nbreak", "\xc8\xff bytes"};
  for (const std::string& text : texts) {
    // Cut to 40 characters so that a failure does not print the whole long text.
    SCOPED_TRACE(text.substr(0, 40));
    collector.records.clear();
    dus_sds_log("f", 1, "fn", "C", dus_sds_fatal(1, 2, "%s", text.c_str()));
    ASSERT_EQ(collector.records.size(), 1u);
    EXPECT_EQ(collector.records[0].message, text);
  }
}

TEST_F(TraceTest, TraceMessageIsCopiedWhenTheHandleIsMade) {
  std::string text = "before";
  void* handle = dus_trc_msg(text.c_str());
  // Both words have six characters, so the assignment can reuse the same storage; a handle that
  // kept just the pointer would then deliver "after!".
  text = "after!";
  dus_trc_log("f", 1, "fn", "C", handle);
  ASSERT_EQ(collector.records.size(), 1u);
  EXPECT_EQ(collector.records[0].message, "before");
}

TEST_F(TraceTest, NullHandlesAndNullTextsAreTolerated) {
  dus_trc_log(nullptr, 3, nullptr, nullptr, nullptr);
  dus_sds_log("file", 4, "fn", "C", nullptr);
  dus_trc_log("file", 5, "fn", "C", dus_trc_msg(nullptr));
  dus_sds_log("file", 6, "fn", "C", dus_sds_fatal(7, 8, nullptr));
  // Null arguments do not suppress a record: all four calls arrive, with empty texts in place of
  // the nulls.
  ASSERT_EQ(collector.records.size(), 4u);
  EXPECT_EQ(collector.records[0].file, "");
  EXPECT_EQ(collector.records[0].function, "");
  EXPECT_EQ(collector.records[0].component, "");
  // A fatal report stays a fatal report even when its handle is missing.
  EXPECT_EQ(collector.records[1].fatal, 1);
  EXPECT_EQ(collector.records[1].line, 4);
  EXPECT_EQ(collector.records[2].message, "");
  EXPECT_EQ(collector.records[3].code1, 7);
  EXPECT_EQ(collector.records[3].code2, 8);
  EXPECT_EQ(collector.records[3].message, "");
}

TEST_F(TraceTest, EnabledExactlyUpToTheLevel) {
  struct Case {
    int level;
    int asked;
    bool enabled;
  };
  // The rule is asked <= level, so level 2 enables 2 but not 3, and level -1 turns off even 0. The
  // last row would catch a test written as asked < level + 1, which overflows at the largest int.
  const Case cases[] = {{0, 0, true},
                        {0, 1, false},
                        {0, 2, false},
                        {0, -1, true},
                        {2, 2, true},
                        {2, 3, false},
                        {2, 1, true},
                        {5, 2, true},
                        {-1, 0, false},
                        {-1, -1, true},
                        {2147483647, 2147483647, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", asked " << c.asked);
    trace_set_level(c.level);
    EXPECT_EQ(trace_enabled(c.asked) != 0, c.enabled);
  }
}

TEST_F(TraceTest, NullSinkRestoresTheDefaultAndDropsTheTestSink) {
  // A null function selects the default sink even though a context is given, so the collector must
  // stay empty.
  trace_set_sink(nullptr, &collector);
  dus_trc_log("f", 1, "fn", "C", dus_trc_msg("to standard error"));
  EXPECT_TRUE(collector.records.empty());
  trace_set_sink(&Collector::sink, &collector);
  dus_trc_log("f", 2, "fn", "C", dus_trc_msg("back"));
  ASSERT_EQ(collector.records.size(), 1u);
  EXPECT_EQ(collector.records[0].message, "back");
}

TEST_F(TraceTest, SinkReceivesItsOwnContext) {
  Collector other;
  trace_set_sink(&Collector::sink, &other);
  dus_trc_log("f", 1, "fn", "C", dus_trc_msg("second"));
  // Both registrations use the same function, so the context pointer alone decides where the
  // record lands.
  EXPECT_TRUE(collector.records.empty());
  ASSERT_EQ(other.records.size(), 1u);
}

TEST_F(TraceTest, ThrowingSinkDoesNotReachTheCaller) {
  trace_set_sink([](const trace_record*, void*) { throw std::runtime_error("sink failed"); }, nullptr);
  EXPECT_NO_THROW(dus_sds_log("f", 1, "fn", "C", dus_sds_fatal(1, 2, "%s", "lost")));
  // The next record arriving shows that the exception left no lock held; otherwise the following
  // calls would hang.
  trace_set_sink(&Collector::sink, &collector);
  dus_trc_log("f", 2, "fn", "C", dus_trc_msg("next"));
  EXPECT_EQ(collector.records.size(), 1u);
}

// A sink that traces from inside the sink call must not deadlock on the sink lock.
TEST_F(TraceTest, SinkMayTraceItself) {
  // Static, because a lambda that converts to a plain function pointer cannot capture the
  // fixture's collector.
  static Collector* target = nullptr;
  target = &collector;
  trace_set_sink(
      [](const trace_record* r, void*) {
        Collector::sink(r, target);
        // Tracing again just for "outer" ends the recursion after one step. The outer record is
        // stored first, which fixes the order checked below.
        if (std::string(r->message) == "outer") dus_trc_log("f", 2, "fn", "C", dus_trc_msg("inner"));
      },
      nullptr);
  dus_trc_log("f", 1, "fn", "C", dus_trc_msg("outer"));
  ASSERT_EQ(collector.records.size(), 2u);
  EXPECT_EQ(collector.records[1].message, "inner");
}

constexpr int kThreads = 8;
constexpr int kRecordsPerThread = 400;

std::string messageOf(int thread, int record) {
  // Each thread fills with its own letter, 'a' for 0 up to 'h' for 7, so text mixed from two
  // threads would not match.
  return "thread " + std::to_string(thread) + " record " + std::to_string(record) + " " +
         std::string(200, 'a' + thread);
}

TEST_F(TraceTest, ConcurrentRecordsArriveWholeAndOneAtATime) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRecordsPerThread; ++r) {
        const std::string text = messageOf(t, r);
        if (r % 2 == 0) {
          dus_trc_log("f", r, "fn", "C", dus_trc_msg(text.c_str()));
        } else {
          dus_sds_log("f", r, "fn", "C", dus_sds_fatal(t, r, "%s", text.c_str()));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(collector.overlaps.load(), 0);
  ASSERT_EQ(collector.records.size(), static_cast<std::size_t>(kThreads * kRecordsPerThread));
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kRecordsPerThread, 0));
  for (const Captured& c : collector.records) {
    // "thread " is 7 characters long and stoi stops at the next space, so "thread 3 record 17 ..."
    // gives 3. The range is asserted before the number is used as an index.
    const int thread = std::stoi(c.message.substr(7));
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(c.message, messageOf(thread, c.line));
    if (c.fatal) {
      EXPECT_EQ(c.code2, c.line);
    }
    ++seen[thread][c.line];
  }
  for (int t = 0; t < kThreads; ++t) {
    // Exactly 1 rules out both lost and doubled records.
    for (int r = 0; r < kRecordsPerThread; ++r) EXPECT_EQ(seen[t][r], 1) << t << "/" << r;
  }
}

// Replacing the sink while other threads trace: every record reaches exactly one of the sinks.
TEST_F(TraceTest, SinkReplacementDuringTracingLosesNothing) {
  Collector other;
  std::atomic<bool> writersDone{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int r = 0; r < kRecordsPerThread; ++r) dus_trc_log("f", r, "fn", "C", dus_trc_msg("x"));
    });
  }
  std::thread switcher([&] {
    bool toOther = true;
    while (!writersDone.load()) {
      // The function stays the same and the context alone flips between the two collectors.
      trace_set_sink(&Collector::sink, toOther ? static_cast<void*>(&other) : static_cast<void*>(&collector));
      toOther = !toOther;
    }
  });
  // The writers finish first, then the flag ends the switcher's loop; joining the switcher before
  // setting the flag would wait forever.
  for (std::thread& writer : writers) writer.join();
  writersDone.store(true);
  switcher.join();
  // How the 4 * 400 = 1600 records split depends on timing, so just the sum is checked.
  EXPECT_EQ(collector.records.size() + other.records.size(), static_cast<std::size_t>(4 * kRecordsPerThread));
  EXPECT_EQ(collector.overlaps.load() + other.overlaps.load(), 0);
}

}  // namespace
