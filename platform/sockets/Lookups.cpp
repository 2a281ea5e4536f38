// Asynchronous host and service look-ups on a bounded set of helper threads.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/runtime/Settings.h"
#include "platform/sockets/Internal.h"
#include "platform/sockets/Sockets.h"
#include "platform/threads/Threads.h"

namespace platform {

namespace {

struct TRequest {
  HWND Window = nullptr;
  uint32_t Msg = 0;
  TAsyncHandle Handle = 0;
};

// Pending requests by handle. A request that is no longer here (cancelled
// or answered) never touches its buffer again.
// Look-ups run on at most MaxLookupThreads threads at once, so a resolver
// that hangs cannot pile up threads; later requests queue (MaxQueuedLookups
// at most, then a request fails with WSAENOBUFS) and a cancelled one that is
// still queued is dropped.
constexpr int MaxLookupThreads = 4;
constexpr std::size_t MaxQueuedLookups = 64;

struct TJob {
  TAsyncHandle Handle = 0;
  std::function<void()> Run;
};

struct TRequests {
  std::mutex Mutex;
  std::condition_variable Released;
  bool Held = false;
  TAsyncHandle Next = 1;
  std::map<TAsyncHandle, TRequest> Pending;
  std::deque<TJob> Queue;
  int Running = 0;  // helper threads
};

TRequests& Requests() {
  static TRequests* requests = new TRequests;  // helper threads may outlive main
  return *requests;
}

struct THostAnswer {
  int Error = 0;
  THostEntry Entry;
};

// What the answer takes of the buffer when packed as a host entry.
constexpr std::size_t EntryHead = 16;
constexpr std::size_t PointerSize = 4;

// The system's address of either family as the layer's record.
bool FromSockaddr(const sockaddr* address, TNetAddress& out) {
  out = TNetAddress();
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    out.Length = 4;
    std::memcpy(out.Bytes.data(), &in.sin_addr.s_addr, 4);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    out.Length = 16;
    std::memcpy(out.Bytes.data(), &in6.sin6_addr, 16);
    out.Scope = in6.sin6_scope_id;
    return true;
  }
  return false;
}

THostAnswer ResolveHost(const std::string& name) {
  THostAnswer answer;
  if (name.empty() || name.size() > 255) {
    answer.Error = WSAHOST_NOT_FOUND;
    return answer;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  const int result = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (result != 0) {
    switch (result) {
      case EAI_AGAIN: answer.Error = WSATRY_AGAIN; break;
      case EAI_FAIL: answer.Error = WSANO_RECOVERY; break;
#ifdef EAI_NODATA
      case EAI_NODATA: answer.Error = WSANO_DATA; break;
#endif
      case EAI_MEMORY: answer.Error = WSAENOBUFS; break;
      default: answer.Error = WSAHOST_NOT_FOUND; break;
    }
    return answer;
  }
  THostEntry& entry = answer.Entry;
  entry.Name = list->ai_canonname ? list->ai_canonname : name;
  entry.Name = entry.Name.substr(0, 255);
  // The head, the name, and the ends of the alias and address lists.
  std::size_t used = EntryHead + entry.Name.size() + 1 + 2 * PointerSize;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    TNetAddress address;
    if (!ai->ai_addr || !FromSockaddr(ai->ai_addr, address)) continue;
    if (std::find(entry.Addresses.begin(), entry.Addresses.end(), address) != entry.Addresses.end())
      continue;
    used += PointerSize + address.Length;
    if (used > HostAnswerBytes) break;
    entry.Addresses.push_back(address);
  }
  freeaddrinfo(list);
  if (entry.Addresses.empty()) answer.Error = WSANO_DATA;
  return answer;
}

struct TServiceAnswer {
  int Error = 0;
  TServiceEntry Entry;
};

// Calls each line of an ordinary file (at most MaxServicesLine characters
// of it; the rest of a longer line is skipped) until lineFound says stop.
// A device or FIFO named by the setting reads as an empty file.
constexpr std::size_t MaxServicesLine = 255;

template <class TLineFound>
void ForEachServicesLine(const std::string& file, TLineFound lineFound) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  std::string line;
  char block[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (block[i] != '\n') {
        if (line.size() < MaxServicesLine) line += block[i];
      } else if (lineFound(line)) {
        ::close(fd);
        return;
      } else {
        line.clear();
      }
    }
  }
  // The end of the file ends its last line.
  if (!line.empty()) lineFound(line);
  ::close(fd);
}

TServiceAnswer FindService(const std::string& file, const std::string& name, const std::string& protocol) {
  TServiceAnswer answer;
  answer.Error = WSANO_DATA;
  ForEachServicesLine(file, [&](std::string line) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string service, portAndProtocol, alias;
    if (!(words >> service >> portAndProtocol)) return false;
    const std::size_t slash = portAndProtocol.find('/');
    if (slash == std::string::npos || portAndProtocol.compare(slash + 1, std::string::npos, protocol) != 0)
      return false;
    std::vector<std::string> aliases;
    while (words >> alias) aliases.push_back(alias);
    if (service != name && std::find(aliases.begin(), aliases.end(), name) == aliases.end()) return false;
    const std::string digits = portAndProtocol.substr(0, slash);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const unsigned long port = std::stoul(digits);
    if (port > 65535) return false;
    answer.Error = 0;
    answer.Entry.Name = service;
    answer.Entry.Aliases = std::move(aliases);
    answer.Entry.Port = HostToNetwork16(static_cast<uint16_t>(port));
    answer.Entry.Protocol = protocol;
    return true;
  });
  return answer;
}

// A helper thread: runs its first job, then whatever has queued meanwhile.
uint32_t RunJobs(TJob job) {
  TRequests& r = Requests();
  for (;;) {
    job.Run();
    std::lock_guard<std::mutex> lock(r.Mutex);
    if (r.Queue.empty()) {
      --r.Running;
      return 0;
    }
    job = std::move(r.Queue.front());
    r.Queue.pop_front();
  }
}

// Runs work on a helper thread; its answer is delivered through finish
// unless the request was cancelled meanwhile. 0 when it cannot be taken.
template <class TWork, class TFinish>
TAsyncHandle StartRequest(HWND window, uint32_t msg, TWork work, TFinish finish) {
  if (!sockets_detail::Started()) {
    sockets_detail::Fail(WSANOTINITIALISED);
    return 0;
  }
  TRequests& r = Requests();
  TJob job;
  bool newThread = false;
  {
    std::lock_guard<std::mutex> lock(r.Mutex);
    if (r.Running >= MaxLookupThreads && r.Queue.size() >= MaxQueuedLookups) {
      sockets_detail::Fail(WSAENOBUFS);
      return 0;
    }
    job.Handle = r.Next++;
    r.Pending[job.Handle] = TRequest{window, msg, job.Handle};
    job.Run = [handle = job.Handle, work = std::move(work), finish = std::move(finish)]() mutable {
      TRequests& r = Requests();
      {
        std::unique_lock<std::mutex> lock(r.Mutex);
        r.Released.wait(lock, [&] { return !r.Held; });
        if (!r.Pending.count(handle)) return;  // cancelled while queued
      }
      auto answer = work();
      TRequest request;
      {
        std::lock_guard<std::mutex> lock(r.Mutex);
        auto it = r.Pending.find(handle);
        if (it == r.Pending.end()) return;  // cancelled: the buffer is no longer ours to write
        request = it->second;
        r.Pending.erase(it);
        finish(answer);
      }
      PostMessage(request.Window, request.Msg, static_cast<WPARAM>(handle),
                  WSAMakeReply(0, static_cast<uint16_t>(answer.Error)));
    };
    newThread = r.Running < MaxLookupThreads;
    if (newThread) ++r.Running;
    else r.Queue.push_back(job);
  }
  const TAsyncHandle handle = job.Handle;
  if (newThread) {
    const HANDLE thread = CreateThread([job = std::move(job)]() mutable { return RunJobs(std::move(job)); });
    if (!thread) {
      std::lock_guard<std::mutex> lock(r.Mutex);
      --r.Running;
      r.Pending.erase(handle);
      sockets_detail::Fail(WSAENOBUFS);
      return 0;
    }
    CloseHandle(thread);
  }
  return handle;
}

}  // namespace

TAsyncHandle WSAAsyncGetHostByName(HWND Window, uint32_t Msg, std::string_view Name,
                                   std::shared_ptr<THostEntry> Buffer) {
  if (!Buffer) {
    sockets_detail::Fail(WSAEFAULT);
    return 0;
  }
  return StartRequest(
      Window, Msg, [name = std::string(Name)] { return ResolveHost(name); },
      [Buffer](THostAnswer& answer) {
        if (answer.Error == 0) *Buffer = std::move(answer.Entry);
      });
}

TAsyncHandle WSAAsyncGetServByName(HWND Window, uint32_t Msg, std::string_view Name, std::string_view Protocol,
                                   std::shared_ptr<TServiceEntry> Buffer) {
  if (!Buffer) {
    sockets_detail::Fail(WSAEFAULT);
    return 0;
  }
  return StartRequest(
      Window, Msg,
      [file = Settings().Services, name = std::string(Name), protocol = std::string(Protocol)] {
        return FindService(file, name, protocol);
      },
      [Buffer](TServiceAnswer& answer) {
        if (answer.Error == 0) *Buffer = std::move(answer.Entry);
      });
}

int WSACancelAsyncRequest(TAsyncHandle Handle) {
  TRequests& r = Requests();
  std::lock_guard<std::mutex> lock(r.Mutex);
  if (r.Pending.erase(Handle) == 0) return sockets_detail::Fail(WSAEINVAL);
  std::erase_if(r.Queue, [Handle](const TJob& job) { return job.Handle == Handle; });
  return 0;
}

namespace testing {

void HoldLookups(bool Hold) {
  TRequests& r = Requests();
  {
    std::lock_guard<std::mutex> lock(r.Mutex);
    r.Held = Hold;
  }
  r.Released.notify_all();
}

int LookupThreads() {
  TRequests& r = Requests();
  std::lock_guard<std::mutex> lock(r.Mutex);
  return r.Running;
}

}  // namespace testing

}  // namespace platform
