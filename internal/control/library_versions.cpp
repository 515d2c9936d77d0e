/*
 * Asks both libraries for their versions at run time, while the origin suffix is fixed at compile
 * time.
 */
#include "internal/control/library_versions.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace tessaron::control {

std::string LibraryVersions() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string text = std::string("OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING) +
                     " and libcurl " + (curl != nullptr ? curl->version : "(unknown)");
#ifdef TESSARON_BUILT_IN_SOURCES
  // The macro must expand to a string literal, since only adjacent literals join here.
  text += " (built in: " TESSARON_BUILT_IN_SOURCES ")";
#else
  text += " (the machine's shared libraries)";
#endif
  return text;
}

}  // namespace tessaron::control
