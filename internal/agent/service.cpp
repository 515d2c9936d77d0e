#include <algorithm>
#include <chrono>
#include <string>

#include "internal/agent/agent.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/control/enrollment.h"
#include "internal/control/http_client.h"
#include "internal/updater/updater.h"

namespace tessaron::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kFirstBackoff = 5s;
constexpr std::chrono::seconds kMaxBackoff = 300s;
constexpr std::chrono::seconds kMinPollAfter = 5s;
constexpr std::chrono::seconds kMaxPollAfter = 3600s;
constexpr std::chrono::hours kScanInterval{1};

// The two sentinels after which the process ends so that the service manager
// starts it again: the machine is going down, or a new executable is in place.
bool endsTheService(const base::Error& err) {
  return err.Is(ErrRebootScheduled()) || err.Is(updater::ErrRestartingForUpdate());
}

WallClock::time_point wallTime(const model::Time& t) {
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(t.UnixSeconds()) + std::chrono::nanoseconds(t.Nanos())));
}

}  // namespace

base::Result<Agent> New(const base::Context& context, const std::string& configPath,
                        const std::string& version, std::shared_ptr<const base::Logger> logger) {
  TESSARON_ASSIGN_OR_RETURN(config::Config cfg, config::Load(configPath));
  TESSARON_ASSIGN_OR_RETURN(signing::Verifier loaded,
                            signing::LoadPublicKey(cfg.SigningPublicKeyPath));
  auto verifier = std::make_shared<const signing::Verifier>(std::move(loaded));
  TESSARON_ASSIGN_OR_RETURN(auto identity,
                            control::EnsureIdentity(context, cfg, configPath, version));
  TESSARON_ASSIGN_OR_RETURN(control::Client client, control::NewClient(cfg, identity, version));
  TESSARON_ASSIGN_OR_RETURN(control::HttpClient http, control::NewPublicHTTPClient(cfg));
  TESSARON_ASSIGN_OR_RETURN(
      updater::Checker checker,
      updater::NewChecker(cfg.UpdateManifestURL, cfg.UpdateSignatureURL, version, verifier,
                          std::move(http), cfg.DataDirectory, configPath, logger));
  const std::string dataDir = cfg.DataDirectory;
  const auto pollInterval = std::chrono::seconds(cfg.PollIntervalSeconds);
  const auto updateInterval = std::chrono::seconds(cfg.UpdateIntervalSeconds);
  return Agent{
      .config = std::move(cfg),
      .configPath = configPath,
      .client = std::make_unique<control::Client>(std::move(client)),
      .verifier = std::move(verifier),
      .store = storage::Store::New(base::JoinPath(dataDir, "state.json")),
      .inventoryStore = inventory::Store::New(base::JoinPath(dataDir, "inventory.json")),
      .runner = executor::Runner{},
      .logger = std::move(logger),
      .pollInterval = pollInterval,
      .updateChecker = std::make_unique<updater::Checker>(std::move(checker)),
      .updateInterval = updateInterval,
  };
}

bool sleep(const base::Context& context, std::chrono::nanoseconds d) {
  return context.Sleep(std::max(d, std::chrono::nanoseconds(0)));
}

std::chrono::seconds inventoryJitter(std::string_view vmID) {
  std::uint32_t hash = 2166136261u;
  for (char c : vmID) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return std::chrono::seconds(hash % 601);
}

std::chrono::nanoseconds untilNextUpdate(WallClock::time_point nextUpdate,
                                         std::chrono::nanoseconds wait, WallClock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(nextUpdate - now);
  return left > std::chrono::nanoseconds(0) && left < wait ? left : wait;
}

std::chrono::seconds pollWait(int64_t pollAfterSeconds, std::chrono::seconds pollInterval) {
  const std::chrono::seconds asked(pollAfterSeconds);
  return asked >= kMinPollAfter && asked <= kMaxPollAfter ? asked : pollInterval;
}

std::chrono::seconds nextBackoff(std::chrono::seconds backoff) {
  return std::min(backoff * 2, kMaxBackoff);
}

base::Status Agent::Run(const base::Context& context) {
  if (auto resumed = resume(context); !resumed) {
    if (endsTheService(resumed.error())) return {};
    logger->Log("could not resume active job: " + resumed.error().message());
  }
  WallClock::time_point nextScan = WallClock::now() + inventoryJitter(config.VMID);
  if (auto inv = inventoryStore.Load(); inv && !inv->LastScanAt.IsZero()) {
    nextScan = wallTime(inv->LastScanAt) + kScanInterval;
  }
  WallClock::time_point nextUpdate{};  // due at once
  std::chrono::seconds backoff = kFirstBackoff;

  while (!context.Done()) {
    if (WallClock::now() >= nextUpdate) {
      // Due one interval after this check began, however long it takes.
      nextUpdate = WallClock::now() + updateInterval;
      if (updateChecker) {
        if (auto checked = updateChecker->Check(context); !checked) {
          if (checked.error().Is(updater::ErrRestartingForUpdate())) return {};
          logger->Log("Tessaron update check failed: " + checked.error().message());
        }
      }
    }
    TESSARON_ASSIGN_OR_RETURN(storage::State state, store.Load());
    TESSARON_ASSIGN_OR_RETURN(inventory::State inventory, inventoryStore.Load());
    const std::string jobID = state.Current ? state.Current->JobID : "";
    const std::string catalogVersion = inventory.Catalog ? inventory.Catalog->Version : "";

    auto answer = client->Heartbeat(context, jobID, catalogVersion);
    if (!answer) {
      logger->Log("heartbeat failed: " + answer.error().message() + "; retrying in " +
                  base::FormatDuration(backoff));
      if (!sleep(context, untilNextUpdate(nextUpdate, backoff))) return {};
      backoff = nextBackoff(backoff);
      continue;
    }
    if (answer->DetectorCatalog) {
      if (auto accepted = acceptDetectorCatalog(*answer->DetectorCatalog); !accepted) {
        logger->Log("detector catalog rejected: " + accepted.error().message());
      } else {
        nextScan = WallClock::now();
      }
    }
    if (answer->Job) {
      if (auto started = start(context, *answer->Job); !started) {
        if (endsTheService(started.error())) return {};
        logger->Log("job rejected or failed: " + started.error().message());
      }
      // After a job the loop goes on at once: no scan and no wait this time.
      backoff = kFirstBackoff;
      continue;
    }
    if (jobID.empty() && WallClock::now() >= nextScan) {
      if (auto scanned = scanInventory(context); !scanned) {
        logger->Log("inventory scan failed: " + scanned.error().message());
      }
      nextScan = WallClock::now() + kScanInterval;
    }
    if (!sleep(context,
               untilNextUpdate(nextUpdate, pollWait(answer->PollAfterSeconds, pollInterval)))) {
      return {};
    }
    backoff = kFirstBackoff;
  }
  return {};
}

}  // namespace tessaron::agent
