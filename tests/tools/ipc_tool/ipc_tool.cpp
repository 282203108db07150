// ipc_tool: a participant of the platform's IPC for tests and scripts.
//
//   ipc_tool send   --to T --msg M [--content JSON | --contents JSON-ARRAY]
//                   [--from F] [--uac 0|1] [--self] [--no-pid]
//                   [--count N | --for-ms MS] [--rate PER_S] [--size BYTES]
//                   [--until-sent-ms MS] [--stay-ms MS]
//       Sends through the product's Send path (N times, or as often as it
//       can for MS; with --rate at most PER_S a second). Prints one JSON line
//       {"sent","failed","seconds"}; exit 0 when every send succeeded. With
//       --contents each element is sent in turn, the whole list N times.
//       --no-pid leaves the packet's from_process_id out. --until-sent-ms
//       tries each send again until it is taken, for at most MS from the
//       start (a caller that waits for the receiver to appear). With
//       --stay-ms the sender stays alive that long after the line (a caller
//       that a test can make go away).
//   ipc_tool hold   --to T --count N [--uac 0|1]
//       Opens N connections to each receiver of T's channel and never
//       writes: prints {"connected","closed"} once connected, then again
//       whenever receivers have closed more of them, until it is killed.
//   ipc_tool listen --as T [--count N] [--timeout-ms MS] [--global 0|1]
//       Holds T's channel and presence mutex and prints every packet that
//       arrives as one JSON line (flushed). Exit 0 when N packets came (or
//       no N was given), 1 on time-out before N.
//   ipc_tool answer --as T --query Q --reply JSON [--count N] [--timeout-ms MS]
//                   [--delay-ms MS]
//       Starts the IPC layer as T and answers query Q with JSON (after the
//       delay); prints each query's payload as {"query_id","data"}. Exit 0
//       after N answers.
//   ipc_tool query  --to T --query Q [--payload JSON] [--timeout-ms MS]
//                   [--as F] [--uac 0|1] [--count N]
//       Asks T; prints {"code","reply"} (with --count > 1 the summary
//       {"count","answered","p50_us","p99_us","max_us"}).
//   ipc_tool sink   --as T --msg M --count N [--timeout-ms MS]
//       Starts the IPC layer as T, counts packets of message M through the
//       product's receiver and dispatch; prints {"received","seconds"}.
//   ipc_tool wait-ready --as T [--global 0|1] [--timeout-ms MS]
//       Waits until T's presence mutex exists; exit 0 when it does.
//
// Listening commands print "ready" on stderr once they receive.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/client_type.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_querier.h"
#include "ipc/ipc_query_responser.h"
#include "ipc/presence.h"
#include "platform/ipc_channel.h"
#include "platform/named_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Args {
  std::map<std::string, std::string> values;
  bool Has(const std::string& k) const { return values.count(k) != 0; }
  std::string Get(const std::string& k, const std::string& fallback = "") const {
    auto it = values.find(k);
    return it == values.end() ? fallback : it->second;
  }
  long long Int(const std::string& k, long long fallback) const {
    return Has(k) ? std::stoll(Get(k)) : fallback;
  }
};

Args Parse(int argc, char** argv) {
  Args args;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument " + key);
    key = key.substr(2);
    if (key == "self" || key == "no-pid") {
      args.values[key] = "1";
    } else if (i + 1 < argc) {
      args.values[key] = argv[++i];
    } else {
      throw std::runtime_error("missing value of --" + key);
    }
  }
  return args;
}

void PrintLine(const json& j) {
  std::string text = ipc::DumpCompact(j);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Ready() {
  std::fputs("ready\n", stderr);
  std::fflush(stderr);
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ipc::ClientType Type(const Args& args, const std::string& key) {
  return static_cast<ipc::ClientType>(args.Int(key, 0));
}

int Send(const Args& args) {
  ipc::ClientType from = Type(args, "from");
  ipc::ClientType to = Type(args, "to");
  int32_t msg = static_cast<int32_t>(args.Int("msg", 0));
  std::vector<json> contents;
  if (args.Has("contents")) {
    for (const json& c : json::parse(args.Get("contents"))) contents.push_back(c);
  } else {
    contents.push_back(args.Has("content") ? json::parse(args.Get("content")) : json::object());
  }
  if (args.Has("size")) {
    // Pad the payload so that the whole packet text is about `size` bytes.
    for (json& content : contents) {
      ipc::IpcPacket probe(from, to, msg, content, false);
      size_t base = ipc::DumpCompact(json(probe)).size() + 10;
      size_t size = static_cast<size_t>(args.Int("size", 0));
      content["pad"] = std::string(size > base ? size - base : 0, 'p');
    }
  }
  std::optional<bool> uac;
  if (args.Has("uac")) uac = args.Int("uac", 0) != 0;
  long long count = args.Int("count", 1) * static_cast<long long>(contents.size());
  long long sent = 0;
  auto start = Clock::now();
  const auto until = start + std::chrono::milliseconds(args.Int("for-ms", 0));
  const bool timed = args.Has("for-ms");
  if (timed) count = 0;
  const long long rate = args.Int("rate", 0);
  const auto retry_until = start + std::chrono::milliseconds(args.Int("until-sent-ms", 0));
  for (long long i = 0; timed ? Clock::now() < until : i < count; ++i) {
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
    auto packet = std::make_shared<ipc::IpcPacket>(from, to, msg, contents[static_cast<size_t>(i) % contents.size()],
                                                   args.Has("self"));
    if (args.Has("no-pid")) packet->from_process_id.reset();
    bool taken = ipc::IpcContext::Send(packet, uac);
    while (!taken && Clock::now() < retry_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      taken = ipc::IpcContext::Send(packet, uac);
    }
    if (taken) ++sent;
    if (timed) ++count;
  }
  PrintLine({{"sent", sent}, {"failed", count - sent}, {"seconds", Seconds(start)}});
  std::this_thread::sleep_for(std::chrono::milliseconds(args.Int("stay-ms", 0)));
  return sent == count ? 0 : 1;
}

int Listen(const Args& args) {
  ipc::ClientType as = Type(args, "as");
  bool global = args.Has("global") ? args.Int("global", 0) != 0 : ipc::ProcessElevated();
  auto receiver = platform::ipc_channel::Receiver::Listen(ipc::ClientTypeName(as), global);
  if (!receiver) return 2;
  bool exists = false;
  auto presence = platform::NamedMutex::Create(ipc::InitedMutexName(as, global), &exists);
  Ready();
  long long count = args.Int("count", -1);
  long long timeout = args.Int("timeout-ms", count < 0 ? 10000 : 60000);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  long long got = 0;
  platform::ipc_channel::Message m;
  while (count < 0 || got < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (!receiver->Receive(static_cast<int>(left), &m)) continue;
    try {
      PrintLine(ipc::ParseWire(m.bytes));
    } catch (const json::exception&) {
      PrintLine({{"unparsed", std::string(m.bytes.data(), strnlen(m.bytes.data(), m.bytes.size()))}});
    }
    ++got;
  }
  return count < 0 || got >= count ? 0 : 1;
}

// Waits until `done` or the time-out; true when done.
bool WaitUntil(std::mutex& mutex, std::condition_variable& cv, long long timeout_ms, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

int Answer(const Args& args) {
  ipc::IpcContext& context = ipc::IpcContext::Instance();
  json reply = json::parse(args.Get("reply", "{}"));
  int32_t query = static_cast<int32_t>(args.Int("query", 0));
  long long count = args.Int("count", 1);
  std::mutex mutex;
  std::condition_variable cv;
  long long answered = 0;
  auto delay = std::chrono::milliseconds(args.Int("delay-ms", 0));
  context.responser()->Register({query, [&](const json& data) {
                                   PrintLine({{"query_id", query}, {"data", data}});
                                   std::this_thread::sleep_for(delay);
                                   std::lock_guard<std::mutex> lock(mutex);
                                   ++answered;
                                   cv.notify_all();
                                   return reply;
                                 }});
  context.Init(Type(args, "as"));
  Ready();
  bool done = WaitUntil(mutex, cv, args.Int("timeout-ms", 60000), [&] { return answered >= count; });
  // Let the last answer leave before the layer stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  context.Uninit(false);
  return done ? 0 : 1;
}

int Query(const Args& args) {
  ipc::IpcContext& context = ipc::IpcContext::Instance();
  if (args.Has("as")) context.Init(Type(args, "as"));
  json payload = args.Has("payload") ? json::parse(args.Get("payload")) : json::object();
  auto to = Type(args, "to");
  auto query = static_cast<ipc::QueryId>(args.Int("query", 0));
  uint64_t timeout = static_cast<uint64_t>(args.Int("timeout-ms", 5000));
  std::optional<bool> uac;
  if (args.Has("uac")) uac = args.Int("uac", 0) != 0;
  long long count = args.Int("count", 1);
  if (count <= 1) {
    ipc::QueryReply reply = ipc::IpcQuerier::SendQuery(to, query, payload, timeout, uac);
    PrintLine({{"code", reply.code}, {"reply", reply.reply}});
    return reply.code == ipc::QueryReply::kAnswered ? 0 : 1;
  }
  std::vector<double> micros;
  for (long long i = 0; i < count; ++i) {
    auto start = Clock::now();
    ipc::QueryReply reply = ipc::IpcQuerier::SendQuery(to, query, payload, timeout, uac);
    if (reply.code == ipc::QueryReply::kAnswered) {
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  PrintLine({{"count", count},
             {"answered", micros.size()},
             {"p50_us", at(0.5)},
             {"p99_us", at(0.99)},
             {"max_us", micros.empty() ? 0.0 : micros.back()}});
  return static_cast<long long>(micros.size()) == count ? 0 : 1;
}

int Sink(const Args& args) {
  ipc::IpcContext& context = ipc::IpcContext::Instance();
  int32_t msg = static_cast<int32_t>(args.Int("msg", 0));
  long long count = args.Int("count", 1);
  std::atomic<long long> received{0};
  std::atomic<bool> started{false};
  Clock::time_point first;
  std::mutex mutex;
  std::condition_variable cv;
  context.handler()->Register({msg, [&](ipc::IpcPacketPtr) {
                                 if (!started.exchange(true)) first = Clock::now();
                                 if (++received >= count) {
                                   std::lock_guard<std::mutex> lock(mutex);
                                   cv.notify_all();
                                 }
                                 return true;
                               }});
  context.Init(Type(args, "as"));
  Ready();
  bool done = WaitUntil(mutex, cv, args.Int("timeout-ms", 30000), [&] { return received.load() >= count; });
  double seconds = started.load() ? Seconds(first) : 0.0;
  PrintLine({{"received", received.load()}, {"seconds", seconds}});
  context.Uninit(false);
  return done ? 0 : 1;
}

int Hold(const Args& args) {
  const std::string name = ipc::ClientTypeName(Type(args, "to"));
  const bool global = args.Has("uac") ? args.Int("uac", 0) != 0 : ipc::ProcessElevated();
  const long long count = args.Int("count", 1);
  // Room for the connections, within the hard limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) * 2 + 64);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const std::filesystem::path folder = platform::ipc_channel::ChannelFolder(name, global);
  const int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 1;
  std::vector<std::string> sockets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string()[0] != '.') sockets.push_back(entry.path().filename().string());
  }
  std::vector<pollfd> held;
  for (long long i = 0; i < count; ++i) {
    for (const std::string& socket : sockets) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = fmt::format("/proc/self/fd/{}/{}", dir_fd, socket);
      if (path.size() >= sizeof(address.sun_path)) continue;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        continue;
      }
      held.push_back({fd, POLLIN, 0});
    }
  }
  size_t closed = 0;
  PrintLine({{"connected", held.size()}, {"closed", closed}});
  while (true) {
    if (::poll(held.data(), held.size(), -1) <= 0) continue;
    for (pollfd& p : held) {
      if (p.fd >= 0 && p.revents != 0) {
        ::close(p.fd);
        p.fd = -1;  // left alone from now on
        ++closed;
      }
    }
    PrintLine({{"connected", held.size()}, {"closed", closed}});
  }
}

int WaitReady(const Args& args) {
  bool global = args.Has("global") ? args.Int("global", 0) != 0 : ipc::ProcessElevated();
  std::string name = ipc::InitedMutexName(Type(args, "as"), global);
  auto deadline = Clock::now() + std::chrono::milliseconds(args.Int("timeout-ms", 10000));
  while (Clock::now() < deadline) {
    if (platform::NamedMutex::Exists(name)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: ipc_tool send|listen|answer|query|sink|wait-ready|hold --option value ...\n", stderr);
    return 2;
  }
  try {
    std::string command = argv[1];
    Args args = Parse(argc, argv);
    if (command == "send") return Send(args);
    if (command == "listen") return Listen(args);
    if (command == "answer") return Answer(args);
    if (command == "query") return Query(args);
    if (command == "sink") return Sink(args);
    if (command == "wait-ready") return WaitReady(args);
    if (command == "hold") return Hold(args);
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ipc_tool: %s\n", e.what());
  }
  return 2;
}
