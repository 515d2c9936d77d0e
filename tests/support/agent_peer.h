// Reaches the agent's package-internal operations and its one changing field,
// for the tests and the benchmark that drive them on their own.
#pragma once

#include <optional>

#include "internal/agent/agent.h"

namespace tessaron::agent {

struct TestPeer {
  [[nodiscard]] static base::Status start(Agent& a, const base::Context& context,
                                          const model::SignedEnvelope& envelope) {
    return a.start(context, envelope);
  }
  [[nodiscard]] static base::Status resume(Agent& a, const base::Context& context) {
    return a.resume(context);
  }
  [[nodiscard]] static base::Status execute(Agent& a, const base::Context& context,
                                            const model::Job& job, storage::CurrentJob current) {
    return a.execute(context, job, std::move(current));
  }
  [[nodiscard]] static base::Status scanInventory(Agent& a, const base::Context& context) {
    return a.scanInventory(context);
  }
  [[nodiscard]] static base::Status acceptDetectorCatalog(Agent& a,
                                                          const model::SignedEnvelope& envelope) {
    return a.acceptDetectorCatalog(envelope);
  }
  [[nodiscard]] static base::Result<model::Job> parseAndValidate(
      const Agent& a, const model::SignedEnvelope& envelope, bool resuming) {
    return a.parseAndValidate(envelope, resuming);
  }
  static void recordUnrecordedEnd(Agent& a, const base::Context& context) {
    a.recordUnrecordedEnd(context);
  }
  // Whether a job's end is still to be written, and whether that job succeeded.
  [[nodiscard]] static std::optional<bool> unrecordedEndSucceeded(const Agent& a) {
    if (!a.unrecordedEnd_) return std::nullopt;
    return a.unrecordedEnd_->succeeded;
  }
};

}  // namespace tessaron::agent
