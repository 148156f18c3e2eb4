// SPDX-License-Identifier: MIT
#include "commands.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>

#include "client.h"
#include "ipc2/error.h"
#include "ipc2/settings.h"
#include "server.h"
#include "session.h"
#include "subprocess.h"
#include "tracesink.h"

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace chconfigi_tool {
namespace {

namespace ipc2 = zyk::proglibs::ipc2;
using Clock = std::chrono::steady_clock;

constexpr const char* kComponent = "CHCONFIGI";

// Messages of the runtime are single lines, but nothing guarantees it; the tool prints one line.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

void Complain(const std::string& text) { std::cerr << "chconfigi: " << OneLine(text) << std::endl; }

std::string CurrentEndpoint() { return ipc2::ResolveEndpoint(kComponent); }

std::string Calls(size_t count) { return std::to_string(count) + (count == 1 ? " call" : " calls"); }

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void RequestStop(int) { stopRequested = true; }

#if defined(_WIN32)
// Runs on a thread of its own that the console starts for the event.
BOOL WINAPI RequestStopOnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopRequested = true;
  return TRUE;
}
#endif

// Turns SIGINT and SIGTERM (on Windows Ctrl+C and Ctrl+Break) into a stop request while it lives.
class StopOnSignals {
 public:
  StopOnSignals() {
    stopRequested = false;
#if defined(_WIN32)
    SetConsoleCtrlHandler(RequestStopOnConsoleEvent, TRUE);
#else
    previousInt_ = std::signal(SIGINT, RequestStop);
    previousTerm_ = std::signal(SIGTERM, RequestStop);
#endif
  }
  ~StopOnSignals() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(RequestStopOnConsoleEvent, FALSE);
#else
    std::signal(SIGINT, previousInt_);
    std::signal(SIGTERM, previousTerm_);
#endif
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  void (*previousInt_)(int) = nullptr;
  void (*previousTerm_)(int) = nullptr;
};

bool ReadInput(const std::string& file, std::string& text) {
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Complain("cannot read " + file + ": " + std::strerror(errno));
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A folder of its own under the system's temporary folder, removed with the object.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::ostringstream name;
      name << "chconfigi-demo-" << std::hex << random() << random();
      auto candidate = std::filesystem::temp_directory_path() / name.str();
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot make a private folder in " + std::filesystem::temp_directory_path().string());
  }
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

bool ApplyEndpoint(const std::string& endpoint) {
  if (endpoint.empty()) return true;
  try {
    ipc2::SetEndpoint(kComponent, endpoint);
    return true;
  } catch (const ipc2::Error& error) {
    Complain("invalid endpoint \"" + endpoint + "\" (expected " + kEndpointForms + "): " + error.what());
    return false;
  }
}

int Serve(const ServeOptions& options) {
  TraceSink::Instance().SetImmediate(true);
  std::ofstream out;
  if (!options.outFile.empty()) {
    out.open(options.outFile, std::ios::binary | std::ios::app);
    if (!out) {
      Complain("cannot open " + options.outFile + " for appending: " + std::strerror(errno));
      return kExitFailure;
    }
  }
  auto log = std::make_shared<SessionLog>([&](const std::string& line) {
    std::ostream& stream = options.outFile.empty() ? std::cout : out;
    stream << line << '\n' << std::flush;
    if (!stream)
      throw std::runtime_error("writing to " + (options.outFile.empty() ? "standard output" : options.outFile) +
                               " failed");
  });
  auto server = RecordingServer::Make(log);
  std::string endpoint = CurrentEndpoint();
  StopOnSignals signals;
  try {
    server->Start();
  } catch (const std::exception& error) {
    Complain("cannot serve on " + endpoint + ": " + error.what());
    return kExitFailure;
  }
  std::cerr << "chconfigi: serving on " << endpoint << (options.once ? " until the first closed session" : kStopHint)
            << std::endl;

  auto interrupted = [] { return stopRequested.load(); };
  if (options.once) {
    // Once the session is written, give the client the time to take its last reply and release
    // the builder, so that it never sees the connection drop under its close call.
    if (log->WaitForSessions(1, Clock::time_point::max(), interrupted))
      log->WaitForReleases(Clock::now() + std::chrono::seconds(5));
  } else {
    log->WaitForSessions(std::numeric_limits<size_t>::max(), Clock::time_point::max(), interrupted);
  }
  server->Stop();
  std::cerr << "chconfigi: stopped after " << log->ClosedCount() << (log->ClosedCount() == 1 ? " session" : " sessions")
            << std::endl;
  return kExitOk;
}

// Runs a client command; a runtime error becomes one line naming the endpoint and exit status 1.
template <typename Command>
int AsClientOf(const std::string& endpoint, Command command) {
  try {
    return command();
  } catch (const ipc2::ConnectError& error) {
    TraceSink::Instance().DropPending();
    Complain("no server at " + endpoint + " (" + error.what() + ")");
    return kExitFailure;
  } catch (const ipc2::Error& error) {
    TraceSink::Instance().DropPending();
    Complain(endpoint + ": " + error.what());
    return kExitFailure;
  }
}

int Send(const std::string& file) {
  std::string text;
  if (!ReadInput(file, text)) return kExitBadInput;
  Session session;
  try {
    session = ParseSession(text);
  } catch (const SessionError& error) {
    Complain((file == "-" ? std::string("standard input") : file) + ": " + error.what());
    return kExitBadInput;
  }
  const std::string endpoint = CurrentEndpoint();
  const size_t total = Normalise(session).operations.size();
  return AsClientOf(endpoint, [&] {
    Connection connection;
    size_t sent = SendSession(connection, session);
    if (sent < total) {
      TraceSink::Instance().DropPending();  // the line below says it better than openBuilder's report
      Complain("connection to " + endpoint + " lost after " + std::to_string(sent) + " of " + Calls(total));
      return kExitFailure;
    }
    TraceSink::Instance().PrintPending();  // a version mismatch, for example
    std::cout << "sent " << Calls(sent) << std::endl;
    return kExitOk;
  });
}

int Ping() {
  const std::string endpoint = CurrentEndpoint();
  return AsClientOf(endpoint, [&] {
    Connection connection;
    std::vector<std::string> reports = TraceSink::Instance().TakePending();
    for (const std::string& report : reports) {
      if (report.find("version") != std::string::npos) {
        Complain(endpoint + ": " + report);
        return kExitFailure;
      }
    }
    constexpr int kCalls = 9;
    auto times = TimeRoundTrips(connection, kCalls);
    TraceSink::Instance().DropPending();
    if (times.size() < kCalls) {
      Complain("connection to " + endpoint + " lost during ping");
      return kExitFailure;
    }
    std::sort(times.begin(), times.end());
    auto median = std::chrono::duration_cast<std::chrono::microseconds>(times[times.size() / 2]);
    std::cout << endpoint << ": interface version " << kInterfaceVersion << ", median round trip " << median.count()
              << " us over " << kCalls << " openBuilder calls" << std::endl;
    return kExitOk;
  });
}

int Demo(const std::string& self) {
  TraceSink::Instance().SetImmediate(true);
  Session sent = ParseSession(kExampleSession);
  PrivateFolder folder;
#if defined(_WIN32)
  // A pipe of the folder's random name, which the runtime makes for this user only.
  std::string endpoint = "pipe:" + folder.path().filename().string();
#else
  std::string endpoint = "unix:" + (folder.path() / "demo.sock").string();
#endif
  ipc2::SetEndpoint(kComponent, endpoint);
  auto sessionFile = folder.path() / "example-session.json";
  std::ofstream(sessionFile, std::ios::binary) << kExampleSession;

  auto log = std::make_shared<SessionLog>([](const std::string&) {});
  auto server = RecordingServer::Make(log);
  server->Start();
  std::cout << "server: listening on " << endpoint << "\n"
            << "client: a second process sends the bundled example session (" << Calls(sent.operations.size())
            << " in the file)" << std::endl;
  using Native = std::filesystem::path;
  int status = RunAndWait({ThisProgram(self).native(), Native("send").native(), sessionFile.native(),
                           Native("--endpoint").native(), Native(endpoint).native()});
  bool received = status == 0 && log->WaitForSessions(1, Clock::now() + std::chrono::seconds(10));
  log->WaitForReleases(Clock::now() + std::chrono::seconds(5));
  server->Stop();
  if (!received) {
    Complain(status != 0 ? "the client process failed (status " + std::to_string(status) + ")"
                         : "the server received no closed session");
    return kExitFailure;
  }

  Session got = log->ClosedSessions().front();
  std::cout << "server: received " << Calls(got.operations.size()) << ":" << std::endl;
  for (const Operation& op : got.operations) std::cout << "  " << FormatOperation(op) << std::endl;
  if (got != Normalise(sent)) {
    std::cout << "demo: the session received DIFFERS from the one sent" << std::endl;
    return kExitFailure;
  }
  std::cout << "demo: the server received exactly the session that was sent" << std::endl;
  return kExitOk;
}

}  // namespace chconfigi_tool
