// Peak memory of decoding hostile answers: each shape fills the 4 MiB that the
// agent accepts as an answer body and is decoded as the two records the control
// plane sends unsigned, a heartbeat answer and an enrolment answer. Each decoding
// runs in a child process of its own, which resets its peak resident size just
// before decoding (after handing the heap's free memory back), so nothing from
// another measurement is counted.
// Target: the peak resident size grows by at most 8 times the input (32 MiB).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "internal/model/records_json.h"

namespace {

using namespace tessaron::model;

constexpr size_t kInput = 4 << 20;  // the largest answer body accepted
constexpr double kTargetFactor = 8.0;

// Fills the body between prefix and suffix with copies of unit, up to kInput.
std::string repeated(const std::string& prefix, const std::string& unit, const std::string& suffix,
                     const std::string& separator = "") {
  std::string s = prefix;
  bool first = true;
  while (s.size() + separator.size() + unit.size() + suffix.size() <= kInput) {
    if (!first) s += separator;
    s += unit;
    first = false;
  }
  return s + suffix;
}

std::string nestedArrays() {
  const size_t depth = (kInput - 6) / 2;
  return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

std::string deepObjects() {
  const size_t depth = (kInput - 2) / 7;
  std::string s = "{";
  for (size_t i = 0; i < depth; ++i) s += "\"x\":{";
  return s + std::string(depth, '}') + "}";
}

std::string longKeys() {
  std::string s = "{";
  for (int i = 0; s.size() + 4200 < kInput; ++i) {
    if (i > 0) s += ',';
    s += "\"" + std::to_string(i) + std::string(4096, 'k') + "\":0";
  }
  return s + "}";
}

// Bytes that are not UTF-8 become U+FFFD, three bytes each: the one shape
// whose text grows while it is read.
std::string invalidText() { return "{\"agent_id\":\"" + std::string(kInput - 16, '\xff') + "\"}"; }

struct Shape {
  const char* name;
  std::function<std::string()> make;
};

const Shape kShapes[] = {
    {"4 MiB of [", [] { return std::string(kInput, '['); }},
    {"nested arrays, closed", nestedArrays},
    {"deep objects", deepObjects},
    {"1.4 million {} under an ignored key", [] { return repeated("{\"x\":[", "{}", "]}", ","); }},
    {"empty strings under an ignored key", [] { return repeated("{\"x\":[", "\"\"", "]}", ","); }},
    {"zeros under an ignored key", [] { return repeated("{\"x\":[", "0", "]}", ","); }},
    {"long keys", longKeys},
    {"invalid UTF-8 under agent_id", invalidText},
};

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
  }
  return -1;
}

struct Measurement {
  long growthKiB = -1;
  bool decoded = false;
};

// Decodes text as R in a child process and returns how far its peak resident
// size rose above the size it had just before.
template <class R>
Measurement measure(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measurement m;
    // Free memory that building the shapes left in the heap would otherwise be
    // reused without showing in the resident size.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // peak resident size := current
    long before = statusKiB("VmHWM");
    auto r = tessaron::model::json::Decode<R>(text);
    m.growthKiB = statusKiB("VmHWM") - before;
    m.decoded = r.has_value();
    if (write(fds[1], &m, sizeof m) != sizeof m) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Measurement m;
  if (read(fds[0], &m, sizeof m) != sizeof m) m = {};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return m;
}

}  // namespace

int main() {
  bool allMet = true;
  long worstKiB = 0;
  for (const Shape& shape : kShapes) {
    const std::string text = shape.make();
    struct Row {
      const char* record;
      Measurement m;
    } rows[] = {{"heartbeat answer", measure<HeartbeatResponse>(text)},
                {"enrolment answer", measure<EnrollmentResponse>(text)}};
    for (const Row& row : rows) {
      double factor =
          static_cast<double>(row.m.growthKiB) * 1024 / static_cast<double>(text.size());
      if (row.m.growthKiB < 0 || factor > kTargetFactor) allMet = false;
      worstKiB = std::max(worstKiB, row.m.growthKiB);
      std::printf("%-40s as %s: %7.2f MiB input, peak RSS +%7.1f MiB (%5.2fx), %s\n", shape.name,
                  row.record, static_cast<double>(text.size()) / (1 << 20),
                  static_cast<double>(row.m.growthKiB) / 1024, factor,
                  row.m.decoded ? "decoded" : "refused");
    }
  }
  std::printf(
      "%s: peak RSS growth of decoding a hostile 4 MiB answer at most %.1f MiB "
      "(target: at most %.0fx the input, %.0f MiB)\n",
      tessaron::bench::Verdict(allMet), static_cast<double>(worstKiB) / 1024, kTargetFactor,
      kTargetFactor * 4);
  return 0;
}
