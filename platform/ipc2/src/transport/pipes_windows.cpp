// SPDX-License-Identifier: MIT
// Named pipes in overlapped mode, so that every wait can end on a timeout or on Shutdown from another
// thread. A pipe is created for its user only: its security descriptor admits that user and
// LocalSystem, FILE_FLAG_FIRST_PIPE_INSTANCE keeps anyone else from taking the name first, and
// PIPE_REJECT_REMOTE_CLIENTS keeps it off the network.
#include "transport/pipes.h"

#if defined(_WIN32)

#  include <windows.h>
// windows.h first: sddl.h needs its types.
#  include <sddl.h>

#  include <algorithm>
#  include <atomic>
#  include <chrono>
#  include <cstring>
#  include <map>
#  include <mutex>
#  include <thread>
#  include <utility>
#  include <vector>

#  include "base/runtimetrace.h"
#  include "ipc2/error.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

constexpr DWORD kPipeBufferBytes = 64 * 1024;
// How long a client waits for a free instance of a busy pipe. A server makes its next instance right
// after each connection, so a pipe stays busy only when nobody listens any more and the instances
// left are connections of a former server.
constexpr auto kBusyPipeWait = std::chrono::seconds(2);

std::wstring Widen(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(size, 0)), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  }
  return wide;
}

std::wstring PipePath(const Endpoint& endpoint) { return L"\\\\.\\pipe\\" + Widen(endpoint.path); }

std::string ErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text ? std::string(text, length) : std::string();
  if (text) {
    LocalFree(text);
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return (message.empty() ? "error" : message) + " (" + std::to_string(error) + ")";
}

// Owns one kernel handle.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }
  HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle = nullptr) {
    if (*this) {
      CloseHandle(handle_);
    }
    handle_ = handle;
  }
  HANDLE Release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_;
};

HANDLE NewEvent() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    throw Error("cannot create an event: " + ErrorText(GetLastError()));
  }
  return event;
}

std::optional<std::string> UserOfToken(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return std::nullopt;
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  char* text = nullptr;
  if (!ConvertSidToStringSidA(user->User.Sid, &text)) {
    return std::nullopt;
  }
  std::string sid(text);
  LocalFree(text);
  return sid;
}

// The user of a process, from its token; nothing when the process or its token cannot be opened
// (a process of another user usually cannot be, which then counts as a stranger).
std::optional<std::string> UserOfProcess(ULONG processId) {
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) {
    return std::nullopt;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(process.Get(), TOKEN_QUERY, &token)) {
    return std::nullopt;
  }
  OwnedHandle tokenHolder(token);
  return UserOfToken(token);
}

// The process at the other end of a connected pipe and its user (client end: the server process).
PeerIdentity PeerOfPipe(HANDLE pipe, bool isServerEnd, ULONG& processId) {
  PeerIdentity peer;
  peer.carriesUser = true;
  processId = 0;
  const BOOL known =
      isServerEnd ? GetNamedPipeClientProcessId(pipe, &processId) : GetNamedPipeServerProcessId(pipe, &processId);
  if (known) {
    peer.user = UserOfProcess(processId);
  }
  return peer;
}

// Pipe names for which this process holds server instances, and which of them it listens on.
// FILE_FLAG_FIRST_PIPE_INSTANCE fails while any instance exists, so a server registered again while
// connections of its former registration are still open makes its instances without the flag: the
// name is still this process's own.
class HeldNames {
 public:
  static HeldNames& Get() {
    static auto* names = new HeldNames;
    return *names;
  }
  // Nothing when another listener of this process has the name; else whether instances are held.
  std::optional<bool> IsHeldWithoutListener(const std::wstring& name) {
    std::lock_guard lock(mutex_);
    if (listening_.count(name) > 0) {
      return std::nullopt;
    }
    return held_.count(name) > 0;
  }
  // A token that holds the name while it lives: for an instance, or for a listener.
  std::shared_ptr<void> Hold(const std::wstring& name, bool listener = false) {
    std::lock_guard lock(mutex_);
    auto& counts = listener ? listening_ : held_;
    ++counts[name];
    return std::shared_ptr<void>(nullptr, [this, name, &counts](void*) {
      std::lock_guard lock(mutex_);
      if (--counts[name] == 0) {
        counts.erase(name);
      }
    });
  }

 private:
  std::mutex mutex_;
  std::map<std::wstring, int> held_;
  std::map<std::wstring, int> listening_;
};

// One connected end of a pipe. Reads go through a buffer of the socket's own so that WaitReadable can
// leave a read pending when its time is up; the next read or wait picks it up. The handle is closed
// once Shutdown has been called and no call is using it any more.
class PipeSocket final : public Socket {
 public:
  PipeSocket(HANDLE pipe, std::string peerName, PeerIdentity peer, std::shared_ptr<void> nameHold)
      : pipe_(pipe),
        peerName_(std::move(peerName)),
        peer_(std::move(peer)),
        nameHold_(std::move(nameHold)),
        readEvent_(NewEvent()),
        writeEvent_(NewEvent()),
        shutdownEvent_(NewEvent()),
        readBuffer_(kPipeBufferBytes) {}

  ~PipeSocket() override { Shutdown(); }

  bool WriteAll(const void* header, size_t headerSize, const void* payload, size_t payloadSize) override {
    if (!Enter()) {
      return false;
    }
    bool written = false;
    {
      std::lock_guard lock(writeMutex_);
      if (headerSize + payloadSize <= kPipeBufferBytes) {
        // One write, so the reader wakes once per frame.
        gatherBuffer_.resize(headerSize + payloadSize);
        std::memcpy(gatherBuffer_.data(), header, headerSize);
        if (payloadSize > 0) {
          std::memcpy(gatherBuffer_.data() + headerSize, payload, payloadSize);
        }
        written = WriteLocked(gatherBuffer_.data(), gatherBuffer_.size());
      } else {
        written = WriteLocked(header, headerSize) && WriteLocked(payload, payloadSize);
      }
    }
    Leave();
    return written;
  }

  bool WriteAll(const void* data, size_t size) override {
    if (!Enter()) {
      return false;
    }
    bool written = false;
    {
      std::lock_guard lock(writeMutex_);
      written = WriteLocked(data, size);
    }
    Leave();
    return written;
  }

  size_t ReadSome(void* data, size_t size) override {
    if (!Enter()) {
      return 0;
    }
    size_t n = 0;
    if (AwaitRead(INFINITE) && readStart_ < readEnd_) {
      n = std::min(size, readEnd_ - readStart_);
      std::memcpy(data, readBuffer_.data() + readStart_, n);
      readStart_ += n;
    }
    Leave();
    return n;
  }

  bool WaitReadable(int64_t timeoutMs) override {
    if (!Enter()) {
      return true;
    }
    const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(std::min<int64_t>(timeoutMs, INFINITE - 1));
    const bool ready = AwaitRead(timeout);
    Leave();
    return ready;
  }

  void Shutdown() override {
    std::lock_guard lock(mutex_);
    if (shutDown_) {
      return;
    }
    shutDown_ = true;
    SetEvent(shutdownEvent_.Get());
    if (busy_ == 0) {
      CloseLocked();
    }
  }

  std::string PeerName() const override { return peerName_; }
  PeerIdentity Peer() const override { return peer_; }

 private:
  // Every call that uses the handle is counted, so that Shutdown closes it only when none does.
  bool Enter() {
    std::lock_guard lock(mutex_);
    if (shutDown_) {
      return false;
    }
    ++busy_;
    return true;
  }

  void Leave() {
    std::lock_guard lock(mutex_);
    if (--busy_ == 0 && shutDown_) {
      CloseLocked();
    }
  }

  void CloseLocked() {
    if (!pipe_) {
      return;
    }
    if (readPending_) {
      DWORD ignored = 0;
      CancelIoEx(pipe_.Get(), &readOverlapped_);
      GetOverlappedResult(pipe_.Get(), &readOverlapped_, &ignored, TRUE);
      readPending_ = false;
    }
    // Closing (rather than disconnecting) leaves what was written readable for the peer.
    pipe_.Reset();
    nameHold_.reset();
  }

  // Waits for the I/O on `overlapped` or for Shutdown; true when the I/O completed, with its count.
  bool Complete(OVERLAPPED& overlapped, HANDLE event, DWORD timeout, DWORD& count, bool& timedOut) {
    const HANDLE waits[2] = {event, shutdownEvent_.Get()};
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, timeout);
    timedOut = woken == WAIT_TIMEOUT;
    if (timedOut) {
      return false;
    }
    if (woken != WAIT_OBJECT_0) {
      CancelIoEx(pipe_.Get(), &overlapped);
      GetOverlappedResult(pipe_.Get(), &overlapped, &count, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe_.Get(), &overlapped, &count, TRUE) != 0;
  }

  bool WriteLocked(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const auto chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
      writeOverlapped_ = OVERLAPPED{};
      writeOverlapped_.hEvent = writeEvent_.Get();
      if (!WriteFile(pipe_.Get(), bytes, chunk, nullptr, &writeOverlapped_) && GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      DWORD written = 0;
      bool timedOut = false;
      if (!Complete(writeOverlapped_, writeEvent_.Get(), INFINITE, written, timedOut) || written == 0) {
        return false;
      }
      bytes += written;
      size -= written;
    }
    return true;
  }

  // True when buffered bytes or the end can be reported within the timeout. Only one thread reads
  // at a time (the frame reader), so the read state needs no lock.
  bool AwaitRead(DWORD timeout) {
    while (readStart_ == readEnd_ && !readEnded_) {
      if (!readPending_) {
        readOverlapped_ = OVERLAPPED{};
        readOverlapped_.hEvent = readEvent_.Get();
        if (!ReadFile(pipe_.Get(), readBuffer_.data(), kPipeBufferBytes, nullptr, &readOverlapped_) &&
            GetLastError() != ERROR_IO_PENDING) {
          readEnded_ = true;  // broken pipe: the peer has gone
          break;
        }
        readPending_ = true;
      }
      DWORD count = 0;
      bool timedOut = false;
      const bool completed = Complete(readOverlapped_, readEvent_.Get(), timeout, count, timedOut);
      if (timedOut) {
        return false;
      }
      readPending_ = false;
      if (!completed) {
        readEnded_ = true;
        break;
      }
      // A zero-byte write by the peer completes a read with nothing: read again.
      readStart_ = 0;
      readEnd_ = count;
    }
    return true;
  }

  OwnedHandle pipe_;
  const std::string peerName_;
  const PeerIdentity peer_;
  std::shared_ptr<void> nameHold_;
  OwnedHandle readEvent_;
  OwnedHandle writeEvent_;
  OwnedHandle shutdownEvent_;

  std::mutex mutex_;  // guards shutDown_, busy_ and the handle's lifetime
  bool shutDown_ = false;
  int busy_ = 0;

  std::mutex writeMutex_;
  OVERLAPPED writeOverlapped_{};
  std::vector<unsigned char> gatherBuffer_;

  OVERLAPPED readOverlapped_{};
  bool readPending_ = false;
  bool readEnded_ = false;
  std::vector<unsigned char> readBuffer_;
  size_t readStart_ = 0;
  size_t readEnd_ = 0;
};

// The security descriptor of a pipe: full access for the current user and LocalSystem, nobody else
// (a protected DACL, so nothing is inherited).
class PipeSecurity {
 public:
  PipeSecurity() {
    const std::string sid = CurrentUserSid();
    if (sid.empty()) {
      throw ProtocolError("cannot read the current user's SID: " + ErrorText(GetLastError()));
    }
    const std::wstring sddl = L"D:P(A;;GA;;;" + Widen(sid) + L")(A;;GA;;;SY)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
      throw ProtocolError("cannot make the pipe's security descriptor: " + ErrorText(GetLastError()));
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  ~PipeSecurity() { LocalFree(descriptor_); }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

HANDLE CreateInstance(const std::wstring& path, bool first, PipeSecurity& security) {
  return CreateNamedPipeW(path.c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, security.Attributes());
}

// Keeps one instance of the pipe waiting for a client; each connected instance becomes a socket and
// the next is made before the socket is handed on.
class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring path, std::string endpointText, HANDLE firstInstance,
               std::unique_ptr<PipeSecurity> security)
      : path_(std::move(path)),
        endpointText_(std::move(endpointText)),
        security_(std::move(security)),
        listenerHold_(HeldNames::Get().Hold(path_, true)),
        instance_(firstInstance),
        instanceHold_(HeldNames::Get().Hold(path_)),
        connectEvent_(NewEvent()),
        stopEvent_(NewEvent()) {}

  ~PipeListener() override { Stop(); }

  void Start(std::function<void(std::unique_ptr<Socket>)> onAccept) override {
    onAccept_ = std::move(onAccept);
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() override {
    if (stopped_.exchange(true)) {
      return;
    }
    SetEvent(stopEvent_.Get());
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    instance_.Reset();
    instanceHold_.reset();
    listenerHold_.reset();
  }

  std::string EndpointText() const override { return endpointText_; }

 private:
  bool Stopping() const { return WaitForSingleObject(stopEvent_.Get(), 0) == WAIT_OBJECT_0; }

  // Waits for a client on the current instance; false when the listener stops.
  bool AwaitClient() {
    OVERLAPPED overlapped{};
    overlapped.hEvent = connectEvent_.Get();
    if (ConnectNamedPipe(instance_.Get(), &overlapped)) {
      return true;
    }
    switch (GetLastError()) {
      case ERROR_PIPE_CONNECTED:
        return true;
      case ERROR_IO_PENDING:
        break;
      case ERROR_NO_DATA:
        // The client came and went before it was seen: free the instance for the next one.
        DisconnectNamedPipe(instance_.Get());
        return !Stopping() && AwaitClient();
      default:
        IPC2_TRACE("PipeListener::Run",
                   "cannot wait for clients on " + endpointText_ + ": " + ErrorText(GetLastError()));
        return false;
    }
    const HANDLE waits[2] = {connectEvent_.Get(), stopEvent_.Get()};
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    DWORD ignored = 0;
    if (woken != WAIT_OBJECT_0) {
      CancelIoEx(instance_.Get(), &overlapped);
      GetOverlappedResult(instance_.Get(), &overlapped, &ignored, TRUE);
      return false;
    }
    if (!GetOverlappedResult(instance_.Get(), &overlapped, &ignored, TRUE)) {
      DisconnectNamedPipe(instance_.Get());
      return !Stopping() && AwaitClient();
    }
    return true;
  }

  void Run() {
    while (!Stopping() && AwaitClient()) {
      HANDLE next = INVALID_HANDLE_VALUE;
      while ((next = CreateInstance(path_, false, *security_)) == INVALID_HANDLE_VALUE) {
        IPC2_TRACE("PipeListener::Run",
                   "cannot make the next instance of " + endpointText_ + ": " + ErrorText(GetLastError()));
        if (WaitForSingleObject(stopEvent_.Get(), 100) == WAIT_OBJECT_0) {
          return;
        }
      }
      HANDLE connected = instance_.Release();
      std::shared_ptr<void> connectedHold = std::exchange(instanceHold_, HeldNames::Get().Hold(path_));
      instance_.Reset(next);
      ULONG processId = 0;
      PeerIdentity peer = PeerOfPipe(connected, true, processId);
      std::string peerName =
          endpointText_ + " (peer process " + std::to_string(processId) + ", user " + peer.user.value_or("?") + ")";
      onAccept_(
          std::make_unique<PipeSocket>(connected, std::move(peerName), std::move(peer), std::move(connectedHold)));
    }
  }

  const std::wstring path_;
  const std::string endpointText_;
  std::unique_ptr<PipeSecurity> security_;
  std::shared_ptr<void> listenerHold_;
  OwnedHandle instance_;  // waiting for the next client
  std::shared_ptr<void> instanceHold_;
  OwnedHandle connectEvent_;
  OwnedHandle stopEvent_;
  std::function<void(std::unique_ptr<Socket>)> onAccept_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  OwnedHandle tokenHolder(token);
  return UserOfToken(token).value_or("");
}

std::string DefaultPipeName(const std::string& component) {
  std::string name = "ipc2-" + CurrentUserSid() + "-" + component;
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

std::unique_ptr<Socket> ConnectToPipe(const Endpoint& endpoint) {
  const std::wstring path = PipePath(endpoint);
  const std::string text = endpoint.Text();
  const auto giveUp = std::chrono::steady_clock::now() + kBusyPipeWait;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: the server may learn who the client is but cannot act as it.
    pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      break;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      throw ConnectError("no server at " + text);
    }
    if (error == ERROR_ACCESS_DENIED) {
      throw ConnectError("cannot connect to " + text + ": access denied (the pipe admits only the user who serves it)");
    }
    if (error != ERROR_PIPE_BUSY) {
      throw ConnectError("cannot connect to " + text + ": " + ErrorText(error));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw ConnectError("no server at " + text + " (every instance of the pipe stayed busy for " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kBusyPipeWait).count()) +
                         " s)");
    }
    WaitNamedPipeW(path.c_str(), static_cast<DWORD>(std::min<int64_t>(left.count(), 1000)));
  }
  ULONG processId = 0;
  PeerIdentity peer = PeerOfPipe(pipe, false, processId);
  return std::make_unique<PipeSocket>(pipe, text, std::move(peer), nullptr);
}

std::unique_ptr<Listener> ListenOnPipe(const Endpoint& endpoint) {
  const std::wstring path = PipePath(endpoint);
  auto security = std::make_unique<PipeSecurity>();
  const std::optional<bool> ours = HeldNames::Get().IsHeldWithoutListener(path);
  if (!ours) {
    throw ProtocolError("cannot listen on " + endpoint.Text() + ": a server is already listening there");
  }
  HANDLE first = CreateInstance(path, !*ours, *security);
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
      throw ProtocolError("cannot listen on " + endpoint.Text() + ": a server is already listening there");
    }
    throw ProtocolError("cannot listen on " + endpoint.Text() + ": " + ErrorText(error));
  }
  return std::make_unique<PipeListener>(path, endpoint.Text(), first, std::move(security));
}

}  // namespace zyk::proglibs::ipc2::detail

#endif  // _WIN32
