// Stand-in device-id module. Its behaviour comes from
// <sysroot>/standins/nivra.json (all optional):
//   {"id": "...", "fail_init_with_params": true, "init_result": 0,
//    "get_id_failures": 2}
// and it appends one JSON line per call to <sysroot>/standins/nivra.jsonl.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Returns "" when VELMARS_SYSROOT is unset, so the paths below then begin at "/standins/...".
std::string Sysroot() {
  const char* root = std::getenv("VELMARS_SYSROOT");
  return root ? root : "";
}

// Parsing without exceptions turns a missing or malformed file into a discarded value. Any
// non-object becomes an empty object, so every c.value(...) falls back to its default.
nlohmann::json Config() {
  std::ifstream in(Sysroot() + "/standins/nivra.json");
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// The file is opened in append mode on each call, one dumped object per line.
void Record(const nlohmann::json& call) {
  std::ofstream(Sysroot() + "/standins/nivra.jsonl", std::ios::app) << call.dump() << "\n";
}

// Counts calls to b for the whole process; it is atomic because callers may be on several threads.
std::atomic<int> g_get_id_calls{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int a1(const char* app_key, int zero, const char* empty1,
                                                         const char* params_json, const char* empty2,
                                                         unsigned char flag) {
  Record({{"call", "a1"},
          {"app_key", app_key ? app_key : ""},
          {"zero", zero},
          {"empty1", empty1 ? empty1 : ""},
          {"params", params_json ? params_json : ""},
          {"empty2", empty2 ? empty2 : ""},
          {"flag", flag}});
  nlohmann::json c = Config();
  // Returns 9 only when the flag is set and params_json is non-empty; otherwise init_result, 0 by
  // default.
  if (c.value("fail_init_with_params", false) && params_json && *params_json) return 9;
  return c.value("init_result", 0);
}

extern "C" __attribute__((visibility("default"))) int b(const char* app_key, char* buffer, int size) {
  Record({{"call", "b"}, {"app_key", app_key ? app_key : ""}, {"size", size}});
  nlohmann::json c = Config();
  // fetch_add returns the earlier count. With get_id_failures 2, the calls seeing 0 and 1 return
  // 5, and the third goes on. The config is re-read on every call.
  if (g_get_id_calls.fetch_add(1) < c.value("get_id_failures", 0)) return 5;
  std::string id = c.value("id", std::string("standin-device-0123456789abcdef"));
  if (size <= 0) return 1;
  // Zero-fills, then copies at most size bytes. For example, size 64 with the 31-character default
  // id leaves 33 zero bytes after it.
  std::memset(buffer, 0, size);
  std::memcpy(buffer, id.data(), id.size() < static_cast<size_t>(size) ? id.size() : static_cast<size_t>(size));
  return 0;
}
