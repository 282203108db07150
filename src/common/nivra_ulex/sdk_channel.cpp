/*
 * Maps channel names to factories for the channel implementations and gives the program one shared
 * channel. createInterfaceFromId builds a fresh instance from the registry on each call;
 * getChannelInterface makes the Corvane channel once and keeps it.
 */
#include "common/nivra_ulex/sdk_channel.h"

#include <functional>
#include <mutex>
#include <unordered_map>

namespace sdk_channel {

namespace {

using Factory = std::function<std::shared_ptr<UlexChannelInterface>()>;

const std::unordered_map<std::string, Factory>& ChannelRegistry() {
  // The map is built once on first use, and each factory call returns a new instance.
  static const std::unordered_map<std::string, Factory> registry = {
      {HalcyonUlexChannel::kName, [] { return std::make_shared<UlexChannelInterfaceImpl<HalcyonUlexChannel>>(); }},
      {CorvaneUlexChannel::kName, [] { return std::make_shared<UlexChannelInterfaceImpl<CorvaneUlexChannel>>(); }},
  };
  return registry;
}

}  // namespace

std::shared_ptr<UlexChannelInterface> UlexChannelInterface::createInterfaceFromId(const std::string& channel_name) {
  const auto& registry = ChannelRegistry();
  auto it = registry.find(channel_name);
  return it == registry.end() ? nullptr : it->second();
}

std::shared_ptr<UlexChannelInterface> getChannelInterface() {
  static const std::shared_ptr<UlexChannelInterface> channel = [] {
    auto made = UlexChannelInterface::createInterfaceFromId(CorvaneUlexChannel::kName);
    // The Corvane implementation is built directly as a fallback, so the kept channel is never
    // null.
    return made ? made : std::make_shared<UlexChannelInterfaceImpl<CorvaneUlexChannel>>();
  }();
  return channel;
}

}  // namespace sdk_channel
