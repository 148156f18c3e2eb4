// SPDX-License-Identifier: MIT
// chconfigi: serve, send, ping, proxy, describe and demo for the contradiction configuration service.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "commands.h"
#include "tracesink.h"

namespace {

using namespace chconfigi_tool;

int Run(int argc, char** argv) {
  CLI::App app{"chconfigi: serve, send, record and describe sessions of the contradiction configuration service",
               "chconfigi"};
  app.set_version_flag("--version", "chconfigi 1.0.0 (interface version " + InterfaceVersion() + ")");
  app.require_subcommand(1);
  app.footer(std::string("Endpoints: --endpoint takes ") + kEndpointForms +
             "; without it IPC2_ENDPOINT_CHCONFIGI applies, else\n" + kDefaultEndpoint +
             ". tls: takes its certificates from IPC2_TLS_CERT, IPC2_TLS_KEY,\nIPC2_TLS_CA and IPC2_TLS_PEER_NAME."
             "\nExit status: 0 done, 1 no server or a failure on the way, 2 bad input (a session file or an option).");

  std::string endpoint;
  auto addEndpoint = [&](CLI::App* command) {
    command->add_option("--endpoint", endpoint, std::string(kEndpointForms) + " (default: the runtime's endpoint)");
  };
  ClientOptions clientOptions;
  auto addJson = [&](CLI::App* command, const std::string& what) {
    command->add_flag("--json", clientOptions.json, "Print " + what + " as one JSON document");
  };
  auto addTimeout = [&](CLI::App* command) {
    command
        ->add_option("--timeout", clientOptions.timeoutMs,
                     "Wait at most MS milliseconds for the handshake and for each call (overrides "
                     "IPC2_HANDSHAKE_TIMEOUT_MS and IPC2_CALL_TIMEOUT_MS)")
        ->option_text("MS")
        ->check(CLI::Range(int64_t{1}, int64_t{24} * 3600 * 1000));
  };

  ServeOptions serveOptions;
  CLI::App* serve =
      app.add_subcommand("serve", "Run a reference server that writes every closed session as a line of JSON");
  addEndpoint(serve);
  serve->add_option("--out", serveOptions.outFile, "Append the sessions to FILE instead of standard output")
      ->option_text("FILE");
  serve->add_flag("--once", serveOptions.once, "Stop after the first closed session");

  std::string file;
  CLI::App* send =
      app.add_subcommand("send", "Send a session file (JSON, the form serve writes); - reads standard input");
  send->add_option("FILE", file, "Session file, or - for standard input")->required();
  addEndpoint(send);
  addJson(send, "the calls sent, the endpoint and the time taken");
  addTimeout(send);

  CLI::App* ping = app.add_subcommand("ping", "Connect, shake hands and time a few round trips");
  addEndpoint(ping);
  addJson(ping, "the endpoint, the interface versions and the round trips");
  addTimeout(ping);

  ProxyOptions proxyOptions;
  CLI::App* proxy = app.add_subcommand(
      "proxy", "Forward every call of every client to another server and record each closed session as serve does");
  proxy->add_option("--listen", proxyOptions.listen, "Endpoint the clients connect to")->option_text("E")->required();
  proxy->add_option("--to", proxyOptions.upstream, "Endpoint of the real server")->option_text("E")->required();
  proxy->add_option("--out", proxyOptions.outFile, "Append the sessions to FILE instead of standard output")
      ->option_text("FILE");
  proxy->add_flag("--allow-other-users", proxyOptions.allowOtherUsers,
                  "Listen on tcp: or tls: even for a unix: or pipe: server, which admits only its own user");
  addTimeout(proxy);

  bool describeJson = false;
  CLI::App* describe = app.add_subcommand(
      "describe", "List the interfaces, operations, method ids and versions; with --endpoint also ask the server");
  describe->add_flag("--json", describeJson, "Print the description as one JSON document");
  addEndpoint(describe);

  app.add_subcommand("demo",
                     "Serve on a private endpoint, send the bundled example session from a second "
                     "process and compare what arrived");

  // An unknown command says which commands there are (CLI11 would only call it unexpected).
  if (argc > 1 && argv[1][0] != '-') {
    std::string commands;
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({})) {
      commands += (commands.empty() ? "" : ", ") + command->get_name();
      known = known || command->get_name() == argv[1];
    }
    if (!known) {
      std::cerr << "chconfigi: unknown command \"" << argv[1] << "\"; the commands are " << commands
                << " (see chconfigi --help)" << std::endl;
      return kExitBadInput;
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    return app.exit(success);  // --help, --version
  } catch (const CLI::ParseError& error) {
    std::cerr << "chconfigi: " << error.what() << " (see chconfigi --help)" << std::endl;
    return kExitBadInput;
  }

  if (!ApplyEndpoint(endpoint)) return kExitBadInput;
  ApplyTimeout(clientOptions.timeoutMs);
  TraceSink::Instance().Install();
  if (serve->parsed()) return Serve(serveOptions);
  if (send->parsed()) return Send(file, clientOptions);
  if (ping->parsed()) return Ping(clientOptions);
  if (proxy->parsed()) return Proxy(proxyOptions);
  if (describe->parsed()) return Describe(describeJson, !endpoint.empty());
  return Demo(argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever escapes a command is still one line, never a stack trace or an abort.
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "chconfigi: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "chconfigi: unexpected failure" << std::endl;
  }
  return kExitFailure;
}
