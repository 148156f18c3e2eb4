// SPDX-License-Identifier: MIT
// chconfigi: serve, send, ping, proxy, describe and demo for the contradiction configuration service.
#include <CLI/CLI.hpp>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "commands.h"
#include "tracesink.h"

namespace {

using namespace chconfigi_tool;

// Words of `text` on lines of at most `width` characters.
std::string Wrapped(const std::string& text, size_t width = 100) {
  // Splits at single spaces and fills `line` until the next word would pass `width`; `result`
  // holds the finished lines, each with its newline. The last line gets no newline, so callers add
  // their own before appending more text.
  std::string result, line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    // The last word has no space after it; ending it at the text's size also makes `start` pass
    // the size below, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // The 1 is the joining space: at width 100, a line of 95 takes a word of 4 (exactly 100), but
    // a word of 5 (101) starts a new line. The check for an empty line keeps a word longer than
    // `width` from leaving a blank line before it; such a word stands whole on its own line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      result += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return result + line;
}

const std::string kExitStatus = Wrapped(
    "Exit status: 0 done, 1 no server or a failure on the way (a session that could not be written "
    "included), 2 bad input (a session file or an option).");

// `more` is joined directly after the period, so text passed there must bring its own leading
// space; empty adds nothing.
std::string EndpointFooter(const std::string& options, const std::string& more) {
  return Wrapped("Endpoints: " + options + " " + kEndpointForms + "." + more) + "\n" + kExitStatus;
}

// MS of --timeout: a whole number of milliseconds, as the timeouts it replaces take.
std::string CheckMilliseconds(const std::string& text) {
  // Built first because each refusal below returns the same text. CLI11 takes an empty string from
  // a validator as acceptance and anything else as the error message.
  const std::string expected =
      "MS is a whole number of milliseconds from 1 to " + std::to_string(kLargestTimeoutMs) + ", not \"" + text + "\"";
  // Ten characters are enough for the largest timeout, 2147483647, and keep the sum below at
  // 9999999999 or less, far inside int64_t. Longer text is refused even when it is only leading
  // zeros.
  if (text.empty() || text.size() > 10) return expected;
  int64_t value = 0;
  for (char c : text) {
    // Signs, spaces and units stop here, so "-1", "+5" and "5s" are all refused.
    if (c < '0' || c > '9') return expected;
    value = value * 10 + (c - '0');
  }
  // 0 is refused because a timeoutMs of 0 stands for "option not given"; 2147483648 has ten digits
  // and is refused by the upper bound.
  return value >= 1 && value <= kLargestTimeoutMs ? std::string() : expected;
}

// Looks for an exact match among the raw arguments after the program name, without regard to which
// command or option it belongs to.
bool HasArgument(int argc, char** argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == wanted) return true;
  }
  return false;
}

int Run(int argc, char** argv) {
  CLI::App app{"chconfigi: serve, send, record and describe sessions of the contradiction configuration service",
               "chconfigi"};
  app.set_version_flag("--version", "chconfigi 1.0.0 (interface version " + InterfaceVersion() + ")");
  // Exactly one command must be given; the dispatch at the end of this function relies on it.
  app.require_subcommand(1);
  std::string settings;
  for (const char* setting : kSettings) settings += (settings.empty() ? "" : ", ") + std::string(setting);
  app.footer(Wrapped(std::string("Endpoints: --endpoint, --listen and --to take ") + kEndpointForms +
                     ". Without --endpoint, " + kDefaultEndpoint + ".") +
             "\n" + Wrapped("Settings (environment variables, described in man chconfigi): " + settings + ".") + "\n" +
             kExitStatus);

  // The options below bind to locals of this function by reference, and CLI11 fills them during
  // parse, so they must live until the command has run. Commands that share a helper share its
  // variable, which is harmless as one command runs per start.
  std::string endpoint;
  auto addEndpoint = [&](CLI::App* command) {
    command->add_option("--endpoint", endpoint, "Endpoint of the server (default: the runtime's endpoint)")
        ->option_text("E");
    command->footer(EndpointFooter("E is", std::string(" Without --endpoint, ") + kDefaultEndpoint + "."));
  };
  ClientOptions clientOptions;
  auto addJson = [&](CLI::App* command, const std::string& what) {
    command->add_flag("--json", clientOptions.json,
                      "Print " + what + " as one JSON document; on failure an object with \"error\"");
  };
  auto addTimeout = [&](CLI::App* command) {
    // The validator sees the text before CLI11 converts it to a number, so malformed input gets
    // the message of CheckMilliseconds.
    command
        ->add_option("--timeout", clientOptions.timeoutMs,
                     "Wait at most MS milliseconds (1 to " + std::to_string(kLargestTimeoutMs) +
                         ") for the handshake and for each call, in place of IPC2_HANDSHAKE_TIMEOUT_MS and "
                         "IPC2_CALL_TIMEOUT_MS")
        ->option_text("MS")
        ->check(CLI::Validator([](std::string& text) { return CheckMilliseconds(text); }, "", "milliseconds"));
  };
  bool verbose = false;
  auto addVerbose = [&](CLI::App* command) {
    command->add_flag("-v,--verbose", verbose,
                      "Also print the trace records of the runtime (refused peers, broken frames, failed requests)");
  };

  ServeOptions serveOptions;
  CLI::App* serve =
      app.add_subcommand("serve", "Run a reference server that writes every closed session as a line of JSON");
  addEndpoint(serve);
  serve->add_option("--out", serveOptions.outFile, "Append the sessions to FILE instead of standard output")
      ->option_text("FILE");
  serve->add_flag("--once", serveOptions.once, "Stop after the first closed session");
  addVerbose(serve);

  std::string file;
  CLI::App* send = app.add_subcommand(
      "send", "Send every session of a session file (the lines serve writes), each on a builder of its own");
  send->add_option("FILE", file, "Session file, or - for standard input")->required();
  addEndpoint(send);
  addJson(send, "the endpoint, the sessions and calls sent and the time taken");
  addTimeout(send);
  addVerbose(send);

  CLI::App* ping = app.add_subcommand("ping", "Connect, shake hands and time a few round trips");
  addEndpoint(ping);
  addJson(ping, "the endpoint, the interface versions and the round trips");
  addTimeout(ping);
  addVerbose(ping);

  ProxyOptions proxyOptions;
  CLI::App* proxy = app.add_subcommand(
      "proxy", "Forward every call of every client to another server and record each closed session as serve does");
  // option_text replaces everything CLI11 would print after the option name, its own REQUIRED mark
  // included, so the word is written out here.
  proxy->add_option("--listen", proxyOptions.listen, "Endpoint the clients connect to")
      ->option_text("E REQUIRED")
      ->required();
  proxy->add_option("--to", proxyOptions.upstream, "Endpoint of the real server")
      ->option_text("E REQUIRED")
      ->required();
  proxy->add_option("--out", proxyOptions.outFile, "Append the sessions to FILE instead of standard output")
      ->option_text("FILE");
  proxy->add_flag("--allow-other-users", proxyOptions.allowOtherUsers,
                  "Listen on tcp: or tls: even for a unix: or pipe: server, which admits only its own user");
  addTimeout(proxy);
  addVerbose(proxy);
  proxy->footer(EndpointFooter("E of --listen and --to is", ""));

  bool describeJson = false;
  CLI::App* describe = app.add_subcommand(
      "describe", "List the interfaces, operations, method ids and versions; with --endpoint also ask the server");
  describe->add_flag("--json", describeJson,
                     "Print the description as one JSON document; on failure with an \"error\" field");
  addEndpoint(describe);
  addVerbose(describe);

  CLI::App* demo = app.add_subcommand("demo",
                                      "Serve on a private endpoint, send the bundled example session from a second "
                                      "process and compare what arrived");
  addVerbose(demo);
  demo->footer(kExitStatus);

  // Read from the raw arguments because a failed parse may leave the bound flags unset, and the
  // error must still come out as JSON when that was asked for.
  const bool json = HasArgument(argc, argv, "--json");
  // An unknown command says which commands there are (CLI11 would only call it unexpected).
  if (argc > 1 && argv[1][0] != '-') {
    std::string commands;
    bool known = false;
    // An empty filter yields every registered command; the overload without arguments would yield
    // only the parsed ones, and nothing is parsed yet.
    for (const CLI::App* command : app.get_subcommands({})) {
      commands += (commands.empty() ? "" : ", ") + command->get_name();
      known = known || command->get_name() == argv[1];
    }
    if (!known) {
      return BadInput(
          "unknown command \"" + std::string(argv[1]) + "\"; the commands are " + commands + " (see chconfigi --help)",
          json);
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    // CLI::Success derives from CLI::ParseError, so this handler must stay first, or --help and
    // --version would end as bad input.
    return app.exit(success);  // --help, --version
  } catch (const CLI::ParseError& error) {
    return BadInput(std::string(error.what()) + " (see chconfigi --help)", json);
  }

  // Before anything reads the settings, so that what the runtime says of them comes here too.
  TraceSink::Instance().SetVerbose(verbose);
  TraceSink::Instance().Install();
  // Must precede the command, which connects or listens on what is set here. proxy and demo have
  // no --endpoint and pass an empty string; proxy carries its two endpoints in its own options.
  if (!ApplyEndpoint(endpoint, json)) return kExitBadInput;
  // Stays 0 for commands without --timeout, which leaves the runtime's settings in force.
  ApplyTimeout(clientOptions.timeoutMs);
  if (serve->parsed()) return Serve(serveOptions);
  if (send->parsed()) return Send(file, clientOptions);
  if (ping->parsed()) return Ping(clientOptions);
  if (proxy->parsed()) return Proxy(proxyOptions);
  if (describe->parsed()) return Describe(describeJson, !endpoint.empty());
  // The only command left, since parsing guarantees that one was given.
  return Demo(argv[0], verbose);
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
  // A reader that went away (serve | head) is a failed write with a message, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // Whatever escapes a command is still one line, never a stack trace or an abort.
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "chconfigi: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "chconfigi: unexpected failure" << std::endl;
  }
  // Reached only after one of the handlers above; a command that returns normally passes its own
  // status through.
  return kExitFailure;
}
