/*
 * Shells out to openssl for P-256 keys and the certificates made from them, keeps the resulting
 * paths in function-local statics, and points the environment variables OpenSSL reads its trust
 * store from at the generated authority. The first call of tls_certificates() does the generating
 * and later calls return the same paths. TrustTestCa goes through that call too, so constructing
 * one is enough to have the files on disk.
 */
#include "support/tls_certificates.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillmarsh::test {
namespace {

// The command's own output is discarded, so the exception text with the full command is what a
// failed test shows.
void run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

constexpr const char* NEW_KEY = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

TlsCertificates make(const std::filesystem::path& dir) {
  TlsCertificates made{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "self.pem", dir / "self.key"};
  const auto ca_key = dir / "ca.key";
  run(std::string("openssl req -x509 ") + NEW_KEY + " -keyout " + quoted(ca_key) + " -out " + quoted(made.ca_file) +
      " -days 3 -subj '/CN=Quillmarsh test CA' -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  const auto request = dir / "server.csr";
  run(std::string("openssl req -new ") + NEW_KEY + " -keyout " + quoted(made.signed_key) + " -out " +
      quoted(request) + " -subj '/CN=127.0.0.1'");
  const auto extensions = dir / "server.ext";
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before the next openssl command reads it.
  std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  run("openssl x509 -req -in " + quoted(request) + " -CA " + quoted(made.ca_file) + " -CAkey " + quoted(ca_key) +
      " -CAcreateserial -days 3 -extfile " + quoted(extensions) + " -out " + quoted(made.signed_cert));
  run(std::string("openssl req -x509 ") + NEW_KEY + " -keyout " + quoted(made.self_signed_key) + " -out " +
      quoted(made.self_signed_cert) + " -days 3 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1'");
  return made;
}

}  // namespace

const TlsCertificates& tls_certificates() {
  static TempDir dir;
  // If make throws, this static stays uninitialised and the next call tries again in the same
  // folder.
  static const TlsCertificates made = make(dir.path());
  return made;
}

TrustTestCa::TrustTestCa() {
  env_.set("SSL_CERT_FILE", tls_certificates().ca_file.string());
  env_.set("SSL_CERT_DIR", empty_dir_.path().string());
}

}  // namespace quillmarsh::test
