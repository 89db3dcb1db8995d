// The tunnel start: the preflight against a running session, the options and
// settings turned into the library's start-up records, the library context,
// and the hand-over to the connection loop. Also the regional endpoints and
// the other small routines around the start.
#include <SharedFiles/ZVConnectHelper.hpp>
#include <SharedFiles/ZVSharedLogFileManager.hpp>
#include <ZavoSharedUtils/MacUtils.hpp>
#include <ZavoSharedUtils/StartTunnelPreflightEvaluator.hpp>
#include <zavo/crash/crash_reporter.hpp>
#include <zavo/paths/paths.hpp>
#include <zavolib/telemetry_api.h>
#include <zavolib/zavo_auth_hooks.h>
#include <zavolib/zavo_dev_posture_cache.h>
#include <zavolib/zavo_log.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "ProviderSessionInternal.hpp"
#include "TunnelExtension/PacketTunnelProvider.hpp"
#include "TunnelExtension/ProviderLog.hpp"
#include "TunnelExtension/RegionalServiceUrl.hpp"

#ifndef ZAVO_CLIENT_VERSION
#define ZAVO_CLIENT_VERSION "0.0.0"
#endif

namespace zavo {

namespace fs = std::filesystem;

namespace {
constexpr char kStartTunnel[] = "startTunnel(options:completionHandler:)";
constexpr char kRegional[] = "tryGetRegionalServiceUrl()";
constexpr char kPreflight[] = "startPreflightState()";
constexpr char kManaged[] = "switchManagedNetworks(_:enable:)";

// Decimal text as an unsigned 32-bit number: an optional leading "+", then
// digits only; anything else, or an overflow, gives none.
std::optional<std::uint32_t> parseUInt32(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t decimalSetting(const std::optional<std::string>& text, const char* absent) {
  return parseUInt32(text ? *text : std::string(absent)).value_or(0);
}

double nowSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::uint32_t providerDecimal(const std::string& text) { return parseUInt32(text).value_or(0); }

// ---------------------------------------------------------------------------
// Typed reads of the start options and settings: a value of the wrong type,
// or a number outside the field it feeds, counts as absent.

std::string PacketTunnelProvider::readText(const std::string& key) {
  auto v = getUserDefaultsValue(key);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? *s : std::string();
}

std::optional<std::int64_t> PacketTunnelProvider::readInteger(const std::string& key) {
  auto v = getUserDefaultsValue(key);
  if (!v || v->kind() != plist::Kind::integer) return std::nullopt;
  return v->asInt64();
}

std::optional<double> PacketTunnelProvider::readNumber(const std::string& key) {
  auto v = getUserDefaultsValue(key);
  if (!v) return std::nullopt;
  if (v->kind() == plist::Kind::integer) {
    if (auto i = v->asInt64()) return static_cast<double>(*i);
    if (auto u = v->asUInt64()) return static_cast<double>(*u);
    return std::nullopt;
  }
  if (v->kind() == plist::Kind::real) {
    auto d = v->asReal();
    if (d && std::isfinite(*d)) return d;
  }
  return std::nullopt;
}

std::optional<bool> PacketTunnelProvider::readBool(const std::string& key) {
  auto v = getUserDefaultsValue(key);
  if (!v || v->kind() != plist::Kind::boolean) return std::nullopt;
  return v->asBool();
}

std::optional<double> PacketTunnelProvider::readDate(const std::string& key) {
  auto v = getUserDefaultsValue(key);
  if (!v) return std::nullopt;
  auto d = v->asDate();
  if (!d) return std::nullopt;
  return d->secondsSince1970();
}

namespace {
std::optional<std::string> optionalText(const std::optional<plist::Value>& v) {
  if (!v) return std::nullopt;
  if (const auto* s = v->asString()) return *s;
  return std::nullopt;
}
std::optional<std::int32_t> int32Of(std::optional<std::int64_t> v) {
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}
}  // namespace

// ---------------------------------------------------------------------------
// Regional endpoints

std::optional<std::string> PacketTunnelProvider::validatedRegionalUrl(const char* key, const char* service,
                                                                      const char* invalidMessage) {
  auto v = getUserDefaultsValue(key);
  const std::string* url = v ? v->asString() : nullptr;
  if (!url) return std::nullopt;
  const auto domains = ServiceEndpointSettings::current().regionalServiceDomains;
  const auto res = regional_url_validate(url->c_str(), url->size(), service, std::strlen(service) + 1, domains);
  if (res == REGIONAL_URL_VALID) return *url;
  ZV_PROVIDER_LOG(LogFlag::info, kRegional, invalidMessage, static_cast<int>(res));
  return std::nullopt;
}

std::optional<std::string> PacketTunnelProvider::tryGetRegionalServiceUrl() {
  return validatedRegionalUrl("multiRegionClientTelemetryUrl", "client-telemetry",
                              "Telemetry service url is invalid, validation res ");
}

std::optional<std::string> PacketTunnelProvider::tryGetRegionalLogsServiceUrl() {
  return validatedRegionalUrl("multiRegionClientLogsUploladUrl", "client-logs",
                              "Logs upload service url is invalid, validation res ");
}

// ---------------------------------------------------------------------------
// Preflight, options, managed networks

StartTunnelPreflightDecisionValue PacketTunnelProvider::startPreflightState() {
  StartTunnelPreflightEvaluator::Input input;
  input.isZavolibInitialized = zavo_is_initialized() != 0;
  const auto auth = tunnelState();
  input.isTunnelAuthenticated = auth == TunnelAuthStates::AUTHENTICATED ||
                                auth == TunnelAuthStates::AUTHENTICATED_ON_APP_REAUTH ||
                                auth == TunnelAuthStates::AUTHENTICATED_ON_EXT_REAUTH;
  input.isHandlingTraffic = providerStateMachine() == ProviderState::HANDLING_TRAFFIC;
  read([&](const ProviderStoredState& s) {
    input.isZavoLoopRunning = s.onZavoLoop;
    input.isStopOrTeardownInProgress = static_cast<bool>(s.pendingStopCompletion);
  });
  const auto decision = StartTunnelPreflightEvaluator::evaluate(input);
  ZV_PROVIDER_LOG(LogFlag::debug, kPreflight, "start preflight decision: ", static_cast<int>(decision));
  return static_cast<int>(decision);
}

void PacketTunnelProvider::applyOptions(const std::optional<plist::Dictionary>& options) {
  if (!options) {
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "tunnelOptions is nil, connection was initiated by the OS");
  } else if (options->find("startTunnelFromUI") == options->end()) {
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel,
                    "Connection options received without UI start flag - started by OS, ignoring OS-provided options");
  } else {
    lastOptionsFromApp_ = options;
  }
  setTunnelOptions(lastOptionsFromApp_);
}

void PacketTunnelProvider::switchManagedNetworks(const std::optional<std::string>& configuration, bool enable) {
  if (!enable) {
    std::shared_ptr<ManagedNetworkManager> manager;
    update([&](ProviderStoredState& s) {
      manager = std::exchange(s.managedNetworkManager, nullptr);
      s.detectedNetworksIsManaged = false;
    });
    if (manager) manager->stop();
    return;
  }
  auto manager = read([](const ProviderStoredState& s) { return s.managedNetworkManager; });
  if (!manager) {
    manager = seams().makeManagedNetworkManager(*this);
    if (!manager) {
      ZV_PROVIDER_LOG(LogFlag::info, kManaged, "managed-network detection is not available");
      return;
    }
    update([&](ProviderStoredState& s) { s.managedNetworkManager = manager; });
  }
  if (configuration) manager->updateConfiguration(*configuration);
  if (manager->hasConfiguration()) manager->start();
}

// ---------------------------------------------------------------------------
// The start

void PacketTunnelProvider::startTunnel(const std::optional<plist::Dictionary>& options,
                                       netext::NEPacketTunnelProvider::StartCompletion completion) {
  auto suiteFlag = [this](const char* key) {
    if (!env_.suite) return false;
    auto v = env_.suite->object(key);
    return v && v->kind() == plist::Kind::boolean && v->asBool().value_or(false);
  };
  // Step 1: the wrapped completion and the library's file log lines.
  auto systemCompletion = std::make_shared<netext::NEPacketTunnelProvider::StartCompletion>(std::move(completion));
  auto answerSystem = [systemCompletion](const std::optional<netext::NEError>& error) {
    if (*systemCompletion) (*systemCompletion)(error);
  };
  ZVSharedLogFileManager::registerLibraryLogging();

  // Step 2.
  if (exitIfInEmergency("startTunnel", false, [answerSystem] {
        answerSystem(providerError(2, "provider is in emergency-exit teardown"));
      }))
    return;

  // Step 3: the crash reporter, configured once per process; its run marker
  // tells whether the previous run crashed.
  bool crashed = false;
  if (env_.previousRunCrashed) {
    crashed = env_.previousRunCrashed();
  } else {
    if (!crash::CrashReporter::installed()) {
      try {
        crash::CrashReporter::install({paths::logDir(), "TunnelExtension", ZAVO_CLIENT_VERSION});
      } catch (const std::exception& e) {
        ZV_PROVIDER_LOG(LogFlag::error, kStartTunnel, "crash reporter not configured: ", std::string(e.what()));
      }
    }
    crashed = crash::CrashReporter::didCrashDuringPreviousLaunch();
  }
  if (crashed) sendMessageToContainingApp("com.zavo.vpn.crash.logupload", "PacketTunnelProvider");

  // Step 4.
  ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "* ------------------------------------------------ *");
  ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "* startTunnelWithOptions ver ", std::string(ZAVO_CLIENT_VERSION), " (",
                  std::string(ZAVO_CLIENT_VERSION), ") *");

  // Step 5: preflight.
  switch (startPreflightState()) {
    case 1:
      ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel,
                      "startTunnel preflight: duplicate OS start detected on an active authenticated tunnel, acknowledging no-op");
      answerSystem(std::nullopt);
      return;
    case 2: {
      const std::string text =
          "startTunnel preflight: zavolib already initialized without an active authenticated session, forcing clean process restart";
      ZV_PROVIDER_LOG(LogFlag::error, kStartTunnel, text);
      answerSystem(providerError(2, "zavolib already initialized; restarting extension"));
      emergencyExit(text, netext::NEProviderStopReason::providerFailed);
      return;
    }
    default:
      break;
  }

  // Step 6.
  captivePortalStopCoordinator->beginNewTunnel();
  captivePortalStopCoordinator->performUnlessStopped([this] {
    connectionRetryWindow->beginNewTunnel();
    connectionSleepGate->beginNewTunnel();
    update([](ProviderStoredState& s) {
      s.isSleeping = false;
      s.sleepStartTimestamp.reset();
      s.networkPathChangedDuringSleep = false;
      s.keepTunnelSuspendsSent = 0;
      s.keepTunnelSuspendsServed = 0;
    });
  });

  // Step 7. The provider-state watchdog belongs to the watchdog part; the
  // observer set by the host (if any) stays.
  setProviderStateMachine(ProviderState::PREPARING_CONNECTION_PARAMS);
  packetTunnelProviderUtils->setProvider(sharedProvider());
  update([](ProviderStoredState& s) {
    s.isReconnectOnDistantPop = false;
    s.lastReauthTransportRebuildTimestamp.reset();
  });

  // Step 8.
  ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "called ", options ? "with" : "without", " options");
  if (!env_.appLink->isAppRegistered()) ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "No IPC connection");
  applyOptions(options);
  updateCrashReportIdentity();
  setUserDefaults("captivePortalDetected", plist::Value(false));

  // Step 9.
  auto fillLogs = [this](PeriodicLogs& logs, const std::string& prefix) {
    auto name = optionalText(getUserDefaultsValue(prefix + ".filename"));
    auto offset = readInteger(prefix + ".offset");
    auto modified = readNumber(prefix + ".modified");
    logs.modify([&](PeriodicLogs::Fields& f) {
      f.lastFilename = name;
      f.lastOffset = offset && *offset >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*offset))
                                            : std::nullopt;
      f.lastModified = modified;
    });
  };
  fillLogs(*extLogs, "AppExtensionLogs");
  fillLogs(*appLogs, "AppLogs");
  const bool perApp = readBool("isPerAppVPN").value_or(false);
  auto token = optionalText(getUserDefaultsValue("token"));
  update([&](ProviderStoredState& s) {
    s.isPerAppVPN = perApp;
    s.lastUsedToken = token;
  });
  if (auto last = readDate("lastDisconnectionTime")) {
    const auto secondsAgo = static_cast<long long>(nowSince1970() - *last);
    if (secondsAgo >= 0 && secondsAgo < 6) {
      ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "*** got disconnected ", secondsAgo,
                      " seconds ago and already trying to reconnect (probably because on-demand) ***");
      ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel,
                      "*** we might get disconnected in (something like) 20 secs, this is Apple's bug (macOS only) ***");
    }
  }

  // Step 10.
  if (auto enable = readBool("enablePopBlackListMgr")) {
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "Set enable pop blacklist manager to ", *enable);
    popBlackListApiWrapper->enablePopBlackListMgr(*enable);
  }

  // Step 11.
  enable_telemetry_mgr(true);
  zavo_init(0xFFFFFF);

  // Step 12.
  update([answerSystem](ProviderStoredState& s) {
    s.pendingStartCompletionHandler = [answerSystem](const std::optional<ProviderError>& e) {
      if (!e) return answerSystem(std::nullopt);
      answerSystem(netext::NEError{e->domain, e->code, e->description});
    };
  });
  setCurrentProvider(sharedProvider());

  // Step 13.
  callbacks table = providerCallbackTable();
  update([&](ProviderStoredState& s) { s.zavolibCallbacks = table; });

  // Step 14.
  {
    const auto container = paths::groupContainerDir();
    if (!container.empty())
      set_dp_cache_location(container.c_str(), 0);
    else
      ZV_PROVIDER_LOG(LogFlag::error, kStartTunnel, "Failed getting container path");
    auto uuid = env_.systemUUID ? env_.systemUUID() : MacUtils::getSystemUUID();
    if (uuid && !uuid->empty())
      set_dp_cache_device_id(uuid->c_str());
    else
      ZV_PROVIDER_LOG(LogFlag::error, kStartTunnel, "Failed getting systemUUID");
  }

  // Step 15.
  auto serverAddress = optionalText(getUserDefaultsValue("serverAddress"));
  if (serverAddress && serverAddress->empty()) serverAddress.reset();
  if (serverAddress)
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "static server ip: ", *serverAddress);
  else
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "static server ip: default");

  // Step 16. "logLevelFromLib" picks nothing else: the file level stays 0.
  seams().handleLocalSplitTunnel(*this, false);
  set_file_log_level(0);

  // Step 17: office connectivity detection (the office-mode setting).
  bool officeDetection = true;
  if (readBool("officeModeUserConfigurable").value_or(false))
    officeDetection = readBool("officeModeEnabledByUser").value_or(true);
  ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "isOfficeConnDetectionEnabled: ", officeDetection);

  // Step 18.
  const std::int32_t disableTcp = int32Of(readInteger("disable_tcp_connection")).value_or(0);
  if (disableTcp != 0) ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "*** prevent TCP connections! ***");
  const std::int32_t forceTcp = int32Of(readInteger("force_tcp_connection")).value_or(0);
  if (forceTcp != 0) ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "*** force connection via TCP ***");
  bool captivePortalDetection = true;
  if (auto cp = readNumber("global_CaptivePortalDetection"); cp && *cp == 0) {
    captivePortalDetection = false;
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "*** captive portal detection disabled! ***");
  }

  // Step 19: counts for this one start.
  const std::int32_t initiatedByUser = int32Of(readInteger("isConnectionInitiatedByUser")).value_or(0);
  update([&](ProviderStoredState& s) { s.isConnectionInitiatedByUser = initiatedByUser; });
  ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "connection was initiated by the user:", initiatedByUser);
  if (initiatedByUser != 0) setUserDefaults("isConnectionInitiatedByUser", plist::Value(std::int64_t{0}));

  // Step 20.
  std::uint64_t msgQueueSize = 0;
  auto asSize = [](std::optional<double> d) -> std::uint64_t {
    if (!d || *d < 0 || *d >= 18446744073709551615.0) return 0;
    return static_cast<std::uint64_t>(*d);
  };
  if (auto configured = asSize(readNumber("msg_queue_size")); configured != 0) {
    msgQueueSize = configured;
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "msg_queue_size: using configured msg_queue_size from userDefaults:",
                    msgQueueSize);
  } else if (auto varnel = asSize(readNumber("varnel_msg_queue_size")); varnel != 0) {
    msgQueueSize = varnel;
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "msg_queue_size: using configured msg_queue_size from Varnel:",
                    msgQueueSize);
  }

  // Step 21.
  std::int64_t lastLogUploadSent = 0;
  if (auto d = readNumber("last_log_upload_sent"); d && *d >= -9.2e18 && *d <= 9.2e18)
    lastLogUploadSent = static_cast<std::int64_t>(*d);

  // Step 22.
  const std::uint32_t connectionPort = decimalSetting(optionalText(getUserDefaultsValue("connectionPort")), "0");
  ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "connectionPort:", connectionPort);

  // Step 23.
  auto asState = [](std::optional<double> d) -> std::optional<std::uint32_t> {
    if (!d || *d < 0 || *d > 4294967295.0) return std::nullopt;
    return static_cast<std::uint32_t>(*d);
  };
  std::uint32_t telemetryState = 3;
  if (auto st = asState(readNumber("telemetryState")); st && *st != 0)
    telemetryState = *st;
  else if (auto user = asState(readNumber("telemetryStateUserDefined")))
    telemetryState = *user;

  // Step 24.
  const bool fallbackAllowed = readBool("multiRegionIsAllowedFallbackToLegacyOverride").value_or(true);
  ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "multiRegionIsAllowedFallbackToLegacyOverride", " is set to ",
                  fallbackAllowed);

  // Step 25. User-writable endpoint settings are taken only when they name
  // the service's own hosts over https: telemetry carries the account's
  // identity.
  const auto endpoints = ServiceEndpointSettings::current();
  auto serviceUrlSetting = [&](const char* key) -> std::optional<std::string> {
    auto v = optionalText(getUserDefaultsValue(key));
    if (!v) return std::nullopt;
    if (v->empty() || endpoints.isServiceHostUrl(*v)) return v;
    ZV_PROVIDER_LOG(LogFlag::warning, kStartTunnel, key, " is not an https address of the service, skipped: ",
                    redacted(*v));
    return std::nullopt;
  };
  std::string telemetryUrl;
  if (auto remote = serviceUrlSetting("telemetryServerUrl")) {
    telemetryUrl = *remote;
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "Client Telemetry service url defined - remotely: ", telemetryUrl);
  } else if (auto user = serviceUrlSetting("telemetryServerUrlUserDefined")) {
    telemetryUrl = *user;
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "Client Telemetry service url defined - by user: ", telemetryUrl);
  } else if (auto regional = tryGetRegionalServiceUrl()) {
    telemetryUrl = *regional;
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "Client Telemetry service url defined - regional: ", telemetryUrl);
  } else if (fallbackAllowed) {
    telemetryUrl = endpoints.defaultTelemetryUrl;
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "Client Telemetry service url defined - legacy: ", telemetryUrl);
  }
  if (!telemetryUrl.empty())
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "telemetryServerURL: ", telemetryUrl);
  else
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "telemetryServerURL: is empty, cannot send");
  std::string logsUploadUrl;
  if (auto regional = tryGetRegionalLogsServiceUrl()) {
    logsUploadUrl = *regional;
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "Client Logs upload service url defined - regional: ", logsUploadUrl);
  } else if (fallbackAllowed) {
    logsUploadUrl = endpoints.defaultLogsUploadUrl;
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "Client Logs upload service url defined - legacy: ", logsUploadUrl);
  }
  if (!logsUploadUrl.empty())
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "logsUploadServerURL: ", logsUploadUrl);
  else
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "logsUploadServerURL: is empty, cannot check for update");

  // Step 26.
  bool usingSteering = true;
  if (auto configured = readBool("usingSteering")) {
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel,
                    "configuredUseSteering: using configured usingSteering value from userDefaults:", *configured);
    usingSteering = *configured;
  } else if (auto varnel = readNumber("varnel_enableSteering"); varnel && *varnel != -1) {
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel,
                    "configuredUseSteering: using configured configuredUseSteering from Varnel:", *varnel);
    usingSteering = *varnel != 0;
  }
  ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "using steering:", usingSteering);
  update([&](ProviderStoredState& s) { s.usingSteering = usingSteering; });

  // Step 27.
  const std::string steeringFolder = usingSteering ? steeringPath() : std::string();
  if (usingSteering && !steeringFolder.empty()) {
    std::error_code ec;
    if (fs::is_directory(steeringFolder, ec)) {
      ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "steering folder already exists");
      if (readBool("forceCleanSteeringFiles").value_or(false)) {
        ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "forceCleanSteeringFiles is set, delete existing Steering files");
        setUserDefaults("forceCleanSteeringFiles", plist::Value(false));
        try {
          for (const auto& entry : fs::directory_iterator(steeringFolder)) {
            const std::string path = steeringFolder + entry.path().filename().string();
            ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "delete file:", path);
            fs::remove_all(path);
          }
        } catch (const std::exception& e) {
          ZV_PROVIDER_LOG(LogFlag::error, kStartTunnel, "failed to delete Steering files, error:", std::string(e.what()));
        }
      }
    } else {
      ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "create steering folder");
      try {
        paths::ensureDirectory(steeringFolder, fs::perms(0700));
        ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "steering directory was successfuly created");
      } catch (const std::exception& e) {
        ZV_PROVIDER_LOG(LogFlag::error, kStartTunnel, "failed to create steering directory, error:",
                        std::string(e.what()));
      }
    }
  } else if (!usingSteering) {
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "not using steering");
  }

  // Step 28.
  const std::uint32_t accountId = decimalSetting(optionalText(getUserDefaultsValue("accountId")), "0");
  const std::uint32_t userId = decimalSetting(optionalText(getUserDefaultsValue("siteId")), "-1");
  const std::uint32_t lastAccountId = decimalSetting(optionalText(getUserDefaultsValue("lastAuthenticatedAccountId")), "0");
  const std::uint32_t lastUserId = decimalSetting(optionalText(getUserDefaultsValue("lastAuthenticatedSiteId")), "0");
  ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "accountId:", accountId, ", siteId:", userId,
                  ", lastAuthenticatedAccountId:", lastAccountId, ", lastAuthenticatedSiteId:", lastUserId);

  // Step 29.
  if (telemetryState == 1) {
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "telemetry is disabled");
  } else {
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "set telemetry account & user id (use last known user:(",
                    lastAccountId, ", ", lastUserId, ")");
    zavo_telemetry_set_account_user_id(lastAccountId, lastUserId);
  }

  // Step 30.
  auto built = ZVConnectHelper::createConnectArgStruct(serverAddress, ZAVO_MFA_PIN_NONE, std::string(),
                                                       officeDetection ? 0u : 1u, captivePortalDetection ? 1u : 0u,
                                                       userId, accountId, connectionPort);
  connect_arg arg{};
  if (built.isSuccess()) {
    arg = built.value();
  } else {
    // Only a static address too long for its field is refused: the best
    // PoP is used instead, as for no address.
    ZV_PROVIDER_LOG(LogFlag::warning, kStartTunnel, "static server address refused: ", built.error().message());
    arg = ZVConnectHelper::createConnectArgStruct(std::nullopt, ZAVO_MFA_PIN_NONE, std::string(), officeDetection ? 0u : 1u,
                                                  captivePortalDetection ? 1u : 0u, userId, accountId, connectionPort)
              .value();
  }
  arg.is_initiated_by_user = initiatedByUser;
  arg.captive_portal_check_on_failure = true;
  update([&](ProviderStoredState& s) { s.connectionArg = arg; });
  std::int32_t fastReconnectionType = 2;  // FR_STICKINESS_DURING_CONNECTING_ONLY
  if (int32Of(readInteger("vpn_client_mac_enable_fr")).value_or(0) != 0)
    fastReconnectionType = 4;  // FR_MULTI_TUNNEL
  else if (usingSteering)
    fastReconnectionType = 3;  // FR_STICKINESS

  // Step 31.
  const std::string workFolder = steeringFolder;
  create_context_args args{};
  args.msg_queue_size = msgQueueSize;
  args.last_periodic_logs_time = lastLogUploadSent;
  args.fast_reconnection_type = fastReconnectionType;
  args.disable_tcp_connection = disableTcp;
  args.force_tcp_connection = forceTcp;
  args.tcp_socket_non_block = 1;
  args.captive_portal_max_wait = 2;
  args.telemetry_state = static_cast<std::int32_t>(telemetryState);
  args.telemetry_server_url = telemetryUrl.c_str();
  args.logs_upload_url = logsUploadUrl.c_str();
  args.work_folder_path = workFolder.c_str();
  args.use_steering = usingSteering ? 1 : 0;
  args.tunnel_capture_id = -1;
  args.account_id = accountId;
  args.user_id = userId;
  args.user_id_valid = 1;
  args.confidence_levels_capability = 1;
  args.user_notifications_capability = 1;
  args.device_posture_cache_enabled = suiteFlag("dpCacheEnable") ? 1 : 0;
  zavo_telemetry_set_telemetry_url(telemetryUrl.c_str());

  // Step 32. Steering needs a work folder: without one the start fails like
  // a refused context.
  context* ctx = nullptr;
  if (usingSteering && workFolder.empty())
    ZV_PROVIDER_LOG(LogFlag::error, kStartTunnel, "steeringPathURLC is nil");
  else
    ctx = zavo_create_context(&args, &table, nullptr);
  setZavoContext(ctx);

  // Step 33.
  if (ctx == nullptr) {
    seams().cacheAndCleanupBeforeExit(*this);
    ZV_PROVIDER_LOG(LogFlag::error, kStartTunnel, "*** error: zavo_create_context = nil");
    update([](ProviderStoredState& s) { s.pendingStartCompletionHandler = nullptr; });
    answerSystem(providerError(14, std::string()));
    forceExitOnMac("zavo_create_context returned nil", ExtensionExitStatus::contextCreationFailed);
    return;
  }

  // Step 34.
  if (auto requested = readDate("sssShouldRecordTunnelDate")) {
    setUserDefaults("sssShouldRecordTunnelDate", std::nullopt);
    const double elapsed = nowSince1970() - *requested;
    const bool capture = elapsed < 310.0;
    if (!capture)
      ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "startTunnel: sss is set but time interval is greater than 5 min, ignore");
    else
      ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "startTunnel: sssShouldRecordTunnel is set");
    update([capture](ProviderStoredState& s) { s.shouldCaptureTraffic = capture; });
  }

  // Step 35.
  if (suiteFlag("failOpenActive")) {
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "startTunnel: fail open is activated, reconfigure tunnel");
    auto group = std::make_shared<dispatch::Group>();
    group->enter();
    seams().openTunnel(*this, [group] { group->leave(); });
    (void)group->wait(std::chrono::seconds(5));
    ZV_PROVIDER_LOG(LogFlag::info, kStartTunnel, "tunnel resetTunnelSettings done");
    takeAndAnswerStart(std::nullopt);
  }

  // Step 36.
  if (!pathMonitorStarted_.exchange(true)) {
    try {
      std::weak_ptr<PacketTunnelProvider> weak = sharedProvider();
      pathMonitor->start(
          [weak](const sysconfig::Path&) {
            if (auto p = weak.lock()) p->defaultPathChanged();
          },
          std::string(pathUpdatesQueueLabel));
    } catch (const std::exception& e) {
      ZV_PROVIDER_LOG(LogFlag::error, kStartTunnel, "path monitor could not start: ", std::string(e.what()));
    }
  }
  connectionLoop();
}

}  // namespace zavo
