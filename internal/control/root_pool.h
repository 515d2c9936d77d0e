// The trusted roots of every HTTPS exchange: the system's roots plus the
// certificates of the configured root_ca_path.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/signing/openssl.h"

namespace tessaron::control {

using CertStore = signing::OpenSslPtr<X509_STORE>;

// The system's trusted roots (the hashed directories and the first bundle file
// of SystemRoots(), both read only when a chain needs them; none when they
// cannot be loaded), plus, when path is not
// empty, every PEM block of the file at path that is labelled CERTIFICATE, has
// no headers and parses as an X.509 certificate; other blocks are skipped.
// The file is read once it has passed the checks of base::OpenTrustedFile.
// Errors: those checks' refusals unchanged, "read root CA: <cause>" when the
// file cannot be read,
// "root_ca_path did not contain a valid certificate" when not one certificate
// was added.
[[nodiscard]] base::Result<CertStore> rootPool(const std::string& path);

}  // namespace tessaron::control
