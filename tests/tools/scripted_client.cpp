// SPDX-License-Identifier: MIT
// A client that a test drives step by step, so that it can act between two calls of one session
// (start a second client, kill the server). It reads commands from a file that the test appends
// lines to, and answers each on standard output:
//
//   open | domain NAME LOWER UPPER | close | release | quit    ->    "ok", "lost" or "no reply: REASON"
//
// "lost" means the connection is gone after the call; "no reply: REASON" that the server answered
// the call with no reply, and why (its calls throw CallError). The endpoint comes from
// IPC2_ENDPOINT_CHCONFIGI.
#include <chconfigi/chconfigi.h>
#include <ipc2/error.h>
#include <ipc2/settings.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace cc = zyk::iface::chconfigi;
namespace ipc2 = zyk::proglibs::ipc2;

namespace {

// The next whole line of the file, waiting for the test to write it.
std::string NextLine(const std::string& path, size_t& consumed) {
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.find('\n', consumed);
    if (end != std::string::npos) {
      std::string line = text.substr(consumed, end - consumed);
      consumed = end + 1;
      return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: scripted_client COMMAND_FILE" << std::endl;
    return 2;
  }
  ipc2::Settings settings = ipc2::GetSettings();
  settings.callFailures = ipc2::CallFailures::Throw;
  ipc2::SetSettings(settings);
  std::shared_ptr<cc::IContradictionConfiguration> service;
  try {
    service = cc::IContradictionConfiguration::Connect();
  } catch (const ipc2::ConnectError& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  std::cout << "connected" << std::endl;
  std::shared_ptr<cc::IBuilder> builder;
  size_t consumed = 0;
  for (;;) {
    std::istringstream command(NextLine(argv[1], consumed));
    std::string verb;
    command >> verb;
    if (verb == "quit") break;
    try {
      if (verb == "open") {
        builder = service->openBuilder();
      } else if (verb == "domain" && builder) {
        std::string name;
        int32_t lower = 0, upper = 0;
        command >> name >> lower >> upper;
        builder->addNumericDomain(name, cc::Range(lower, upper));
      } else if (verb == "close" && builder) {
        builder->close();
      } else if (verb == "release") {
        builder.reset();
      }
    } catch (const ipc2::CallError& error) {
      if (error.GetCause() == ipc2::CallError::Cause::NoReply) {
        std::cout << "no reply: " << error.GetReason() << std::endl;
        continue;
      }
    }
    std::cout << (cc::ConnectionStatusOf(service).connected ? "ok" : "lost") << std::endl;
  }
  return 0;
}
