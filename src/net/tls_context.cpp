/*
 * Turns OpenSSL error codes into text, seeds its random generator, stores the process-wide TLS
 * settings and limits repeated log lines. SetTlsSettings and GetTlsSettings copy the whole
 * structure under one mutex, so a reader cannot see half an update. The path functions then fill
 * in the empty fields of whatever settings they are given and take no lock. LineLimit is
 * independent of all this and guards its counters with a mutex per object.
 */
#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/file_path.h"
#include "base/utfconv.h"

namespace openssl {

std::wstring GetOpenSSLErrorStr(unsigned long code) {
  char buffer[256] = {};
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return text::UTF8_UTF16(buffer);
}

// Returns at once when OpenSSL is already seeded. Otherwise it reads the whole seed file, or 1024
// bytes of /dev/urandom when that yields nothing, and finally writes the file anew for a later
// run.
ErrInfo SeedPRNG() {
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (RAND_status() == 1) return err;
  char name[512] = {};
  if (!RAND_file_name(name, sizeof(name))) {
    return err.StrError("No environment variables RANDFILE or HOME, or filename of rand file too long");
  }
  if (RAND_load_file(name, -1) <= 0 && RAND_load_file("/dev/urandom", 1024) <= 0) {
    return err.StrError("RAND_load_file failed to load from both files: /root/.rnd and /dev/urandom");
  }
  // Time and rand() are mixed in without counting as entropy.
  const time_t now = time(nullptr);
  RAND_add(&now, sizeof(now), 0);
  if (RAND_status() != 1) {
    srand(static_cast<unsigned>(static_cast<unsigned long long>(now) % 4294967295ull));
    for (int i = 0; i < 1024 && RAND_status() != 1; ++i) {
      const int value = rand();
      RAND_add(&value, sizeof(value), 0);
    }
  }
  if (RAND_status() != 1) return err.StrError("Random file + time + pseudo randomness is not enough, giving up");
  RAND_write_file(name);
  return err;
}

}  // namespace openssl

namespace Network {

namespace {
std::mutex settingsMutex;
TlsSettings& Settings() {
  static TlsSettings settings;
  return settings;
}
}  // namespace

void SetTlsSettings(const TlsSettings& settings) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  Settings() = settings;
}

TlsSettings GetTlsSettings() {
  std::lock_guard<std::mutex> lock(settingsMutex);
  return Settings();
}

// Calls at 1000, 30000 and 61000 ms give true with `since` 1, false, then true with 2. On false,
// `since` is left as it was.
bool LineLimit::Due(uint64_t nowMs, uint32_t& since) {
  std::lock_guard<std::mutex> lock(_mutex);
  ++_since;
  if (_logged && nowMs - _lastMs < kPeriodMs) return false;
  _logged = true;
  _lastMs = nowMs;
  since = std::exchange(_since, 0);
  return true;
}

std::string TlsCertFolderOf(const TlsSettings& settings) {
  if (!settings.CertFolder.empty()) return settings.CertFolder;
  return fs::JoinPaths(fs::GetFileParentPath(fs::GetRunningModuleName(true, false, 0)), "certs", "json");
}

std::string TlsCaFileOf(const TlsSettings& settings) {
  return settings.CaFile.empty() ? fs::JoinPaths(TlsCertFolderOf(settings), "ca.pem") : settings.CaFile;
}

}  // namespace Network
