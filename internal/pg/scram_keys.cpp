// SCRAM-SHA-256 logins at the cost of a few hashes.
//
// For every login libpq derives the salted password (RFC 5802's
// SaltedPassword: PBKDF2-HMAC-SHA-256 over the password, the role's salt and
// the server's iteration count, 4,096 rounds by default), several
// milliseconds of CPU. The result depends on those three alone, which stay the
// same until the role's password is changed, so this keeps the last few and
// hands them back when all three repeat, as RFC 5802 allows ("a client
// implementation MAY cache ... SaltedPassword for later reauthentication").
// Every login is still a full exchange: fresh nonces, a fresh client proof and
// the server's signature checked by libpq.
//
// The build links libpq statically and wraps libpq's call at link time
// (-Wl,--wrap=scram_SaltedPassword, see CMakeLists.txt): libpq's call lands in
// __wrap_scram_SaltedPassword, the original is __real_scram_SaltedPassword.
// The prototype is that of PostgreSQL 15's common/scram-common.h, which the
// build checks before it links this.
//
// The table is keyed by the exact password, salt and iteration count. It
// keeps a copy of the password rather than a hash of it: the process holds
// the password anyway (libpq's connection options, the environment), a plain
// hash would be cheaper to attack than the derived key, and exact comparison
// needs no argument about collisions. Keys and passwords are secrets: they
// are never printed, are wiped when replaced and at exit. A login that misses
// derives outside the lock; the lock is held only to look up and copy an
// entry. A wrong password is remembered only as the key of that wrong
// password: the memo is of a pure function, so it never makes any other
// password's login succeed.
#include "pg/detail/scram_keys.h"
#include "metrics/metrics.h"  // counters

#include <string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <type_traits>

extern "C" {
int __real_scram_SaltedPassword(const char* password, const char* salt, int saltlen, int iterations,
                                unsigned char* result, const char** errstr);
int __wrap_scram_SaltedPassword(const char* password, const char* salt, int saltlen, int iterations,
                                unsigned char* result, const char** errstr);
}

namespace {

constexpr std::size_t keyLength = 32;  // SCRAM_KEY_LEN: one SHA-256 digest
// Longer passwords or salts are derived every time rather than kept.
constexpr std::size_t maxPassword = 256;
constexpr std::size_t maxSalt = 64;
constexpr std::size_t slotCount = 6;

struct Entry {
  std::uint64_t lastUse = 0;  // 0: the slot is empty
  int iterations = 0;
  std::size_t passwordLength = 0;
  std::size_t saltLength = 0;
  unsigned char password[maxPassword] = {};
  unsigned char salt[maxSalt] = {};
  unsigned char key[keyLength] = {};
};

// Compares without an early exit, so the time does not tell how much of a
// password matched.
bool sameBytes(const unsigned char* a, const unsigned char* b, std::size_t n) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool matches(const Entry& e, const Entry& probe) {
  return e.lastUse != 0 && e.iterations == probe.iterations && e.saltLength == probe.saltLength &&
         e.passwordLength == probe.passwordLength && sameBytes(e.salt, probe.salt, probe.saltLength) &&
         sameBytes(e.password, probe.password, probe.passwordLength);
}

struct Table {
  std::mutex mutex;
  std::uint64_t clock = 0;
  bool closed = false;  // wiped at exit: keep nothing more
  bool wipeRegistered = false;
  Entry slots[slotCount];
};

// Never destroyed (a late login still finds a valid, empty table); wiped by
// an exit handler instead.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit Table table;
std::atomic<std::uint64_t> derivations{0};

void wipeAll() {
  std::lock_guard lock(table.mutex);
  explicit_bzero(table.slots, sizeof table.slots);
  table.closed = true;
}

// Copies the key for probe into out when the table has it.
bool lookUp(const Entry& probe, unsigned char* out) {
  std::lock_guard lock(table.mutex);
  for (Entry& e : table.slots) {
    if (matches(e, probe)) {
      e.lastUse = ++table.clock;
      memcpy(out, e.key, keyLength);
      return true;
    }
  }
  return false;
}

// Keeps fresh in the empty or least recently used slot, unless another login
// has kept the same meanwhile.
void remember(const Entry& fresh) {
  std::lock_guard lock(table.mutex);
  if (table.closed) return;
  if (!table.wipeRegistered) {
    table.wipeRegistered = std::atexit(wipeAll) == 0;
    if (!table.wipeRegistered) return;  // keep nothing we could not wipe
  }
  Entry* victim = &table.slots[0];
  for (Entry& e : table.slots) {
    if (matches(e, fresh)) return;
    if (e.lastUse < victim->lastUse) victim = &e;
  }
  explicit_bzero(victim, sizeof *victim);
  memcpy(victim, &fresh, sizeof fresh);
  victim->lastUse = ++table.clock;
}

}  // namespace

std::uint64_t pg::detail::SaltedPasswordDerivations() { return derivations.load(std::memory_order_relaxed); }

extern "C" int __wrap_scram_SaltedPassword(const char* password, const char* salt, int saltlen, int iterations,
                                           unsigned char* result, const char** errstr) {
  const std::size_t passwordLength = strlen(password);
  const bool keepable = saltlen > 0 && static_cast<std::size_t>(saltlen) <= maxSalt &&
                        passwordLength <= maxPassword && iterations > 0;
  if (!keepable) {
    derivations.fetch_add(1, std::memory_order_relaxed);
    metrics::KeyDerived();  // counters
    return __real_scram_SaltedPassword(password, salt, saltlen, iterations, result, errstr);
  }

  Entry probe;
  probe.lastUse = 1;
  probe.iterations = iterations;
  probe.passwordLength = passwordLength;
  probe.saltLength = static_cast<std::size_t>(saltlen);
  memcpy(probe.password, password, passwordLength);
  memcpy(probe.salt, salt, probe.saltLength);

  int rc = 0;
  if (!lookUp(probe, result)) {
    derivations.fetch_add(1, std::memory_order_relaxed);
    metrics::KeyDerived();  // counters
    rc = __real_scram_SaltedPassword(password, salt, saltlen, iterations, result, errstr);
    if (rc == 0) {
      memcpy(probe.key, result, keyLength);
      remember(probe);
    }
  } else {
    metrics::KeyReused();  // counters
  }
  explicit_bzero(&probe, sizeof probe);
  return rc;
}
