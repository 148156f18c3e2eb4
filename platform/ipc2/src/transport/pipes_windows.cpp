// SPDX-License-Identifier: MIT
// Named pipes in overlapped mode, so that every wait can end on a timeout or on Shutdown from another
// thread.
//
// Who is who. The server writes its own user as the pipe's owner (an elevated administrator's default
// owner would be the Administrators group) and its integrity level as the pipe's label, and admits
// its user and LocalSystem only (a protected DACL); PIPE_REJECT_REMOTE_CLIENTS keeps the pipe off the
// network. A client reads the owner and the label of the pipe it opened before it writes a byte: the
// owner must be its own user or LocalSystem, the label at least its own level (a process cannot write
// a label above its own level, so a lower process that took the name first shows a lower label).
// The server reads each client's user and level from the client's token: it impersonates the client
// (identification level suffices, and is all a client of ours grants) once the client's first bytes
// are in, then reverts. Process ids are named in trace texts only: they can be stale or reused.
//
// The name. FILE_FLAG_FIRST_PIPE_INSTANCE keeps anyone else from holding the name when the server
// starts; every instance made without it (each next instance, and a server registered again while
// its former connections are open) is checked to belong to a pipe this process owns, so an instance
// never joins a pipe that a stranger made when the name lapsed.
#include "transport/pipes.h"

#if defined(_WIN32)

#  include <windows.h>
// windows.h first: sddl.h and aclapi.h need its types.
#  include <aclapi.h>
#  include <sddl.h>

#  include <algorithm>
#  include <atomic>
#  include <chrono>
#  include <condition_variable>
#  include <cstdlib>
#  include <cstring>
#  include <deque>
#  include <exception>
#  include <functional>
#  include <map>
#  include <mutex>
#  include <random>
#  include <string>
#  include <thread>
#  include <utility>
#  include <vector>

#  include "base/runtimetrace.h"
#  include "base/thread.h"
#  include "ipc2/error.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

constexpr DWORD kPipeBufferBytes = 64 * 1024;
// Instances kept waiting for clients, so that a burst of connects finds free ones while the listener
// hands on a connection and makes its replacement. At most 63: one wait covers them and the stop event.
constexpr size_t kWaitingInstances = 32;
// A client of a busy pipe looks for a free instance at least this often.
constexpr int64_t kBusySliceMs = 250;
// While an instance cannot be made (the system is out of resources), the listener tries again this often.
constexpr DWORD kInstanceRetryMs = 100;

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
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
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

// Owns memory the system allocated with LocalAlloc.
struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

OwnedHandle NewEvent() {
  OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    throw Error("cannot create an event: " + ErrorText(GetLastError()));
  }
  return event;
}

std::optional<std::string> SidText(PSID sid) {
  char* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) {
    return std::nullopt;
  }
  LocalMemory holder(text);
  return std::string(text);
}

// The level of an integrity SID (S-1-16-<level>): its last part.
uint32_t LevelOfSid(PSID sid) {
  const UCHAR parts = *GetSidSubAuthorityCount(sid);
  return parts == 0 ? 0 : static_cast<uint32_t>(*GetSidSubAuthority(sid, parts - 1));
}

std::vector<unsigned char> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) {
    return {};
  }
  return buffer;
}

std::optional<std::string> UserOfToken(HANDLE token) {
  const auto buffer = TokenInformation(token, TokenUser);
  if (buffer.empty()) {
    return std::nullopt;
  }
  return SidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

std::optional<uint32_t> IntegrityOfToken(HANDLE token) {
  const auto buffer = TokenInformation(token, TokenIntegrityLevel);
  if (buffer.empty()) {
    return std::nullopt;
  }
  return LevelOfSid(reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid);
}

// What the security descriptor of a pipe says about its creator: the owner, and the level of its
// integrity label (an unlabelled object counts as medium, as Windows takes it). The descriptor is
// the pipe's, whichever of its instances the handle belongs to.
struct PipeOwner {
  std::optional<std::string> user;
  uint32_t integrity = kMediumIntegrity;
};

std::optional<PipeOwner> OwnerOfPipe(HANDLE pipe, DWORD& error) {
  PSID owner = nullptr;
  PACL labels = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  error = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &owner,
                          nullptr, nullptr, &labels, &descriptor);
  if (error != ERROR_SUCCESS) {
    return std::nullopt;
  }
  LocalMemory holder(descriptor);
  PipeOwner result;
  result.user = SidText(owner);
  for (DWORD i = 0; labels != nullptr && i < labels->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(labels, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      result.integrity = LevelOfSid(&static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->SidStart);
    }
  }
  return result;
}

// The client at the other end of a server end, from the client's own token: this thread impersonates
// the client (possible once the client's first bytes were read), opens its token as itself, and
// reverts before it reads anything.
struct ClientToken {
  std::optional<std::string> user;
  std::optional<uint32_t> integrity;
  std::string failure;
};

ClientToken IdentifyClient(HANDLE pipe) {
  ClientToken client;
  if (!ImpersonateNamedPipeClient(pipe)) {
    client.failure = "cannot identify the client: " + ErrorText(GetLastError());
    return client;
  }
  HANDLE token = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  const DWORD openError = GetLastError();
  if (!RevertToSelf()) {
    // A thread that cannot stop acting as another user must not run on.
    IPC2_TRACE("PipeSocket::Open", "cannot revert to self after reading a client's token: " + ErrorText(GetLastError()));
    std::abort();
  }
  if (!opened) {
    client.failure = "cannot read the client's token: " + ErrorText(openError);
    return client;
  }
  OwnedHandle holder(token);
  client.user = UserOfToken(token);
  client.integrity = IntegrityOfToken(token);
  return client;
}

// Pauses of clients that wait for a busy pipe differ between threads.
std::minstd_rand& BackOffRandom() {
  thread_local std::minstd_rand random(static_cast<unsigned>(GetCurrentThreadId()) ^
                                       static_cast<unsigned>(GetTickCount64()));
  return random;
}

// The thread that starts the reads parked sockets leave pending. Windows cancels the I/O a thread
// started when the thread ends (under Wine even for handles of a completion port), and the workers
// that park sockets end when idle; this thread never does. One call at a time, waited for.
class ReadStarter {
 public:
  static ReadStarter& Shared() {
    static auto* starter = new ReadStarter;
    return *starter;
  }

  // Runs `start` on the starter's thread and returns once it has; false when the thread cannot be
  // started (the caller then does without).
  bool Run(const std::function<void()>& start) {
    std::unique_lock lock(mutex_);
    if (!running_) {
      if (auto failure = StartDetachedThread([this] { Loop(); }, size_t{64} * 1024)) {
        IPC2_TRACE_REPEATED(startFailure_, "PipeSocket::WatchReadable", "cannot start the pipe read starter: " + *failure);
        return false;
      }
      running_ = true;
    }
    const uint64_t ticket = ++asked_;
    queue_.push_back(&start);
    wake_.notify_all();
    done_.wait(lock, [&] { return finished_ >= ticket; });
    return true;
  }

 private:
  ReadStarter() = default;

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      const std::function<void()>* start = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*start)();
      lock.lock();
      ++finished_;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<const std::function<void()>*> queue_;
  uint64_t asked_ = 0;
  uint64_t finished_ = 0;
  bool running_ = false;
  RepeatedFaultTrace startFailure_;
};

std::mutex& HookMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::function<void(const std::string&)>& Hook() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}

void RunHook(const std::string& step) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(HookMutex());
    hook = Hook();
  }
  if (hook) {
    hook(step);
  }
}

// Pipe names for which this process holds server instances, and which of them it listens on.
// FILE_FLAG_FIRST_PIPE_INSTANCE fails while any instance exists, so a server registered again while
// connections of its former registration are still open makes its instances without the flag (and
// checks whose pipe they join).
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

// The server end's part in a connection: who it admits.
struct ServerEnd {
  bool allowLowerIntegrity = false;
};

// One connected end of a pipe. Reads go through a buffer of the socket's own so that WaitReadable can
// leave a read pending when its time is up; the next read or wait picks it up. A parked socket
// (WatchReadable) has its read started by the read starter and waited for by the system's thread
// pool. The handle is closed
// once Shutdown has been called and no call is using it any more. A server end knows its client only
// once Open has read the client's token; until then its peer has no user, which refuses it.
class PipeSocket final : public Socket {
 public:
  PipeSocket(OwnedHandle&& pipe, std::string peerName, PeerIdentity peer, std::shared_ptr<void> nameHold,
             std::optional<ServerEnd> serverEnd)
      : pipe_(std::move(pipe)),
        peerName_(std::move(peerName)),
        peer_(std::move(peer)),
        serverEnd_(serverEnd),
        nameHold_(std::move(nameHold)),
        readEvent_(NewEvent()),
        writeEvent_(NewEvent()),
        shutdownEvent_(NewEvent()),
        readBuffer_(kPipeBufferBytes) {}

  // A parked socket's wait goes first, and with it any call back under way: none comes afterwards.
  ~PipeSocket() override {
    HANDLE wait = nullptr;
    std::function<void()> onReadable;
    {
      std::lock_guard lock(mutex_);
      wait = std::exchange(readWait_, nullptr);
      onReadable = std::move(onReadable_);
    }
    if (wait != nullptr) {
      UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    }
    Shutdown();
  }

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

  // The pending read is started by the read starter and waited for by the system's thread pool,
  // not by a thread of ours. Shutdown cancels the read (as it closes the handle), which calls back
  // too, so a parked connection ends.
  bool WatchReadable(std::function<void()> onReadable) override {
    if (!Enter()) {
      return false;
    }
    bool watched = false;
    std::function<void()> unused;
    bool started = false;
    if (readStart_ == readEnd_ && !readEnded_ && TakeBackRead() &&
        ReadStarter::Shared().Run([this, &started] { started = StartRead(); }) && started) {
      std::lock_guard lock(mutex_);
      onReadable_ = std::move(onReadable);
      // Under the lock: a read that has completed already calls back at once, and must find the wait.
      watched = RegisterWaitForSingleObject(&readWait_, readEvent_.Get(), &PipeSocket::ReadCompleted, this, INFINITE,
                                            WT_EXECUTEONLYONCE) != 0;
      if (!watched) {
        readWait_ = nullptr;
        unused = std::move(onReadable_);
        onReadable_ = nullptr;
      }
    }
    Leave();
    return watched;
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

  std::string PeerName() const override {
    std::lock_guard lock(mutex_);
    return peerName_;
  }

  PeerIdentity Peer() const override {
    std::lock_guard lock(mutex_);
    return peer_;
  }

  // The server end identifies its client from the client's token once its first bytes are in (within
  // the handshake time), and refuses a client of another user or of a lower integrity level.
  std::optional<std::string> Open(int64_t timeoutMs) override {
    if (!serverEnd_) {
      return std::nullopt;
    }
    if (!Enter()) {
      return "the connection was closed";
    }
    std::optional<std::string> refusal;
    const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(std::min<int64_t>(timeoutMs, INFINITE - 1));
    if (!AwaitRead(timeout)) {
      refusal = "it sent nothing within " + std::to_string(timeoutMs) + " ms";
    } else if (readStart_ == readEnd_) {
      refusal = "it left before it sent anything";
    } else {
      refusal = Identify();
    }
    Leave();
    return refusal;
  }

 private:
  std::optional<std::string> Identify() {
    const ClientToken client = IdentifyClient(pipe_.Get());
    if (!client.failure.empty()) {
      return client.failure;
    }
    {
      std::lock_guard lock(mutex_);
      peer_.user = client.user;
      peerName_.insert(peerName_.size() - 1, ", user " + client.user.value_or("?"));
    }
    if (auto refusal = RefusalOfClient(Peer())) {
      return refusal;
    }
    const std::optional<uint32_t> own = CurrentIntegrity();
    if (!client.integrity || !own) {
      return std::string("the integrity level of the client or of this server cannot be read");
    }
    return RefusalOfClientIntegrity(*client.integrity, *own, serverEnd_->allowLowerIntegrity);
  }

  // The thread pool's call once the read a parked socket waits for has completed.
  static void CALLBACK ReadCompleted(void* context, BOOLEAN /*timedOut*/) {
    static_cast<PipeSocket*>(context)->OnReadCompleted();
  }

  void OnReadCompleted() {
    HANDLE wait = nullptr;
    std::function<void()> onReadable;
    {
      std::lock_guard lock(mutex_);
      wait = std::exchange(readWait_, nullptr);
      onReadable = std::move(onReadable_);
      onReadable_ = nullptr;
    }
    if (wait == nullptr) {
      return;  // the destructor took the wait, and waits for this call to return
    }
    // Without waiting, as a call back may: the system frees the wait once this call returns.
    UnregisterWaitEx(wait, nullptr);
    // Nothing of the socket is used from here on: whoever takes the connection on may end it.
    try {
      onReadable();
    } catch (const std::exception& e) {
      IPC2_TRACE("PipeSocket::WatchReadable", std::string("handing on a readable connection failed: ") + e.what());
    }
  }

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

  // Cancels the pending read, which this thread (or one before it) may have started, keeping what it
  // read; true when nothing was read and the end has not come.
  bool TakeBackRead() {
    if (!readPending_) {
      return true;
    }
    CancelIoEx(pipe_.Get(), &readOverlapped_);
    DWORD count = 0;
    const bool completed = GetOverlappedResult(pipe_.Get(), &readOverlapped_, &count, TRUE) != 0;
    const DWORD error = completed ? ERROR_SUCCESS : GetLastError();
    readPending_ = false;
    if (completed) {
      readStart_ = 0;
      readEnd_ = count;
    } else if (error != ERROR_OPERATION_ABORTED) {
      readEnded_ = true;
    }
    return readStart_ == readEnd_ && !readEnded_;
  }

  // Starts a read into the buffer unless one is pending; false when the peer has gone.
  bool StartRead() {
    if (readPending_) {
      return true;
    }
    readOverlapped_ = OVERLAPPED{};
    readOverlapped_.hEvent = readEvent_.Get();
    if (!ReadFile(pipe_.Get(), readBuffer_.data(), kPipeBufferBytes, nullptr, &readOverlapped_) &&
        GetLastError() != ERROR_IO_PENDING) {
      readEnded_ = true;  // broken pipe: the peer has gone
      return false;
    }
    readPending_ = true;
    return true;
  }

  // True when buffered bytes or the end can be reported within the timeout. Only one thread reads
  // at a time (the frame reader), so the read state needs no lock.
  bool AwaitRead(DWORD timeout) {
    while (readStart_ == readEnd_ && !readEnded_) {
      if (!StartRead()) {
        break;
      }
      DWORD count = 0;
      bool timedOut = false;
      const bool completed = Complete(readOverlapped_, readEvent_.Get(), timeout, count, timedOut);
      const DWORD error = completed ? ERROR_SUCCESS : GetLastError();
      if (timedOut) {
        return false;
      }
      readPending_ = false;
      // The system cancels a read when the thread that started it ends, which takes nothing from
      // the pipe: read again.
      if (!completed && error == ERROR_OPERATION_ABORTED && WaitForSingleObject(shutdownEvent_.Get(), 0) != WAIT_OBJECT_0) {
        continue;
      }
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
  std::string peerName_;  // guarded by mutex_, like peer_
  PeerIdentity peer_;
  const std::optional<ServerEnd> serverEnd_;
  std::shared_ptr<void> nameHold_;
  OwnedHandle readEvent_;
  OwnedHandle writeEvent_;
  OwnedHandle shutdownEvent_;

  mutable std::mutex mutex_;  // guards shutDown_, busy_, the handle's lifetime, who the peer is and the watch
  bool shutDown_ = false;
  int busy_ = 0;
  HANDLE readWait_ = nullptr;  // while parked: the thread pool's wait for readEvent_
  std::function<void()> onReadable_;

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

// The security descriptor of a pipe: this user as the owner, full access for this user and
// LocalSystem and nobody else (a protected DACL, so nothing is inherited), and this process's
// integrity level as the label. The label's no-write-up policy keeps processes of a lower level from
// opening the pipe at all, unless the server admits them; the level is written either way, for the
// clients to read.
class PipeSecurity {
 public:
  explicit PipeSecurity(bool allowLowerIntegrity) {
    user_ = CurrentUserSid();
    if (user_.empty()) {
      throw ProtocolError("cannot read the current user's SID: " + ErrorText(GetLastError()));
    }
    const std::optional<uint32_t> level = CurrentIntegrity();
    if (!level) {
      throw ProtocolError("cannot read this process's integrity level: " + ErrorText(GetLastError()));
    }
    integrity_ = *level;
    const std::wstring user = Widen(user_);
    const std::wstring sddl = L"O:" + user + L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)S:(ML;;" +
                              (allowLowerIntegrity ? L"" : L"NW") + L";;;S-1-16-" + std::to_wstring(integrity_) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      throw ProtocolError("cannot make the pipe's security descriptor: " + ErrorText(GetLastError()));
    }
    descriptor_.reset(descriptor);
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor;
    attributes_.bInheritHandle = FALSE;
  }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
  const std::string& User() const { return user_; }
  uint32_t Integrity() const { return integrity_; }

 private:
  std::string user_;
  uint32_t integrity_ = 0;
  LocalMemory descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// A new server instance, or why there is none; `foreign` when the name belongs to another pipe.
struct NewInstance {
  OwnedHandle pipe;
  DWORD error = ERROR_SUCCESS;
  std::string failure;
  bool foreign = false;
};

NewInstance CreateInstance(const std::wstring& path, bool first, PipeSecurity& security) {
  NewInstance made;
  made.pipe.Reset(CreateNamedPipeW(
      path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
      kPipeBufferBytes, kPipeBufferBytes, 0, security.Attributes()));
  if (!made.pipe) {
    made.error = GetLastError();
    made.failure = ErrorText(made.error);
    return made;
  }
  // The descriptor is the pipe's, set by whoever made its first instance: ours unless the name was
  // taken by someone else before this instance joined it.
  DWORD error = ERROR_SUCCESS;
  const std::optional<PipeOwner> owner = OwnerOfPipe(made.pipe.Get(), error);
  if (!owner) {
    made.pipe.Reset();
    made.error = error;
    made.failure = "cannot read the pipe's owner: " + ErrorText(error);
  } else if (owner->user != security.User() || owner->integrity < security.Integrity()) {
    made.pipe.Reset();
    made.foreign = true;
    made.failure = "the pipe of that name belongs to user " + owner->user.value_or("?") + " at integrity level " +
                   IntegrityText(owner->integrity) + ", not to this server (another process took the name)";
  }
  return made;
}

// Keeps kWaitingInstances instances of the pipe waiting for clients; each connected instance becomes
// a socket and is replaced by a new one. Whatever goes wrong with one connection is traced and the
// listener goes on; what stops the listener itself (the name taken by another pipe, a wait that
// fails) is traced, closes the waiting instances and is kept as Failure.
class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring path, std::string endpointText, const Settings& settings)
      : path_(std::move(path)),
        endpointText_(std::move(endpointText)),
        security_(settings.allowLowerIntegrity),
        allowLowerIntegrity_(settings.allowLowerIntegrity),
        stopEvent_(NewEvent()) {
    const std::optional<bool> ours = HeldNames::Get().IsHeldWithoutListener(path_);
    if (!ours) {
      throw ProtocolError("cannot listen on " + endpointText_ + ": a server is already listening there");
    }
    listenerHold_ = HeldNames::Get().Hold(path_, true);
    for (size_t i = 0; i < kWaitingInstances; ++i) {
      auto instance = std::make_unique<Instance>();
      instance->event = NewEvent();
      NewInstance made = CreateInstance(path_, i == 0 && !*ours, security_);
      if (!made.pipe) {
        if (made.error == ERROR_ACCESS_DENIED || made.error == ERROR_PIPE_BUSY) {
          throw ProtocolError("cannot listen on " + endpointText_ + ": a server is already listening there");
        }
        throw ProtocolError("cannot listen on " + endpointText_ + ": " + made.failure);
      }
      instance->pipe = std::move(made.pipe);
      instance->hold = HeldNames::Get().Hold(path_);
      instances_.push_back(std::move(instance));
    }
  }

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
        return;  // the thread closes its instances as it ends
      }
      thread_.join();
    }
    CloseInstances();
    listenerHold_.reset();
  }

  std::string EndpointText() const override { return endpointText_; }

  std::string Failure() const override {
    std::lock_guard lock(failureMutex_);
    return failure_;
  }

 private:
  // One instance of the pipe and its wait for a client.
  struct Instance {
    OwnedHandle pipe;
    std::shared_ptr<void> hold;
    OwnedHandle event;
    OVERLAPPED overlapped{};
    bool waiting = false;  // a ConnectNamedPipe is pending
  };

  bool Stopping() const { return WaitForSingleObject(stopEvent_.Get(), 0) == WAIT_OBJECT_0; }

  void Run() {
    try {
      Serve();
    } catch (const std::exception& e) {
      Fail(e.what());
    } catch (...) {
      Fail("an unknown exception");
    }
    CloseInstances();
  }

  // Closes the instances first: once Failure says so, no client finds an instance nobody serves.
  void Fail(const std::string& reason) {
    CloseInstances();
    IPC2_TRACE("PipeListener::Run", "stopped listening on " + endpointText_ + ": " + reason +
                                        "; no client can connect until the server is registered again");
    std::lock_guard lock(failureMutex_);
    failure_ = reason;
  }

  void Serve() {
    std::vector<HANDLE> waits;
    std::vector<Instance*> waiting;
    while (!Stopping()) {
      bool missing = false;
      for (auto& instance : instances_) {
        // A client that is connected already is taken at once; its instance is replaced.
        while ((instance->pipe || Renew(*instance)) && !instance->waiting && StartWaiting(*instance)) {
          TakeConnection(*instance);
        }
        missing = missing || !instance->pipe;
      }
      RunHook("wait");
      waits.assign(1, stopEvent_.Get());
      waiting.clear();
      for (auto& instance : instances_) {
        if (instance->waiting) {
          waits.push_back(instance->event.Get());
          waiting.push_back(instance.get());
        }
      }
      const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE,
                                                 missing ? kInstanceRetryMs : INFINITE);
      if (woken == WAIT_OBJECT_0 || woken == WAIT_TIMEOUT) {
        continue;
      }
      if (woken == WAIT_FAILED || woken >= WAIT_OBJECT_0 + waits.size()) {
        throw Error("cannot wait for clients: " + ErrorText(GetLastError()));
      }
      Instance& instance = *waiting[woken - WAIT_OBJECT_0 - 1];
      instance.waiting = false;
      DWORD ignored = 0;
      if (GetOverlappedResult(instance.pipe.Get(), &instance.overlapped, &ignored, FALSE)) {
        TakeConnection(instance);
      } else {
        // The client came and went before it was taken: the instance waits again.
        DisconnectNamedPipe(instance.pipe.Get());
      }
    }
  }

  // Gives the instance a new pipe instance; false when none can be made now (tried again shortly).
  bool Renew(Instance& instance) {
    NewInstance made = CreateInstance(path_, false, security_);
    if (made.foreign) {
      throw Error(made.failure);
    }
    if (!made.pipe) {
      IPC2_TRACE_REPEATED(instanceTrace_, "PipeListener::Run",
                          "cannot make another instance of " + endpointText_ + ": " + made.failure);
      return false;
    }
    instance.hold = HeldNames::Get().Hold(path_);
    instance.pipe = std::move(made.pipe);
    return true;
  }

  // Starts waiting for a client on the instance; true when one is connected already. A client that
  // connected and left before it was seen frees the instance, and the wait starts again (a loop:
  // any number of such clients may come).
  bool StartWaiting(Instance& instance) {
    while (!Stopping()) {
      instance.overlapped = OVERLAPPED{};
      instance.overlapped.hEvent = instance.event.Get();
      ResetEvent(instance.event.Get());
      if (ConnectNamedPipe(instance.pipe.Get(), &instance.overlapped)) {
        return true;
      }
      const DWORD error = GetLastError();
      if (error == ERROR_PIPE_CONNECTED) {
        return true;
      }
      if (error == ERROR_IO_PENDING) {
        instance.waiting = true;
        return false;
      }
      if (error != ERROR_NO_DATA) {
        throw Error("cannot wait for clients: " + ErrorText(error));
      }
      DisconnectNamedPipe(instance.pipe.Get());
    }
    return false;
  }

  // Hands the connected instance on as a socket; the instance is left empty for Renew. A failure
  // here costs this connection only (its handle is closed on the way out).
  void TakeConnection(Instance& instance) {
    OwnedHandle pipe = std::move(instance.pipe);
    std::shared_ptr<void> hold = std::move(instance.hold);
    instance.waiting = false;
    try {
      RunHook("accept");
      ULONG processId = 0;
      GetNamedPipeClientProcessId(pipe.Get(), &processId);
      std::string peerName = endpointText_ + " (client process " + std::to_string(processId) + ")";
      onAccept_(std::make_unique<PipeSocket>(std::move(pipe), std::move(peerName), PeerIdentity{true, std::nullopt},
                                             std::move(hold), ServerEnd{allowLowerIntegrity_}));
    } catch (const std::exception& e) {
      IPC2_TRACE_REPEATED(acceptTrace_, "PipeListener::Run",
                          "dropped a connection on " + endpointText_ + ": " + e.what());
    } catch (...) {
      IPC2_TRACE_REPEATED(acceptTrace_, "PipeListener::Run",
                          "dropped a connection on " + endpointText_ + ": an unknown exception");
    }
  }

  // Cancels the waits and closes the instances, so that no client finds one nobody serves.
  void CloseInstances() {
    for (auto& instance : instances_) {
      if (instance->waiting) {
        DWORD ignored = 0;
        CancelIoEx(instance->pipe.Get(), &instance->overlapped);
        GetOverlappedResult(instance->pipe.Get(), &instance->overlapped, &ignored, TRUE);
        instance->waiting = false;
      }
      instance->pipe.Reset();
      instance->hold.reset();
    }
  }

  const std::wstring path_;
  const std::string endpointText_;
  PipeSecurity security_;
  const bool allowLowerIntegrity_;
  std::shared_ptr<void> listenerHold_;
  std::vector<std::unique_ptr<Instance>> instances_;  // used by the listener's thread only, while it runs
  OwnedHandle stopEvent_;
  std::function<void(std::unique_ptr<Socket>)> onAccept_;
  RepeatedFaultTrace instanceTrace_;
  RepeatedFaultTrace acceptTrace_;
  mutable std::mutex failureMutex_;
  std::string failure_;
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

std::optional<uint32_t> CurrentIntegrity() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return std::nullopt;
  }
  OwnedHandle tokenHolder(token);
  return IntegrityOfToken(token);
}

std::string DefaultPipeName(const std::string& component) {
  std::string name = "ipc2-" + CurrentUserSid() + "-" + component;
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

std::unique_ptr<Socket> ConnectToPipe(const Endpoint& endpoint, const Settings& settings) {
  const std::wstring path = PipePath(endpoint);
  const std::string text = endpoint.Text();
  // A busy pipe (every instance taken) is waited for as long as a handshake may take.
  const int64_t busyWaitMs = std::clamp<int64_t>(settings.handshakeTimeoutMs, 1, INT32_MAX);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyWaitMs);
  OwnedHandle pipe;
  int busyTries = 0;
  for (;;) {
    // Identification only: the server may learn who the client is but cannot act as it.
    pipe.Reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      break;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      throw ConnectError("no server at " + text);
    }
    if (error == ERROR_ACCESS_DENIED) {
      throw ConnectError("cannot connect to " + text +
                         ": access denied (the pipe admits only the user who serves it, at the server's integrity "
                         "level or above unless it admits lower ones)");
    }
    if (error != ERROR_PIPE_BUSY) {
      throw ConnectError("cannot connect to " + text + ": " + ErrorText(error));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw ConnectError("cannot connect to " + text + ": the server is busy (no instance of its pipe came free within " +
                         std::to_string(busyWaitMs) + " ms)");
    }
    // Every client waiting for the pipe wakes when an instance comes free, and all but one find it
    // taken again. So only the first wait is for the pipe; after that a client pauses for a random
    // time that grows with its tries, so that a crowd does not flood the system with retries (under
    // Wine the crowd's waits starved the server itself). 0 would mean the pipe's default time.
    if (++busyTries == 1) {
      WaitNamedPipeW(path.c_str(), static_cast<DWORD>(std::clamp<int64_t>(left.count(), 1, kBusySliceMs)));
    } else {
      const int64_t longest = std::min<int64_t>({kBusySliceMs, int64_t{2} << std::min(busyTries, 16), left.count()});
      Sleep(static_cast<DWORD>(std::uniform_int_distribution<int64_t>(1, std::max<int64_t>(longest, 1))(BackOffRandom())));
    }
  }
  // Whose pipe this is, before a byte is written: a server of another user learns nothing.
  DWORD error = ERROR_SUCCESS;
  const std::optional<PipeOwner> owner = OwnerOfPipe(pipe.Get(), error);
  std::optional<std::string> refusal;
  if (!owner) {
    refusal = "cannot read the owner of the pipe: " + ErrorText(error);
  } else if (!(refusal = RefusalOfServer(PeerIdentity{true, owner->user}))) {
    const std::optional<uint32_t> own = CurrentIntegrity();
    refusal = own ? RefusalOfServerIntegrity(owner->integrity, *own)
                  : std::optional<std::string>("cannot read this process's integrity level");
  }
  if (refusal) {
    IPC2_TRACE("ConnectToPipe", "refused the server at " + text + ": " + *refusal);
    throw ConnectError("refusing to connect to " + text + ": " + *refusal);
  }
  return std::make_unique<PipeSocket>(std::move(pipe), text, PeerIdentity{true, owner->user}, nullptr, std::nullopt);
}

std::unique_ptr<Listener> ListenOnPipe(const Endpoint& endpoint, const Settings& settings) {
  return std::make_unique<PipeListener>(PipePath(endpoint), endpoint.Text(), settings);
}

void SetPipeListenerHookForTesting(std::function<void(const std::string& step)> hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace zyk::proglibs::ipc2::detail

#endif  // _WIN32
