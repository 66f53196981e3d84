// Certificates for TLS tests, made with the openssl command at test time:
// a test certificate authority, a server certificate for 127.0.0.1 that it
// signed (subjectAltName IP:127.0.0.1), and a self-signed one for the same
// address that nothing trusts. The program trusts the test authority only
// when a test points SSL_CERT_FILE at `ca_file` (trust_test_ca).
#pragma once

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <filesystem>

namespace quillmarsh::test {

struct TlsCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path signed_cert, signed_key;
  std::filesystem::path self_signed_cert, self_signed_key;
};

// Made once per process (into a temporary folder removed at exit); throws
// when openssl fails.
const TlsCertificates& tls_certificates();

// SSL_CERT_FILE = the test authority, SSL_CERT_DIR = an empty folder, for
// the scope: the system's authorities are not trusted meanwhile.
class TrustTestCa {
 public:
  TrustTestCa();

 private:
  TempDir empty_dir_;
  ScopedEnv env_;
};

}  // namespace quillmarsh::test
