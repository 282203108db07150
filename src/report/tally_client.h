// The analytics SDK's front: configure once, give the parameters every
// event carries, report events by name. Every event becomes one request
// that the transport manager uploads in the background and keeps in the
// request store until the service accepted it. Nothing here reports an
// error to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "report/tally_types.h"

class TallyRequest;

class TallyClient {
 public:
  // Stores the configuration (debug mode swaps in the debug app key and
  // keeps the SDK log; otherwise the log is off for good), fixes the INI
  // paths and starts the transport manager. Returns once the store is open.
  static void InitSDK(const TallyConfig& config);
  // Stops the transport manager for good (TransportMgr::Stop).
  static void UninitSDK();

  // Adds the values (repaired to UTF-8) to the common parameters; "A3"
  // becomes the device id when nobody set it.
  static void set_common_params(const ParamMap& params);
  // Prepares the event's parameters and queues one request; never waits
  // for the network. Reports before InitSDK are sent once it ran; reports
  // after UninitSDK are dropped.
  static void Report(const std::string& event_name, const ParamMap& params, Tally::RequestPriority priority);
  // The request Report would queue, for a caller that follows it into the
  // store itself; nullptr when it cannot be encoded.
  static std::shared_ptr<TallyRequest> MakeRequest(const std::string& event_name, const ParamMap& params,
                                                   Tally::RequestPriority priority);

  static const TallyConfig& config();
  static const ParamMap& common_params();
  static void set_common_param_getters(const ParamGetterMap& getters);
  static const ParamGetterMap& common_param_getters();

  // The analytics machine id (".ZPGuid" flavour), 32 lower-case hex digits,
  // the same in every process of the machine.
  static const std::string& TallyDeviceId();

 protected:
  // Event parameters < common parameters < the SDK's fixed keys < getters.
  static ParamMap PrepareParams(const std::string& event_name, const ParamMap& params, int64_t event_time_ms);

  friend class TallyClientTestAccess;
};
