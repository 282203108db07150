// The distribution channel of the maker's id services this build belongs
// to: one small interface, one implementation per channel, chosen by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sdk_channel {

struct ChannelInfo {
  int32_t kind = 0;
  std::string value;
};

class UlexChannelInterface {
 public:
  virtual ~UlexChannelInterface() = default;
  virtual ChannelInfo getChannelInfo() = 0;
  virtual std::string getChannelName() = 0;

  // A new interface of the named channel ("Corvane", "halcyon"); null for
  // an unknown name.
  static std::shared_ptr<UlexChannelInterface> createInterfaceFromId(const std::string& channel_name);
};

struct CorvaneUlexChannel {
  static constexpr const char* kName = "Corvane";
  static constexpr int32_t kKind = 1;
};
struct HalcyonUlexChannel {
  static constexpr const char* kName = "halcyon";
  static constexpr int32_t kKind = 0;
};

template <typename Channel>
class UlexChannelInterfaceImpl : public UlexChannelInterface {
 public:
  ChannelInfo getChannelInfo() override { return {Channel::kKind, ""}; }
  std::string getChannelName() override { return Channel::kName; }
};

// The channel of this program ("Corvane"), made once; lives until exit.
std::shared_ptr<UlexChannelInterface> getChannelInterface();

}  // namespace sdk_channel
