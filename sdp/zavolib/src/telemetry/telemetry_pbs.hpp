// Telemetry records: small owning wrappers over the plain (protobuf-c)
// records of the client-notifications and client-time messages, and the
// builders and release functions of an event's extra data.
//
// Each wrapper derives from its message record, so that a pointer to the
// wrapper converts to a pointer to the message, and adds the members that own
// what the message points at. Records and their texts are allocated with
// malloc/free; records built elsewhere in the library (steering, discovery,
// log upload, upgrade) are handed over and released here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_notifications.pb-c.h"
#include "client_time.pb-c.h"
#include "zavolib/telemetry_api.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib::pbs {

using PbClientErrors = Proto__ClientNotifications__ClientErrors;
using PbClientEvent = Proto__ClientNotifications__ClientEvent;
using PbExtraData = Proto__ClientNotifications__ClientEventExtraData;
using PbClientStats = Proto__ClientNotifications__ClientStats;
using PbClientStatsItem = Proto__ClientNotifications__ClientStatsItem;
using PbClientUserInfo = Proto__ClientNotifications__ClientUserInfo;
using PbCandidatePop = Proto__ClientNotifications__CandidatePop;
using PbDnsPopDiscoveryResult = Proto__ClientNotifications__ClientDnsPopDiscoveryResult;
using PbConnCacheReport = Proto__ClientNotifications__ClientConnectionCacheReport;
using PbConnCacheCheck = Proto__ClientNotifications__ClientConnectionCacheCheck;
using PbSteeringConnectResult = Proto__ClientNotifications__ClientSteeringConnectResult;
using PbOfficeModeWsData = Proto__ClientNotifications__OfficeModeNotificationWsData;
using PbChain = Proto__ClientNotifications__Chain;
using PbChainPhase = Proto__ClientNotifications__ChainPhase;
using PbPhaseStep = Proto__ClientNotifications__PhaseStep;
using PbTimeInformation = Proto__ClientTime__ClientTimeInformation;
using PbTimeInformationElement = Proto__ClientTime__ClientTimeInformationElement;

// ---------------------------------------------------------------- release

// Frees one extra-data record and everything it owns (null is accepted).
void freeExtraData(log_desc* log, PbExtraData* extra);
void telemetryFreeDnsPopDiscoveryResult(PbDnsPopDiscoveryResult* r);
void telemetryFreeConnectionCacheReport(PbConnCacheReport* r);
void telemetryFreeSteeringConnectResult(PbSteeringConnectResult* r);
void telemetryFreeOfficeModeWsData(PbOfficeModeWsData* r);
void telemetryFreeChain(PbChain* r);
void telemetryFreeChainPhase(PbChainPhase* r);
void telemetryFreePhaseStep(PbPhaseStep* r);
namespace detail {
// Frees each non-null entry, then the array; nothing for an empty span.
void telemetryFreeCandidatePops(PbCandidatePop** pops, size_t count);
}  // namespace detail

// Owner of one extra-data record: frees it through freeExtraData when reset
// or destroyed, but only while `owner` is set (a cleared flag leaves the
// record to whoever made it).
struct ExtraDataDeleter {
  bool owner = true;
  log_desc* log = nullptr;
  void operator()(PbExtraData* extra) const {
    if (owner) freeExtraData(log, extra);
  }
};
using ExtraDataHolder = std::unique_ptr<PbExtraData, ExtraDataDeleter>;
// A new zeroed, initialised extra-data record in an owning holder (empty when
// the allocation fails).
ExtraDataHolder allocExtraData(log_desc* log);

template <typename T>
using RecordHolder = std::unique_ptr<T, void (*)(T*)>;

// ----------------------------------------------------------------- records

class ClientTimeInformation;

class ClientError : public PbClientErrors {
 public:
  ClientError() { reset(); }
  ClientError(const ClientError& other);
  ClientError& operator=(ClientError other) noexcept;  // copy and swap
  // Initialises the message; stops the process when the schema does not
  // have exactly the three fields this wrapper is written for.
  void reset();
  void swap(ClientError& other) noexcept;
};

class ClientUserInfo : public PbClientUserInfo {
 public:
  ClientUserInfo() { reset(); }
  void reset();
};

class ClientStats : public PbClientStats {
 public:
  ClientStats();
  ClientStats(const ClientStats&) = delete;
  ClientStats& operator=(const ClientStats&) = delete;

  std::map<uint32_t, uint64_t>& items() { return items_; }
  // Packs the map into the message: items in ascending id order.
  void finalize() { initListOfItems(); }

 private:
  void initListOfItems();
  std::map<uint32_t, uint64_t> items_;
  std::vector<PbClientStatsItem> records_;
  std::vector<PbClientStatsItem*> pointers_;
};

class ClientTimeInformationElement : public PbTimeInformationElement {
 public:
  ClientTimeInformationElement();
  ClientTimeInformationElement(const ClientTimeInformationElement&) = delete;
  ClientTimeInformationElement& operator=(const ClientTimeInformationElement&) = delete;

  void setEventId(uint32_t id) { event_id = id; }
  void setDuration(uint64_t ms) { duration_ms = ms; }
  void setName(std::string name);

 private:
  friend class ClientTimeInformation;
  std::shared_ptr<ClientTimeInformation> submoduleRef_;
  std::string name_;
};

class ClientTimeInformation : public PbTimeInformation {
 public:
  ClientTimeInformation();
  ClientTimeInformation(const ClientTimeInformation&) = delete;
  ClientTimeInformation& operator=(const ClientTimeInformation&) = delete;

  void setCategory(Proto__ClientTime__ClientTimeCategory category) { type = category; }
  void prepareAddElement(std::unique_ptr<ClientTimeInformationElement> element);
  void addSubmodule(std::shared_ptr<ClientTimeInformation> info);
  void completeAddElement();
  void finalize(uint64_t totalMs);

  const std::vector<std::unique_ptr<ClientTimeInformationElement>>& elements() const { return elements_; }

 private:
  std::vector<std::unique_ptr<ClientTimeInformationElement>> elements_;
  std::vector<PbTimeInformationElement*> pointers_;
  std::unique_ptr<ClientTimeInformationElement> pending_;
};

class ClientEvent : public PbClientEvent {
 public:
  ClientEvent(log_desc* log, Proto__ClientNotifications__EventType type);
  ~ClientEvent();
  ClientEvent(const ClientEvent&) = delete;
  ClientEvent& operator=(const ClientEvent&) = delete;

  bool setError(const PbClientErrors* errors);
  void setExtraData(ExtraDataHolder holder);
  void setClientTimeInformation(std::shared_ptr<ClientTimeInformation> info);
  void freeExtraData();
  const ClientError* error() const { return error_.get(); }

 private:
  log_desc* log_;
  std::shared_ptr<ClientTimeInformation> timeInfo_;
  std::unique_ptr<ClientError> error_;
};

// ---------------------------------------------------------------- builders

RecordHolder<PbDnsPopDiscoveryResult> telemetryCreateDnsPopDiscoveryResult(
    log_desc* log, Proto__ClientNotifications__ClientDnsResolveMethod method, bool behindEdgelet,
    const zavo_sorted_pops* sortedPops);
RecordHolder<PbConnCacheReport> telemetryCreateConnCacheReport(log_desc* log,
                                                               const zavo_telemetry_connection_cache_report& report);

}  // namespace zavo::zavolib::pbs
