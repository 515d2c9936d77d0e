#include "internal/control/root_pool.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/file_trust.h"
#include "internal/base/path.h"
#include "internal/base/pem.h"
#include "internal/control/file_io.h"
#include "internal/control/system_roots.h"

namespace tessaron::control {
namespace {

// The system's bundle file as a lookup of the store that parses the file at
// its first use: a full bundle costs tens of milliseconds to parse, and most
// starts never need it (the configured roots or the hashed directory answer
// first). Once parsed, its certificates are in the store like any other. The
// first of the candidate files that loads is the machine's bundle.
struct LazyBundle {
  std::vector<std::string> candidates;
  std::once_flag parsed;
};

void freeLazyBundle(X509_LOOKUP* lookup) {
  delete static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
}

// Fills found with a certificate named name without a reference of its own, as
// the store expects of its lookups (it takes the reference itself).
int lazyBundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                        X509_OBJECT* found) {
  auto* bundle = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (bundle == nullptr || store == nullptr || type != X509_LU_X509) return 0;
  std::call_once(bundle->parsed, [&] {
    signing::ErrorQueueMark mark;  // a missing file leaves the set as it is
    for (const std::string& path : bundle->candidates) {
      if (X509_STORE_load_file(store, path.c_str()) == 1) break;
    }
  });
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* match =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = match != nullptr ? X509_OBJECT_get0_X509(match) : nullptr;
  const bool ok = cert != nullptr && X509_OBJECT_set1_X509(found, cert) == 1;
  if (ok) X509_free(cert);  // the store keeps its own reference
  X509_STORE_unlock(store);
  return ok ? 1 : 0;
}

X509_LOOKUP_METHOD* lazyBundleMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tessaron lazy CA bundle");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_free(m, freeLazyBundle);
      X509_LOOKUP_meth_set_get_by_subject(m, lazyBundleBySubject);
    }
    return m;
  }();
  return method;
}

// The system's roots (SystemRoots): the hashed directories first (one small
// file per issuer a chain asks for), then the bundle file, parsed when a chain
// first reaches it.
void addSystemRoots(X509_STORE* store) {
  SystemRootLocations where = SystemRoots();
  if (X509_LOOKUP* byHash = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    for (const std::string& directory : where.directories)
      X509_LOOKUP_add_dir(byHash, directory.c_str(), X509_FILETYPE_PEM);
  }
  X509_LOOKUP_METHOD* method = lazyBundleMethod();
  X509_LOOKUP* byFile = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (byFile == nullptr) return;
  auto* bundle = new LazyBundle{std::move(where.bundles), {}};
  if (X509_LOOKUP_set_method_data(byFile, bundle) != 1) delete bundle;
}

}  // namespace

base::Result<CertStore> rootPool(const std::string& path) {
  CertStore store(X509_STORE_new());
  if (!store) return base::Fail(signing::OpenSslError("make certificate store"));
  // Missing system locations and certificates that do not parse are skipped,
  // and so are the errors they leave behind: the configured roots may be all
  // that is needed.
  signing::ErrorQueueMark mark;
  addSystemRoots(store.get());
  if (path.empty()) return store;

  auto text = base::ReadTrustedFile(base::CleanPath(path), base::Secrecy::kPublic, "read root CA");
  if (!text) return base::Fail(text.error());
  int added = 0;
  for (const base::PemBlock& block : base::PemBlocks(*text)) {
    if (block.label != "CERTIFICATE" || block.hasHeaders) continue;
    const auto* der = reinterpret_cast<const unsigned char*>(block.bytes.data());
    signing::OpenSslPtr<X509> cert(d2i_X509(nullptr, &der, static_cast<long>(block.bytes.size())));
    if (!cert) continue;
    const bool fullyRead =
        der == reinterpret_cast<const unsigned char*>(block.bytes.data()) + block.bytes.size();
    // X509_STORE_add_cert takes its own reference; a certificate that is
    // already in the set still counts as added.
    if (fullyRead && X509_STORE_add_cert(store.get(), cert.get()) == 1) ++added;
  }
  if (added == 0) return base::Fail("root_ca_path did not contain a valid certificate");
  return store;
}

}  // namespace tessaron::control
