// SPDX-License-Identifier: MIT
// The reference server's recording in one process: what a SessionLog keeps of written sessions
// (nothing), what open sessions hold (their text, within the log's bound), and what a failed write
// does (the log stops writing and says why).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chconfigi/predicate.h"
#include "chconfigi/range.h"
#include "chconfigi/symbollist.h"
#include "server.h"
#include "session.h"

namespace chconfigi_tool {
namespace {

namespace cc = zyk::iface::chconfigi;
using ::testing::HasSubstr;

// A log whose lines go to `lines`, and a builder recording into it.
struct Recording {
  explicit Recording(size_t bound = SessionLog::kDefaultHeldBytesBound)
      : log(std::make_shared<SessionLog>([this](const std::string& line) { lines.push_back(line); }, bound)) {}
  std::shared_ptr<RecordingBuilder> Builder() { return std::make_shared<RecordingBuilder>(log); }

  std::vector<std::string> lines;
  std::shared_ptr<SessionLog> log;
};

// The line serve writes for a session whose calls are `count` numeric domains named `name`.
std::string Domains(const std::string& name, int count) {
  Session session;
  for (int i = 0; i < count; ++i) {
    Operation op;
    op.op = OpKind::kAddNumericDomain;
    op.name = name;
    op.range = {i, -i};
    session.operations.push_back(op);
  }
  return FormatSession(Normalise(session));
}

void AddDomains(cc::IBuilder& builder, const std::string& name, int count) {
  for (int i = 0; i < count; ++i) builder.addNumericDomain(name, cc::Range(i, -i));
}

TEST(SessionLog, KeepsNothingOfAWrittenSessionAndHoldsAnOpenOneAsItsText) {
  Recording recording;
  auto builder = recording.Builder();
  for (int round = 0; round < 200; ++round) {
    AddDomains(*builder, "d", 5);
    // What an open session holds is the text it will be written as (and a string per call).
    const std::string line = Domains("d", 5);
    EXPECT_GE(recording.log->HeldBytes(), line.size() - std::string(R"({"operations":[]})").size() - 20);
    EXPECT_LE(recording.log->HeldBytes(), line.size() + 5 * 64);
    builder->close();
    EXPECT_EQ(recording.log->HeldBytes(), 0u) << "a written session is not kept";
    ASSERT_EQ(recording.lines.back(), line);
  }
  EXPECT_EQ(recording.lines.size(), 200u);
  EXPECT_EQ(recording.log->ClosedCount(), 200u);
  EXPECT_EQ(recording.log->UnwrittenCount(), 0u);

  // Every value of every call, as the wire brings it, comes out in the normal form.
  auto rich = recording.Builder();
  rich->addSymbolicDomain("colour", cc::SymbolList{"red", "\xff"});
  rich->addFlaggedSymbolicDomain("gear", cc::SymbolList{"P"}, true);
  rich->addContradiction({cc::NumericPredicate("speed", {cc::Range(1, 250)}),
                          cc::SymbolicPredicate("gear", cc::SymbolList{"P"}), cc::Predicate("p")},
                         cc::CONTRADICTIONTYPE_VIOLATION, "first", "second");
  rich->close();
  EXPECT_EQ(recording.lines.back(),
            FormatSession(ParseSession(
                R"({"operations": [{"op": "addSymbolicDomain", "name": "colour", "symbols": ["red", {"bytes": "ff"}]},
                  {"op": "addFlaggedSymbolicDomain", "name": "gear", "symbols": ["P"], "flag": true},
                  {"op": "addContradiction", "predicates": [{"kind": "numeric", "name": "speed", "ranges": [[1, 250]]},
                    {"kind": "symbolic", "name": "gear", "symbols": ["P"]}, {"kind": "plain", "name": "p"}],
                   "type": "CONTRADICTIONTYPE_VIOLATION", "firstText": "first", "secondText": "second"},
                  {"op": "close"}]})")));
}

TEST(SessionLog, ASessionPastTheBoundIsNotRecordedAndTheOthersAre) {
  const size_t bound = 400;
  Recording recording(bound);
  auto small = recording.Builder();
  auto large = recording.Builder();
  AddDomains(*small, "s", 2);
  const size_t heldBySmall = recording.log->HeldBytes();

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 40; ++i) {
    AddDomains(*large, "large", 1);
    EXPECT_LE(recording.log->HeldBytes(), bound);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(recording.log->HeldBytes(), heldBySmall) << "the large session gave back what it held";
  EXPECT_THAT(said, HasSubstr("a session is not recorded from its call "));
  EXPECT_THAT(said, HasSubstr("more than 400 bytes; its calls are still answered, it is not written"));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

  large->close();
  small->close();
  EXPECT_EQ(recording.lines, std::vector<std::string>{Domains("s", 2)});
  EXPECT_EQ(recording.log->ClosedCount(), 2u);
  EXPECT_EQ(recording.log->UnwrittenCount(), 1u);

  // The builder goes on: its next session is recorded again.
  AddDomains(*large, "again", 3);
  large->close();
  EXPECT_EQ(recording.lines.back(), Domains("again", 3));
  EXPECT_EQ(recording.log->HeldBytes(), 0u);
}

TEST(SessionLog, ABuilderReleasedWithoutCloseGivesBackWhatItHeld) {
  Recording recording;
  auto abandoned = recording.Builder();
  AddDomains(*abandoned, "a", 3);
  EXPECT_GT(recording.log->HeldBytes(), 0u);
  ::testing::internal::CaptureStderr();
  abandoned.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "chconfigi: a builder was released after 3 calls without close; its session is not written\n");
  EXPECT_EQ(recording.log->HeldBytes(), 0u);

  // Forget drops the open session without a word (the proxy says why in a line of its own).
  auto forgotten = recording.Builder();
  AddDomains(*forgotten, "f", 3);
  ::testing::internal::CaptureStderr();
  forgotten->Forget();
  forgotten.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(recording.log->HeldBytes(), 0u);
  EXPECT_TRUE(recording.lines.empty());
}

TEST(SessionLog, AFailedWriteStopsTheWritingAndEndsTheWait) {
  int writes = 0;
  auto log = std::make_shared<SessionLog>([&](const std::string&) {
    if (++writes == 2) throw std::runtime_error("cannot write to standard output: Broken pipe");
  });
  auto builder = std::make_shared<RecordingBuilder>(log);
  for (int i = 0; i < 3; ++i) {
    AddDomains(*builder, "d", 1);
    builder->close();
  }
  EXPECT_EQ(writes, 2) << "nothing is written after a failed write";
  EXPECT_EQ(log->WriteError(), "cannot write to standard output: Broken pipe");
  EXPECT_EQ(log->ClosedCount(), 3u);
  EXPECT_EQ(log->UnwrittenCount(), 2u);
  EXPECT_EQ(log->HeldBytes(), 0u);
  // A server waiting for more sessions than it will ever write stops waiting.
  EXPECT_FALSE(log->WaitForSessions(100, std::chrono::steady_clock::time_point::max()));
}

}  // namespace
}  // namespace chconfigi_tool
