// SPDX-License-Identifier: MIT
// chconfigi: serve, send, ping and demo for the contradiction configuration service.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "commands.h"
#include "tracesink.h"

namespace {

using namespace chconfigi_tool;

int Run(int argc, char** argv) {
  CLI::App app{"chconfigi: serve, send and check sessions of the contradiction configuration service", "chconfigi"};
  app.set_version_flag("--version", std::string("chconfigi 1.0.0 (interface version ") + kInterfaceVersion + ")");
  app.require_subcommand(1);
  app.footer(std::string("Endpoints: --endpoint takes ") + kEndpointForms +
             "; without it IPC2_ENDPOINT_CHCONFIGI applies, else\n" + kDefaultEndpoint +
             ".\nExit status: 0 done, 1 no server or a failure on the way, 2 bad input (a session file or an option).");

  std::string endpoint;
  auto addEndpoint = [&](CLI::App* command) {
    command->add_option("--endpoint", endpoint, std::string(kEndpointForms) + " (default: the runtime's endpoint)");
  };

  ServeOptions serveOptions;
  CLI::App* serve =
      app.add_subcommand("serve", "Run a reference server that writes every closed session as a line of JSON");
  addEndpoint(serve);
  serve->add_option("--out", serveOptions.outFile, "Append the sessions to FILE instead of standard output");
  serve->add_flag("--once", serveOptions.once, "Stop after the first closed session");

  std::string file;
  CLI::App* send =
      app.add_subcommand("send", "Send a session file (JSON, the form serve writes); - reads standard input");
  send->add_option("FILE", file, "Session file, or - for standard input")->required();
  addEndpoint(send);

  CLI::App* ping = app.add_subcommand("ping", "Connect, shake hands and time a few round trips");
  addEndpoint(ping);

  app.add_subcommand("demo",
                     "Serve on a private endpoint, send the bundled example session from a second "
                     "process and compare what arrived");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    return app.exit(success);  // --help, --version
  } catch (const CLI::ParseError& error) {
    std::cerr << "chconfigi: " << error.what() << " (see chconfigi --help)" << std::endl;
    return kExitBadInput;
  }

  if (!ApplyEndpoint(endpoint)) return kExitBadInput;
  TraceSink::Instance().Install();
  if (serve->parsed()) return Serve(serveOptions);
  if (send->parsed()) return Send(file);
  if (ping->parsed()) return Ping();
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
