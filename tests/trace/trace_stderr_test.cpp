// SPDX-License-Identifier: MIT
// The default sink and the level from the environment, in a process of their own: standard error
// is sent to a file here and not given back, and the level is read once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "trace/trace.h"

namespace {

// The test runs with DUS_TRACE_LEVEL=3 in its environment.
TEST(TraceLevelFromEnvironment, IsReadBeforeTheFirstQuery) {
  EXPECT_NE(trace_enabled(3), 0);
  EXPECT_EQ(trace_enabled(4), 0);
  trace_set_level(1);
  EXPECT_EQ(trace_enabled(2), 0);
  trace_set_level(3);
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Standard error is a text stream: on Windows its lines end in CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::chrono::system_clock::time_point stampOf(const std::smatch& m) {
  using namespace std::chrono;
  const year_month_day date{year{std::stoi(m[1])}, month{static_cast<unsigned>(std::stoi(m[2]))},
                            day{static_cast<unsigned>(std::stoi(m[3]))}};
  return sys_days{date} + hours{std::stoi(m[4])} + minutes{std::stoi(m[5])} + seconds{std::stoi(m[6])};
}

TEST(TraceDefaultSink, WritesOneWholeLinePerRecordToStandardError) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("chconfigi_trace_stderr_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
       ".txt");
  ASSERT_NE(std::freopen(path.string().c_str(), "w", stderr), nullptr);

  dus_trc_log("chconfigiconnector", 44, "zyk::iface::chconfigi::Connect", "CHCONFIGI", dus_trc_msg(""));
  dus_sds_log("chconfigi_tostring", 157, "zyk::iface::chconfigi::FromString", "CHCONFIGI",
              dus_sds_fatal(1, 11504, "Value is not a ContradictionType: %s", "two\nlines"));
  // Several threads at once: their lines must never run into each other.
  const std::string filler(300, 'z');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &filler] {
      for (int r = 0; r < 200; ++r) dus_trc_log("f", r, "fn", "C", dus_trc_msg((std::to_string(t) + filler).c_str()));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::fflush(stderr);

  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u + 4u * 200u);

  const std::regex stamp(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{3}Z )");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
    // UTC, not local time: the test runs in a zone five and a half hours away from it.
    const auto offset = std::chrono::system_clock::now() - stampOf(m);
    EXPECT_LT(std::chrono::abs(offset), std::chrono::hours(1)) << line;
  }
  EXPECT_EQ(lines[0].substr(25), "TRACE CHCONFIGI chconfigiconnector:44 zyk::iface::chconfigi::Connect ");
  EXPECT_EQ(lines[1].substr(25),
            "FATAL CHCONFIGI chconfigi_tostring:157 zyk::iface::chconfigi::FromString [1/11504] "
            "Value is not a ContradictionType: two\\nlines");
  const std::regex threadLine(R"(^TRACE C f:\d+ fn [0-3]z{300}$)");
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i].substr(25), threadLine)) << i;

#if defined(_WIN32)
  std::freopen("NUL", "w", stderr);
#else
  std::freopen("/dev/null", "w", stderr);
#endif
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace
