// SPDX-License-Identifier: MIT
// The process runner, on POSIX and under Windows: arguments arrive unchanged whatever they contain,
// extra variables reach the child, input and output flow, exit codes and ends are reported.
#include "childprocess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {
namespace {

// The Process is built directly in the caller's variable by guaranteed elision. Holding it in a
// local and returning that would not compile, since Process can be neither copied nor moved.
Process Child(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {}) {
  return Process({.program = PROCESS_CHILD, .arguments = std::move(arguments), .environment = std::move(environment)});
}

// Each row pairs an argument list with the exact line expected. A final backslash matters only
// inside quotes: left single before the closing quote, it would escape that quote and the argument
// would run on.
TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrUnescape) {
  struct Row {
    std::vector<std::string> arguments;
    std::string line;
  } rows[] = {
      {{"plain"}, "plain"},
      {{"a", "b"}, "a b"},
      {{""}, "\"\""},
      {{"two words"}, "\"two words\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},              // no quoting needed: backslashes stay literal
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},  // doubled before the closing quote
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},            // backslash then quote: 2n+1 backslashes
      {{"\\\\server\\share"}, "\\\\server\\share"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(WindowsCommandLine(row.arguments), row.line);
  }
}

TEST(Process, ArgumentsArriveUnchanged) {
  // Empty text, spaces, quotes and backslashes test the quoting; $HOME, * and %PATH% would change
  // if a shell expanded them.
  const std::vector<std::string> arguments = {
      "plain",
      "",
      "two words",
      "say \"hi\"",
      "trailing\\",
      "C:\\my dir\\",
      "a\\\"b",
      "'single'",
      "$HOME",
      "*",
      "%PATH%",
#ifndef _WIN32
      // A narrow main() on Windows sees its arguments in the ANSI code page, not in UTF-8.
      "\xC3\xA9t\xC3\xA9",
#endif
  };
  // The first element picks the child's mode; it prints what follows, one bracketed line each, so
  // the empty argument still shows as [].
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  Process child = Child(all);
  // Waiting before reading cannot stall on a full pipe, because the child's output goes to a file.
  ASSERT_EQ(child.Wait(), 0) << child.Errors();
  for (const std::string& argument : arguments) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(child.ReadLine(), "[" + argument + "]");
  }
  EXPECT_EQ(child.ReadLine(), std::nullopt);
}

TEST(Process, ExtraVariablesAreSetOnTopOfOurs) {
  Process child = Child({"env", "TESTSUPPORT_ONE", "TESTSUPPORT_EMPTY", "TESTSUPPORT_UNSET", "PATH"},
                        {{"TESTSUPPORT_ONE", "one two"}, {"TESTSUPPORT_EMPTY", ""}});
  ASSERT_EQ(child.Wait(), 0) << child.Errors();
  EXPECT_EQ(child.ReadLine(), "one two");
  // Windows keeps no empty variables: the runtime there reports it unset.
  const auto empty = child.ReadLine();
  EXPECT_TRUE(empty == "" || empty == "(unset)") << *empty;
  // This name is not among the extra variables, so the test relies on its own environment not
  // defining it.
  EXPECT_EQ(child.ReadLine(), "(unset)");
  EXPECT_NE(child.ReadLine(), "(unset)") << "the child keeps the variables of this process";
}

TEST(Process, InputIsReadAndEndOfInputEndsTheChild) {
  Process child = Child({"echo"});
  ASSERT_TRUE(child.WriteInput("first\n"));
  EXPECT_EQ(child.ReadLine(), "first");
  // Two lines in one write: the first ReadLine must leave "third" for the next call.
  ASSERT_TRUE(child.WriteInput("second\nthird\n"));
  EXPECT_EQ(child.ReadLine(), "second");
  EXPECT_EQ(child.ReadLine(), "third");
  // The child loops until its input ends, so without this the Wait below would run to its limit.
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.ReadLine(), std::nullopt);
}

TEST(Process, ExitCodeAndStandardErrorAreKeptApart) {
  Process child = Child({"exit", "7", "went wrong"});
  EXPECT_EQ(child.Wait(), 7);
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.Errors(), "went wrong");
  EXPECT_EQ(child.Output(), "");
  EXPECT_EQ(child.ReadLine(), std::nullopt) << "an ended child gives no line";
}

TEST(Process, BoundedWaitsReturnWhileTheChildRunsAndKillEndsIt) {
  Process child = Child({"hang"});
  ASSERT_EQ(child.ReadLine(), "ready");
  EXPECT_EQ(child.ReadLine(std::chrono::milliseconds(10)), std::nullopt);
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(10)), std::nullopt);
  EXPECT_TRUE(child.Running());
  child.Kill();
  EXPECT_FALSE(child.Running());
  // Kill has already reaped the child, so even a zero limit yields a code. Its value differs by
  // platform, hence only its presence is checked.
  EXPECT_TRUE(child.Wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(child.WriteInput("late\n")) << "nobody reads any more";
}

TEST(Process, TerminateAsksTheChildToEnd) {
  Process child = Child({"hang"});
  // Seeing "ready" proves the child reached its endless loop before it is asked to end.
  ASSERT_EQ(child.ReadLine(), "ready");
  child.Terminate();
  const auto code = child.Wait();
  ASSERT_TRUE(code.has_value());
  // On POSIX the code is minus the signal number, -15 for SIGTERM; checking for nonzero also
  // covers Windows.
  EXPECT_NE(*code, 0);
}

TEST(Process, AMissingProgramThrows) { EXPECT_THROW(Process({.program = "/no/such/program"}), std::runtime_error); }

}  // namespace
}  // namespace testsupport
