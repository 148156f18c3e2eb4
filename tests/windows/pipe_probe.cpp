// SPDX-License-Identifier: MIT
// Probe of the named-pipe checks, for a real Windows machine (Wine runs every process as one user and
// enforces neither descriptors nor levels). docs/windows-security.md says which runs to make.
//
//   ipc2_pipe_probe whoami              this process's user SID and integrity level
//   ipc2_pipe_probe serve NAME          listens on \\.\pipe\NAME as the runtime's server does and
//                                       prints, for each client, whom it identified and why it refused
//   ipc2_pipe_probe connect NAME        connects as the runtime's client does: the server it accepted,
//                                       or why it refused (before writing a byte)
//   ipc2_pipe_probe squat NAME SDDL     makes \\.\pipe\NAME with the descriptor SDDL (as a stranger who
//                                       came first would) and prints how many bytes each client wrote
//   ipc2_pipe_probe describe NAME       the owner and label of the pipe \\.\pipe\NAME
// IPC2_ALLOW_LOWER_INTEGRITY=1 applies to serve, as to any server.
#include <windows.h>
// windows.h first: sddl.h and aclapi.h need its types.
#include <aclapi.h>
#include <sddl.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "ipc2/error.h"
#include "ipc2/settings.h"
#include "transport/endpoint.h"
#include "transport/peeridentity.h"
#include "transport/pipes.h"

namespace ipc2 = zyk::proglibs::ipc2;
namespace detail = zyk::proglibs::ipc2::detail;

namespace {

detail::Endpoint PipeEndpoint(const std::string& name) {
  auto endpoint = detail::TryParseEndpoint("pipe:" + name);
  if (!endpoint) {
    throw ipc2::Error("not a pipe name: " + name);
  }
  return *endpoint;
}

int WhoAmI() {
  const auto level = detail::CurrentIntegrity();
  std::printf("user %s\nintegrity %s\n", detail::CurrentUserSid().c_str(),
              level ? detail::IntegrityText(*level).c_str() : "unreadable");
  return 0;
}

int Serve(const std::string& name) {
  const ipc2::Settings settings = ipc2::GetSettings();
  auto listener = detail::ListenOnPipe(PipeEndpoint(name), settings);
  std::printf("listening on %s (lower integrity levels %s); Ctrl+C ends\n", listener->EndpointText().c_str(),
              settings.allowLowerIntegrity ? "admitted" : "refused");
  std::fflush(stdout);
  std::mutex mutex;
  listener->Start([&](std::unique_ptr<detail::Socket> socket) {
    const auto refusal = socket->Open(settings.handshakeTimeoutMs);
    const auto peer = socket->Peer();
    std::lock_guard lock(mutex);
    std::printf("client %s: user %s, %s\n", socket->PeerName().c_str(), peer.user.value_or("unknown").c_str(),
                refusal ? ("REFUSED: " + *refusal).c_str() : "accepted");
    std::fflush(stdout);
  });
  std::condition_variable never;
  std::unique_lock lock(mutex);
  never.wait(lock, [] { return false; });
  return 0;
}

int Connect(const std::string& name) {
  try {
    auto socket = detail::ConnectToPipe(PipeEndpoint(name), ipc2::GetSettings());
    std::printf("accepted the server: pipe owned by %s\n", socket->Peer().user.value_or("?").c_str());
    return 0;
  } catch (const ipc2::Error& e) {
    std::printf("%s\n", e.what());
    return 1;
  }
}

int Squat(const std::string& name, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    std::printf("not a security descriptor: %s (error %lu)\n", sddl.c_str(), GetLastError());
    return 2;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const std::string path = "\\\\.\\pipe\\" + name;
  std::printf("squatting on %s with %s; Ctrl+C ends\n", path.c_str(), sddl.c_str());
  std::fflush(stdout);
  for (;;) {
    HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
      std::printf("cannot make the pipe: error %lu\n", GetLastError());
      return 1;
    }
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED ||
        GetLastError() == ERROR_NO_DATA) {
      size_t received = 0;
      char buffer[256];
      DWORD read = 0;
      while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        received += read;
      }
      std::printf("a client came and went: %zu bytes received\n", received);
      std::fflush(stdout);
    }
    CloseHandle(pipe);
  }
}

int Describe(const std::string& name) {
  const std::string path = "\\\\.\\pipe\\" + name;
  HANDLE pipe = CreateFileA(path.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %s: error %lu\n", path.c_str(), GetLastError());
    return 1;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(pipe);
  char* text = nullptr;
  if (error != ERROR_SUCCESS ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
          &text, nullptr)) {
    std::printf("cannot read the descriptor of %s: error %lu\n", path.c_str(), error ? error : GetLastError());
    return 1;
  }
  std::printf("%s\n", text);
  LocalFree(text);
  LocalFree(descriptor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "whoami" && argc == 2) return WhoAmI();
    if (command == "serve" && argc == 3) return Serve(argv[2]);
    if (command == "connect" && argc == 3) return Connect(argv[2]);
    if (command == "squat" && argc == 4) return Squat(argv[2], argv[3]);
    if (command == "describe" && argc == 3) return Describe(argv[2]);
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: ipc2_pipe_probe whoami | serve NAME | connect NAME | squat NAME SDDL | describe NAME\n");
  return 2;
}
