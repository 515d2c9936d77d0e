// What both state stores share through their one file store: a damaged,
// unreadable or unwritable file, and changes from many threads. Every case runs
// against the job state store and the inventory state store alike.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/inventory/state.h"
#include "internal/storage/state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;

// 2025-03-04T05:06:07Z
const model::Time kT0(1741064767, 0);

using Operation = std::pair<const char*, std::function<base::Status()>>;

template <class T>
base::Status asStatus(const base::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// One of the two stores, seen through the operations the shared cases need.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  // Every operation of the store, each reduced to its error.
  virtual std::vector<Operation> operations() = 0;
  // A change that leaves an entry numbered n in the file.
  virtual base::Status record(int n) = 0;
  // How many entries record left in the file.
  virtual size_t recorded() = 0;
};

class JobStore : public StoreUnderTest {
 public:
  explicit JobStore(std::string path) : store_(storage::Store::New(std::move(path))) {}

  std::vector<Operation> operations() override {
    return {
        {"Load", [this] { return asStatus(store_.Load()); }},
        {"HasNonce", [this] { return asStatus(store_.HasNonce("nonce-1")); }},
        {"SetCurrent", [this] { return store_.SetCurrent(job(2)); }},
        {"Advance", [this] { return store_.Advance(1, storage::JobPhase::kVerify); }},
        {"Complete", [this] { return store_.Complete("job-1", "nonce-1"); }},
        {"ClearCurrent", [this] { return store_.ClearCurrent(); }},
    };
  }

  base::Status record(int n) override {
    TESSARON_TRY(store_.SetCurrent(job(n)));
    return store_.Complete("job-" + std::to_string(n), "nonce-" + std::to_string(n));
  }

  size_t recorded() override {
    auto state = store_.Load();
    EXPECT_TRUE(state) << state.error().message();
    if (!state || !state->Completed) return 0;
    return state->Completed->size();
  }

 private:
  static storage::CurrentJob job(int n) {
    storage::CurrentJob j;
    j.Envelope = {"rsa-pss-sha256", "key-1", "eyJpZCI6IjEifQ==", "c2ln"};
    j.JobID = "job-" + std::to_string(n);
    j.Nonce = "nonce-" + std::to_string(n);
    return j;
  }

  storage::Store store_;
};

class InventoryStore : public StoreUnderTest {
 public:
  explicit InventoryStore(std::string path) : store_(inventory::Store::New(std::move(path))) {}

  std::vector<Operation> operations() override {
    return {
        {"Load", [this] { return asStatus(store_.Load()); }},
        {"Changes", [this] { return asStatus(store_.Changes(std::vector{item(1)}, kT0)); }},
        {"SaveCatalog", [this] { return store_.SaveCatalog(catalog()); }},
        {"CommitScan", [this] { return store_.CommitScan(std::vector{item(1)}, kT0, true); }},
    };
  }

  base::Status record(int n) override {
    return store_.CommitScan(std::vector{item(n)}, kT0, false);
  }

  size_t recorded() override {
    auto state = store_.Load();
    EXPECT_TRUE(state) << state.error().message();
    return state ? state->Results.size() : 0;
  }

 private:
  static model::InventoryItem item(int64_t id) { return {id, true, "1.0", ""}; }

  static model::DetectorCatalog catalog() {
    model::DetectorCatalog c;
    c.SchemaVersion = 1;
    c.VMID = "vm-1";
    c.Version = "v2";
    c.GeneratedAt = kT0;
    c.Detectors =
        std::vector<model::Detector>{{2, "curl", "curl", "sh", "curl --version", 0, false}};
    return c;
  }

  inventory::Store store_;
};

struct StoreKind {
  const char* name;
  // The file's name in the data directory.
  const char* fileName;
  // What the store's read and parse errors call the file's content.
  const char* what;
  // Contents that do not decode as this store's record, beyond kNotJson.
  std::vector<std::string> damaged;
  std::function<std::unique_ptr<StoreUnderTest>(std::string path)> open;
};

const std::vector<StoreKind>& storeKinds() {
  static const std::vector<StoreKind> kinds = {
      {"job state store",
       "state.json",
       "agent state",
       {
           "{\"current\": {\"job_id\": \"job-1\"",  // cut short
           "{\"current\": {\"next_step\": \"3\"}}",
           "{\"completed\": {}}",
           "{\"current\": {\"updated_at\": \"2025-03-04 05:06:07Z\"}}",
       },
       [](std::string path) { return std::make_unique<JobStore>(std::move(path)); }},
      {"inventory state store",
       "inventory.json",
       "inventory state",
       {
           "{\"results\": {\"1\": {\"software_id\": 1,",  // cut short
           "{\"results\": []}",
           "{\"results\": {\"1\": {\"installed\": \"yes\"}}}",
           "{\"catalog\": {\"detectors\": {}}}",
           "{\"last_full_report\": \"2025-03-04T05:06:07z\"}",
       },
       [](std::string path) { return std::make_unique<InventoryStore>(std::move(path)); }},
  };
  return kinds;
}

// Contents that no store's record decodes from.
const std::vector<std::string> kNotJson = {"", "\n", "[]", "true", "{} {}"};

// A temporary data directory and one store of kind for the file in it.
struct Fixture {
  explicit Fixture(const StoreKind& kind)
      : path(dir.file(std::string("data/") + kind.fileName)), store(kind.open(path)) {}

  std::string fileText() const { return testsupport::ReadFile(path); }

  testsupport::TempDir dir;
  std::string path;
  std::unique_ptr<StoreUnderTest> store;
};

TEST(StateFiles, DamagedFileFailsEveryOperationAndIsLeftAlone) {
  for (const StoreKind& kind : storeKinds()) {
    SCOPED_TRACE(kind.name);
    Fixture f(kind);
    std::vector<std::string> contents = kNotJson;
    contents.insert(contents.end(), kind.damaged.begin(), kind.damaged.end());
    for (const std::string& content : contents) {
      f.dir.write(std::string("data/") + kind.fileName, content);
      for (auto& [name, op] : f.store->operations()) {
        auto r = op();
        ASSERT_FALSE(r) << name << " on " << content;
        EXPECT_TRUE(r.error().message().starts_with(std::string("parse ") + kind.what + ": json"))
            << name << ": " << r.error().message();
        EXPECT_EQ(f.fileText(), content) << name;
        EXPECT_FALSE(fs::exists(f.path + ".tmp")) << name;
      }
    }
  }
}

// Whatever stands in the file's place, every operation fails at once with the
// store's read error: none waits for a FIFO's writer or reads without end.
TEST(StateFiles, UnreadableFileFailsEveryOperationAtOnce) {
  for (const StoreKind& kind : storeKinds()) {
    SCOPED_TRACE(kind.name);
    Fixture f(kind);
    const std::string read = std::string("read ") + kind.what + ": ";
    struct Case {
      const char* name;
      std::function<void()> setUp;
      std::string want;
    } cases[] = {
        {"directory in its place", [&] { fs::create_directories(f.path); },
         read + "read " + f.path + ": Is a directory"},
        {"file in place of the data directory", [&] { f.dir.write("data", "x"); },
         read + "open " + f.path + ": Not a directory"},
        {"FIFO in its place",
         [&] {
           fs::create_directories(f.dir.path() / "data");
           ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
         },
         read + "read " + f.path + ": not a regular file"},
        {"link to /dev/zero",
         [&] {
           fs::create_directories(f.dir.path() / "data");
           fs::create_symlink("/dev/zero", f.path);
         },
         read + "read " + f.path + ": not a regular file"},
        {"larger than 64 MiB",
         [&] {
           f.dir.write(std::string("data/") + kind.fileName, "");
           ASSERT_EQ(::truncate(f.path.c_str(), (off_t{64} << 20) + 1), 0);
         },
         read + "read " + f.path + ": larger than 67108864 bytes"},
    };
    for (const Case& c : cases) {
      fs::remove_all(f.dir.path() / "data");
      c.setUp();
      for (auto& [name, op] : f.store->operations()) {
        const std::string guarded = std::string(kind.name) + " " + name + ", " + c.name;
        base::Status r;
        {
          testsupport::Watchdog watchdog(guarded.c_str());
          r = op();
        }
        ASSERT_FALSE(r) << guarded;
        EXPECT_EQ(r.error().message(), c.want) << guarded;
        EXPECT_FALSE(fs::exists(f.path + ".tmp")) << guarded;
      }
    }
  }
}

TEST(StateFiles, FailedWriteKeepsThePreviousFile) {
  for (const StoreKind& kind : storeKinds()) {
    SCOPED_TRACE(kind.name);
    Fixture f(kind);
    ASSERT_TRUE(f.store->record(1));
    const std::string before = f.fileText();
    // A directory where the temporary file goes cannot be replaced.
    fs::create_directories(f.path + ".tmp/inner");
    auto r = f.store->record(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "remove " + f.path + ".tmp: Is a directory");
    EXPECT_EQ(f.fileText(), before);

    // A leftover temporary file is simply overwritten.
    fs::remove_all(f.path + ".tmp");
    f.dir.write(std::string("data/") + kind.fileName + ".tmp", "{\"current\": garbage");
    ASSERT_TRUE(f.store->record(2));
    EXPECT_EQ(f.store->recorded(), 2u);
    EXPECT_FALSE(fs::exists(f.path + ".tmp"));
  }
}

TEST(StateFiles, ChangesFromManyThreadsAreNotLost) {
  constexpr int kThreads = 4;
  constexpr int kEach = 6;
  for (const StoreKind& kind : storeKinds()) {
    SCOPED_TRACE(kind.name);
    Fixture f(kind);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(f.store->record(t * 100 + i));
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(f.store->recorded(), static_cast<size_t>(kThreads * kEach));
  }
}

}  // namespace
}  // namespace tessaron
