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
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>

#if defined(_WIN32)
#  include <io.h>
#else
#  include <unistd.h>
#endif

#include "chconfigi/description.h"
#include "client.h"
#include "ipc2/connector.h"
#include "ipc2/error.h"
#include "ipc2/settings.h"
#include "proxy.h"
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

// The key under which endpoints are set, resolved and looked up once served. These uses must
// agree, or an endpoint set here would not be the one connected to.
constexpr const char* kComponent = "CHCONFIGI";

// Messages of the runtime are single lines, but nothing guarantees it; the tool prints one line.
std::string OneLine(std::string text) {
  // One space for each character, so "\r\n" becomes two spaces and the length stays the same.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

// The binding's own messages may start with its name; the tool says it once. Returns the text said.
std::string Complain(std::string text) {
  const std::string prefix = "chconfigi: ";
  // Removes one leading prefix, because the line below writes it again: "chconfigi: no route" is
  // printed once as that and returned as "no route".
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  text = OneLine(std::move(text));
  std::cerr << prefix << text << std::endl;
  return text;
}

std::string CurrentEndpoint() { return ipc2::ResolveEndpoint(kComponent); }

// Gives "0 calls", "1 call", "2 calls".
std::string Calls(size_t count) { return std::to_string(count) + (count == 1 ? " call" : " calls"); }

// Set by the signal or console handler and read by the waits of Serve and Proxy through their
// predicates.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Does nothing but store the flag, since little else is allowed inside a signal handler. The
// waiting thread does the actual stopping.
extern "C" void RequestStop(int) { stopRequested = true; }

#if defined(_WIN32)
// Runs on a thread of its own that the console starts for the event.
BOOL WINAPI RequestStopOnConsoleEvent(DWORD event) {
  // FALSE passes other events, such as closing the console window, to the next handler. TRUE below
  // keeps the default handler from ending the process.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopRequested = true;
  return TRUE;
}
#endif

// Turns SIGINT and SIGTERM (on Windows Ctrl+C and Ctrl+Break) into a stop request while it lives.
class StopOnSignals {
 public:
  StopOnSignals() {
    // Cleared before the handlers are installed; the other way round, a signal arriving in between
    // would be wiped out.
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
    // Puts back what was there before, so a signal after the wait has its earlier effect again.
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

// Reads the whole input; false with `error` saying why it cannot (the input is at fault: exit status 2).
bool ReadInput(const std::string& file, std::string& text, std::string& error) {
  const std::string name = file == "-" ? "standard input" : file;
  try {
    if (file == "-") {
      // The stream buffer iterators take the bytes as they are; formatted reading would skip white
      // space.
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      // Reaching the end is normal and does not set bad(), but a failed read does. The throw leads
      // to the handler below, so both ways of failing give one form of message.
      if (std::cin.bad()) throw std::ios_base::failure(std::strerror(errno));
      return true;
    }
    // With an error code the check does not throw for a path that cannot be examined; opening it
    // below then gives the reason.
    std::error_code ignored;
    // On some platforms a folder opens like a file and fails only when it is read, with a less
    // helpful message.
    if (std::filesystem::is_directory(file, ignored)) {
      error = "cannot read " + file + ": it is a folder, not a session file";
      return false;
    }
    // Binary mode keeps Windows from translating line ends, so the parser sees the bytes of the
    // file.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      error = "cannot read " + file + ": " + std::strerror(errno);
      return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::ios_base::failure(std::strerror(errno));
    return true;
  } catch (const std::exception&) {
    // The library's own text ("basic_filebuf::underflow error reading the file") says less than errno.
    error = "cannot read " + name + ": " + std::strerror(errno);
    return false;
  }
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
      // True means that this call made the folder. False means the name was taken, so another is
      // tried and a folder of someone else is not adopted. Other errors are thrown.
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot make a private folder in " + std::filesystem::temp_directory_path().string());
  }
  ~PrivateFolder() {
    // A destructor must not throw, so a folder that cannot be removed is left behind without a
    // message.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool StandardErrorIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

// Opens FILE for appending (empty: standard output) and makes the log that writes every closed
// session there as one line. Empty after printing the error.
std::shared_ptr<SessionLog> OpenSessionLog(const std::string& outFile, std::ofstream& out) {
  if (!outFile.empty()) {
    // Appending keeps the sessions that earlier runs wrote to the same file.
    out.open(outFile, std::ios::binary | std::ios::app);
    if (!out) {
      Complain("cannot open " + outFile + " for appending: " + std::strerror(errno));
      return nullptr;
    }
  }
  std::ostream* stream = outFile.empty() ? static_cast<std::ostream*>(&std::cout) : &out;
  const std::string name = outFile.empty() ? "standard output" : outFile;
  // The lambda keeps a bare pointer to the caller's stream, so that stream must outlive the last
  // write. Serve and Proxy declare it before the log for this reason.
  return std::make_shared<SessionLog>([stream, name](const std::string& line) {
    // Cleared so that an old error is not blamed for this write. If the write fails without
    // setting it, the message says "write failed".
    errno = 0;
    *stream << line << '\n' << std::flush;
    // The flush makes a full disk show at the session it hits instead of at a later one. The
    // failed state of a stream stays, so writes after a failure throw too.
    if (!*stream) {
      throw std::runtime_error("cannot write to " + name + ": " + (errno != 0 ? std::strerror(errno) : "write failed"));
    }
  });
}

std::string Sessions(size_t count) { return std::to_string(count) + (count == 1 ? " session" : " sessions"); }

// The last line of serve and proxy, and their exit status: 1 when a session could not be written.
int Stopped(SessionLog& log) {
  // Both counts are read after the server or proxy has been stopped, so the summary covers the
  // whole run.
  const size_t closed = log.ClosedCount();
  const size_t unwritten = log.UnwrittenCount();
  std::string summary = "stopped after " + Sessions(closed);
  if (unwritten > 0) {
    // One closed and unwritten session gives "stopped after 1 session, not written"; one of three
    // gives "stopped after 3 sessions, 1 of them not written".
    summary += closed == 1 ? ", not written" : ", " + std::to_string(unwritten) + " of them not written";
  }
  const std::string writeError = log.WriteError();
  Complain(writeError.empty() ? summary : writeError + "; " + summary);
  return unwritten > 0 ? kExitFailure : kExitOk;
}

// Shows "sent X of N calls" on one terminal line, a few times a second at most.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total) {}
  ~Progress() {
    // Carriage return and "erase to end of line", sent only if something was drawn, so output
    // without progress stays free of control codes.
    if (shown_) std::cerr << "\r\x1b[K" << std::flush;  // the line goes; the result follows on its own
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(size_t answered) {
    const auto now = Clock::now();
    // Updates within 100 ms of the last one drawn are skipped, except the final count, so the line
    // does not end on an old number.
    if (answered != total_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    // No clearing is needed between updates: the count grows during a run, so the new text is not
    // shorter than the one it covers.
    std::cerr << "\rchconfigi: sent " << answered << " of " << Calls(total_) << std::flush;
  }

 private:
  size_t total_;
  Clock::time_point last_{};
  bool shown_ = false;
};

// Files this large show progress on a terminal: calls and predicates together.
constexpr size_t kProgressThreshold = 5000;

// Predicates count as well because one call can carry many: 10 calls with 600 predicates each make
// 6010, which is over the threshold, though 10 calls alone would not be.
size_t CallsAndPredicates(const std::vector<Session>& sessions) {
  size_t count = 0;
  for (const Session& session : sessions) {
    count += session.operations.size();
    for (const Operation& op : session.operations) count += op.predicates.size();
  }
  return count;
}

double Milliseconds(Clock::duration duration) {
  // Cut to whole microseconds first, so 1234567 ns gives 1.234.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count()) / 1000.0;
}

// JSON of texts that may not be UTF-8 (a file name, an endpoint): such bytes become U+FFFD.
std::string Dump(const nlohmann::ordered_json& document) {
  // An indent of -1 puts the document on one line. The default error handler would throw on bytes
  // that are not UTF-8, and the error message itself would then be lost.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// How a client command ends when it fails: its one line on standard error and, with --json, one
// JSON object on standard output with that text as "error" and what was known by then.
class Outcome {
 public:
  explicit Outcome(bool json) : json_(json) {}

  // Filled by the command as it learns things, so a failure reports what was found up to that
  // point. The order of insertion is the order in the output.
  nlohmann::ordered_json known = nlohmann::ordered_json::object();

  // Returns the status it is given, so a command can say its error and end in one statement.
  int Fail(const std::string& message, int status) {
    TraceSink::Instance().DropPending();  // the line says it better than the reports held
    // Complain returns the text as printed, without prefix or line breaks, so both outputs carry
    // the same words.
    const std::string line = Complain(message);
    if (json_) {
      nlohmann::ordered_json document = {{"error", line}};
      for (const auto& [key, value] : known.items()) document[key] = value;
      std::cout << Dump(document) << std::endl;
    }
    return status;
  }

 private:
  bool json_;
};

}  // namespace

std::string InterfaceVersion() { return zyk::iface::chconfigi::DescribeService().interfaceVersion; }

void ApplyTimeout(int64_t milliseconds) {
  // Zero or less leaves the settings in force as they are.
  if (milliseconds <= 0) return;
  // Starts from a copy of the current settings so that those not named here keep their values.
  // WatchedConnection::Send and NoReplyText read the same call timeout when they judge and
  // describe a missing reply.
  ipc2::Settings settings = ipc2::GetSettings();
  settings.handshakeTimeoutMs = milliseconds;
  settings.callTimeoutMs = milliseconds;
  ipc2::SetSettings(settings);
}

bool ApplyEndpoint(const std::string& endpoint, bool json) {
  // No endpoint given means the one already in force stays.
  if (endpoint.empty()) return true;
  try {
    ipc2::SetEndpoint(kComponent, endpoint);
    return true;
  } catch (const ipc2::Error&) {
    Outcome(json).Fail("invalid endpoint \"" + endpoint + "\"; an endpoint is " + kEndpointForms, kExitBadInput);
    return false;
  }
}

// For errors found outside a running command: with `json` the object holds just the error, as
// nothing else is known yet.
int BadInput(const std::string& message, bool json) { return Outcome(json).Fail(message, kExitBadInput); }

int Serve(const ServeOptions& options) {
  // Send and Ping collect the reports held back at fixed points; a server that runs until it is
  // stopped has no such point, so its reports are not held.
  TraceSink::Instance().SetImmediate(true);
  std::ofstream out;
  auto log = OpenSessionLog(options.outFile, out);
  // OpenSessionLog has already printed the reason.
  if (!log) return kExitFailure;
  auto server = RecordingServer::Make(log);
  std::string endpoint = CurrentEndpoint();
  // In place before the server starts, so a signal during the start is kept as a request and seen
  // by the wait, instead of ending the process without a summary.
  StopOnSignals signals;
  try {
    server->Start();
  } catch (const std::exception& error) {
    Complain("cannot serve on " + endpoint + ": " + error.what());
    return kExitFailure;
  }
  // A tcp: endpoint with port 0 took a free port: say which.
  if (std::string served = ipc2::ServedEndpoint(kComponent); !served.empty()) endpoint = served;
  // Goes to standard error because standard output may be carrying the session lines.
  std::cerr << "chconfigi: serving on " << endpoint << (options.once ? " until the first closed session" : kStopHint)
            << std::endl;

  // A session that cannot be written (a full disk, a reader gone) ends the wait as well.
  auto interrupted = [] { return stopRequested.load(); };
  if (options.once) {
    // Once the session is written, give the client the time to take its last reply and release
    // the builder, so that it never sees the connection drop under its close call.
    if (log->WaitForSessions(1, Clock::time_point::max(), interrupted)) {
      // Limited to five seconds, so a client that keeps its builder cannot hold up the end.
      log->WaitForReleases(Clock::now() + std::chrono::seconds(5));
    }
  } else {
    // A count and a deadline that are out of reach leave a stop request or a failed write to end
    // the wait.
    log->WaitForSessions(std::numeric_limits<size_t>::max(), Clock::time_point::max(), interrupted);
  }
  server->Stop();
  return Stopped(*log);
}

// Runs a client command; a runtime error becomes one line naming the endpoint and exit status 1.
template <typename Command>
int AsClientOf(Outcome& outcome, const std::string& endpoint, Command command) {
  try {
    // Failures the command handles itself come back as its status. Exceptions other than the
    // runtime's pass through to the caller.
    return command();
  } catch (const ipc2::ConnectError& error) {
    // The runtime's message names the endpoint and says what failed: nobody listens, a refusal, a
    // handshake that never completed.
    return outcome.Fail(error.what(), kExitFailure);
  } catch (const ipc2::Error& error) {
    return outcome.Fail(endpoint + ": " + error.what(), kExitFailure);
  }
}

// The whole input is read and parsed before connecting, so a bad session anywhere in the file ends
// with kExitBadInput and nothing sent.
int Send(const std::string& file, const ClientOptions& options) {
  Outcome outcome(options.json);
  outcome.known["file"] = file;
  std::string text, error;
  if (!ReadInput(file, text, error)) return outcome.Fail(error, kExitBadInput);
  std::vector<Session> sessions;
  try {
    sessions = ParseSessions(text);
  } catch (const SessionError& parseError) {
    return outcome.Fail((file == "-" ? std::string("standard input") : file) + ": " + parseError.what(), kExitBadInput);
  }
  // Swapping with an empty string gives the memory back, which clear() need not do; a large file
  // is then not held while its calls are sent.
  std::string().swap(text);
  const std::string endpoint = CurrentEndpoint();
  outcome.known["endpoint"] = endpoint;
  size_t total = 0;
  for (const Session& session : sessions) total += CallCount(session);
  std::optional<Progress> progress;
  // Drawn on a terminal alone, since in a redirected log the carriage returns would be noise, and
  // for large files alone, since small ones are done before it helps.
  if (StandardErrorIsTerminal() && CallsAndPredicates(sessions) > kProgressThreshold) progress.emplace(total);
  return AsClientOf(outcome, endpoint, [&] {
    // Started before the connection is made, so the time reported includes connecting.
    const auto start = Clock::now();
    Connection connection;
    // Taken right after connecting, when a version difference has been reported. They are kept for
    // the end because a failure prints its own single line instead.
    const std::vector<std::string> reports = TraceSink::Instance().TakePending();
    outcome.known["serverInterfaceVersion"] = ServerVersion(reports, InterfaceVersion());
    size_t sent = 0;
    for (size_t index = 0; index < sessions.size(); ++index) {
      const size_t calls = CallCount(sessions[index]);
      // Adds the calls of the earlier sessions: with 10 sent before, the third answer of this
      // session shows as 13.
      const size_t answered = SendSession(connection, sessions[index], [&](size_t answeredInSession) {
        if (progress) progress->Update(sent + answeredInSession);
      });
      sent += answered;
      // Counts complete sessions: a failure in the third one (index 2) leaves 2, a success makes
      // it 3.
      outcome.known["sessions"] = index + (answered == calls ? 1 : 0);
      outcome.known["calls"] = sent;
      if (answered == calls) continue;
      // Ends the progress line first, so the error does not land behind it on the same terminal
      // line.
      progress.reset();
      const std::string where =
          sessions.size() > 1 ? ", in session " + std::to_string(index + 1) + " of " + std::to_string(sessions.size())
                              : "";
      const NoReply reason = connection.LastNoReply();
      // A timeout closes the connection too, so the reason is asked first and a timeout is not
      // reported as a loss. Asking the connection as well covers one lost between two sessions,
      // where SendSession returns 0 without a new missing reply.
      if (reason != NoReply::kTimedOut && !connection.IsConnected()) {
        return outcome.Fail(
            "connection to " + endpoint + " lost after " + std::to_string(sent) + " of " + Calls(total) + where,
            kExitFailure);
      }
      // With 2 of 5 calls answered this says "to call 3 of 5 (2 answered)".
      return outcome.Fail(endpoint + ": " + NoReplyText(reason) + " to call " + std::to_string(sent + 1) + " of " +
                              std::to_string(total) + where + " (" + std::to_string(sent) + " answered)",
                          kExitFailure);
    }
    // Taken before anything is printed, so slow output does not count.
    const auto elapsed = Clock::now() - start;
    progress.reset();
    for (const std::string& report : reports) Complain(report);  // a version mismatch, for example
    if (options.json) {
      nlohmann::ordered_json result = {{"endpoint", endpoint},
                                       {"file", file},
                                       {"sessions", sessions.size()},
                                       {"calls", sent},
                                       {"elapsedMilliseconds", Milliseconds(elapsed)},
                                       {"serverInterfaceVersion", outcome.known["serverInterfaceVersion"]}};
      std::cout << Dump(result) << std::endl;
    } else if (sessions.size() == 1) {
      std::cout << "sent " << Calls(sent) << std::endl;
    } else {
      std::cout << "sent " << Sessions(sessions.size()) << ", " << Calls(sent) << std::endl;
    }
    return kExitOk;
  });
}

int Ping(const ClientOptions& options) {
  Outcome outcome(options.json);
  const std::string endpoint = CurrentEndpoint();
  outcome.known["endpoint"] = endpoint;
  outcome.known["interfaceVersion"] = InterfaceVersion();
  return AsClientOf(outcome, endpoint, [&] {
    Connection connection;
    const std::string serverVersion = ServerVersion(TraceSink::Instance().TakePending(), InterfaceVersion());
    outcome.known["serverInterfaceVersion"] = serverVersion;
    // Checked before any timing: a server with another version fails the ping even if it answers
    // quickly.
    if (serverVersion != InterfaceVersion()) {
      return outcome.Fail(
          endpoint + ": the server's interface version " + serverVersion + " differs from " + InterfaceVersion(),
          kExitFailure);
    }
    // An odd number has a real middle: after sorting, 9 / 2 = 4 is the fifth of nine values, and
    // one slow first call does not move the median much.
    constexpr int kCalls = 9;
    auto times = TimeRoundTrips(connection, kCalls);
    // TimeRoundTrips stops at the first call without reply, so a short list means one failed. It
    // also keeps the list from being empty where front() and back() are used below.
    if (times.size() < kCalls) {
      const NoReply reason = connection.LastNoReply();
      if (reason != NoReply::kTimedOut && !connection.IsConnected()) {
        return outcome.Fail("connection to " + endpoint + " lost during ping", kExitFailure);
      }
      return outcome.Fail(endpoint + ": " + NoReplyText(reason) + " to openBuilder during ping", kExitFailure);
    }
    TraceSink::Instance().DropPending();
    std::sort(times.begin(), times.end());
    auto us = [](std::chrono::nanoseconds time) {
      // Cuts off fractions, so a round trip under a microsecond shows as 0.
      return std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    };
    if (options.json) {
      nlohmann::ordered_json result = {
          {"endpoint", endpoint},
          {"interfaceVersion", InterfaceVersion()},
          {"serverInterfaceVersion", serverVersion},
          {"calls", kCalls},
          {"roundTripMicroseconds",
           {{"min", us(times.front())}, {"median", us(times[times.size() / 2])}, {"max", us(times.back())}}}};
      std::cout << Dump(result) << std::endl;
    } else {
      std::cout << endpoint << ": interface version " << serverVersion << ", median round trip "
                << us(times[times.size() / 2]) << " us over " << kCalls << " openBuilder calls" << std::endl;
    }
    return kExitOk;
  });
}

int Proxy(const ProxyOptions& options) {
  TraceSink::Instance().SetImmediate(true);
  // Checks the form of both endpoints before a file is opened or a port is taken.
  for (const std::string& endpoint : {options.listen, options.upstream}) {
    if (!ApplyEndpoint(endpoint)) return kExitBadInput;
  }
  if (options.listen == options.upstream) {
    Complain("--listen and --to are both " + options.listen + ": the proxy would forward to itself");
    return kExitBadInput;
  }
  // A unix: or pipe: server admits only its own user; on tcp: (no user) or tls: (any certificate
  // of the CA) the proxy would let others reach it as this user.
  const auto startsWith = [](const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; };
  const bool perUser = startsWith(options.upstream, "unix:") || startsWith(options.upstream, "pipe:");
  const bool shared = startsWith(options.listen, "tcp:") || startsWith(options.listen, "tls:");
  // A unix: upstream behind a tcp: listener is refused, while unix: to unix: and tcp: to tcp: go
  // on. The option turns the refusal into the warning printed after the start.
  if (perUser && shared && !options.allowOtherUsers) {
    Complain("refusing to listen on " + options.listen + " for " + options.upstream + ": that server admits only " +
             "its own user, and through the proxy anyone who can reach " + options.listen +
             " would call it as this user; pass --allow-other-users to do so anyway");
    return kExitBadInput;
  }
  // Opened after the refusals above, so a refused run does not create the output file.
  std::ofstream out;
  auto log = OpenSessionLog(options.outFile, out);
  if (!log) return kExitFailure;
  auto proxy = ForwardingProxy::Make(options.upstream, log);
  // Installed before the start, for the same reason as in Serve.
  StopOnSignals signals;
  try {
    proxy->Start(options.listen);
  } catch (const std::exception& error) {
    Complain("cannot serve on " + options.listen + ": " + error.what());
    return kExitFailure;
  }
  std::string listening = ipc2::ServedEndpoint(kComponent);  // the port taken, for tcp:HOST:0
  if (listening.empty()) {
    listening = options.listen;
  }
  // Said after the start because the real port is known only then.
  if (perUser && shared) {
    std::cerr << "chconfigi: --allow-other-users: whoever reaches " << listening << " calls " << options.upstream
              << " as this user" << std::endl;
  }
  std::cerr << "chconfigi: proxy on " << listening << " forwarding to " << options.upstream << kStopHint << std::endl;
  log->WaitForSessions(std::numeric_limits<size_t>::max(), Clock::time_point::max(),
                       [] { return stopRequested.load(); });
  // Stopped before the summary is made, so forwarding has ended when the counts are read and the
  // output stream goes away.
  proxy->Stop();
  return Stopped(*log);
}

namespace {

std::string Signature(const std::vector<zyk::iface::chconfigi::ArgumentDescription>& arguments) {
  std::string text;
  // The separator goes before an argument once there is text: an `a` of type int and a `b` of type
  // string give "int a, string b".
  for (const auto& argument : arguments) text += (text.empty() ? "" : ", ") + argument.type + " " + argument.name;
  return text;
}

nlohmann::ordered_json ArgumentsJson(const std::vector<zyk::iface::chconfigi::ArgumentDescription>& arguments) {
  // Made as an array from the start, so an operation without arguments shows [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& argument : arguments) list.push_back({{"name", argument.name}, {"type", argument.type}});
  return list;
}

}  // namespace

// Builds the text and the JSON side by side and prints one of them at the end, so that an error
// while asking the server cannot leave half a description on standard output.
int Describe(bool json, bool server) {
  const zyk::iface::chconfigi::ServiceDescription service = zyk::iface::chconfigi::DescribeService();
  nlohmann::ordered_json document = {{"interfaceVersion", service.interfaceVersion},
                                     {"protocolChecksum", service.protocolChecksum},
                                     {"module", service.moduleName},
                                     {"component", service.component},
                                     {"interfaces", nlohmann::ordered_json::array()}};
  std::ostringstream text;
  text << "interface version " << service.interfaceVersion << ", protocol checksum " << service.protocolChecksum
       << ", module " << service.moduleName << ", component " << service.component << "\n";
  for (const auto& interface : service.interfaces) {
    nlohmann::ordered_json operations = nlohmann::ordered_json::array();
    text << interface.name << "\n";
    for (const auto& operation : interface.operations) {
      operations.push_back({{"name", operation.name},
                            {"methodId", operation.methodId},
                            {"arguments", ArgumentsJson(operation.arguments)},
                            {"results", ArgumentsJson(operation.results)}});
      // The width of 2 lines up method ids below 100 and applies to this number alone.
      text << "  " << std::setw(2) << operation.methodId << "  " << operation.name << "("
           << Signature(operation.arguments) << ")";
      if (!operation.results.empty()) text << " -> " << Signature(operation.results);
      text << "\n";
    }
    document["interfaces"].push_back({{"name", interface.name}, {"operations", operations}});
  }

  int status = kExitOk;
  if (server) {
    const std::string endpoint = CurrentEndpoint();
    Outcome outcome(json);
    // A copy, so the local description is still part of the JSON when the server cannot be
    // reached, while `document` stays without a "server" entry.
    outcome.known = document;
    outcome.known["server"] = {{"endpoint", endpoint}};
    status = AsClientOf(outcome, endpoint, [&] {
      Connection connection;
      const std::string serverVersion = ServerVersion(TraceSink::Instance().TakePending(), InterfaceVersion());
      const bool matches = serverVersion == service.interfaceVersion;
      document["server"] = {{"endpoint", endpoint}, {"interfaceVersion", serverVersion}, {"matches", matches}};
      text << "server at " << endpoint << ": interface version " << serverVersion
           << (matches ? " (matches)" : " (differs from " + service.interfaceVersion + ")") << "\n";
      // A version difference is a result and not an error: the description is still printed and
      // the exit status alone says it.
      return matches ? kExitOk : kExitFailure;
    });
    // The entry is missing when the command ended with an exception. Outcome has then printed its
    // line and, with --json, its own object, and going on would print a second one.
    if (!document.contains("server")) return status;  // the error is said
  }
  if (json) {
    std::cout << Dump(document) << std::endl;
  } else {
    std::cout << text.str() << std::flush;
  }
  return status;
}

int Demo(const std::string& self, bool verbose) {
  TraceSink::Instance().SetImmediate(true);
  Session sent = ParseSession(kExampleSession);
  // Declared before the log and the server, so it is destroyed after them and the folder is
  // removed once they are gone.
  PrivateFolder folder;
#if defined(_WIN32)
  // A pipe of the folder's random name, which the runtime makes for this user only.
  std::string endpoint = "pipe:" + folder.path().filename().string();
#else
  std::string endpoint = "unix:" + (folder.path() / "demo.sock").string();
#endif
  // Sets the endpoint for this process; the client process is given the same one on its command
  // line.
  ipc2::SetEndpoint(kComponent, endpoint);
  auto sessionFile = folder.path() / "example-session.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // client process reads it.
  std::ofstream(sessionFile, std::ios::binary) << kExampleSession;

  // The first session the log writes, on a thread of the runtime.
  std::mutex firstMutex;
  std::optional<std::string> first;
  // The lambda refers to the mutex and the string above. They are declared first and therefore
  // outlive the log and the server.
  auto log = std::make_shared<SessionLog>([&](const std::string& line) {
    std::lock_guard lock(firstMutex);
    if (!first) first = line;
  });
  auto server = RecordingServer::Make(log);
  // Listening before the client process starts, which would otherwise find nobody to connect to.
  server->Start();
  // The number is of the operations in the file; the count received can be one higher, as the
  // client adds a close when the session does not end with one.
  std::cout << "server: listening on " << endpoint << "\n"
            << "client: a second process sends the bundled example session (" << Calls(sent.operations.size())
            << " in the file)" << std::endl;
  using Native = std::filesystem::path;
  // Native strings keep the paths in the platform's own form, so a folder name outside plain ASCII
  // reaches the client process unchanged.
  NativeArguments arguments = {ThisProgram(self).native(), Native("send").native(), sessionFile.native(),
                               Native("--endpoint").native(), Native(endpoint).native()};
  if (verbose) arguments.push_back(Native("--verbose").native());
  int status = RunAndWait(arguments);
  // Waits for the session only after the client succeeded; a failed client would otherwise cost
  // the full ten seconds.
  bool received = status == 0 && log->WaitForSessions(1, Clock::now() + std::chrono::seconds(10));
  log->WaitForReleases(Clock::now() + std::chrono::seconds(5));
  server->Stop();
  if (!received) {
    // A failed client is named first, since a missing session is then just its consequence.
    Complain(status != 0 ? "the client process failed (status " + std::to_string(status) + ")"
                         : "the server received no closed session");
    return kExitFailure;
  }

  Session got;
  {
    std::lock_guard lock(firstMutex);
    // Parsed from the line the log wrote, so the comparison covers the written form as well as the
    // transfer.
    got = ParseSession(*first);
  }
  std::cout << "server: received " << Calls(got.operations.size()) << ":" << std::endl;
  for (const Operation& op : got.operations) std::cout << "  " << FormatOperation(op) << std::endl;
  // The server also receives the close that the client adds, so the session is normalised first; a
  // file without a close would otherwise be reported as different.
  if (got != Normalise(sent)) {
    std::cout << "demo: the session received DIFFERS from the one sent" << std::endl;
    return kExitFailure;
  }
  std::cout << "demo: the server received exactly the session that was sent" << std::endl;
  return kExitOk;
}

}  // namespace chconfigi_tool
