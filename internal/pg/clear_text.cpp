// No password in clear text to a server that asks for one, unless allowed.
//
// A server asks for the password in clear (AuthenticationCleartextPassword)
// only where its pg_hba.conf says `password`; anything else that binds the
// server's port while the server or its pooler is down can ask the same, and
// libpq 15 answers with the password itself. libpq 15 has no `require_auth`,
// so the build wraps libpq's answer to authentication requests at link time
// (-Wl,--wrap=pg_fe_sendauth, see CMakeLists.txt): a clear-text request fails
// the login before anything is sent, and the connection records why, which
// Connection adds to libpq's message. PGCLEARTEXTPASSWORD=allow in the
// environment lets the request through, for a server that truly needs it.
// Every other request (SCRAM, and MD5 where a server still asks for it) goes
// to libpq as before.
#include "pg/detail/clear_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
int __real_pg_fe_sendauth(std::uint32_t areq, int payloadlen, pg_conn* conn);
int __wrap_pg_fe_sendauth(std::uint32_t areq, int payloadlen, pg_conn* conn);
}

namespace {

constexpr std::uint32_t authReqPassword = 3;  // AUTH_REQ_PASSWORD, fixed by the protocol
constexpr int statusError = -1;               // libpq's STATUS_ERROR

// The connection whose clear-text request was refused on this thread, until
// Connection takes it. Answers are made inside PQconnectPoll, on the thread
// that polls.
thread_local const pg_conn* refused = nullptr;

}  // namespace

extern "C" int __wrap_pg_fe_sendauth(std::uint32_t areq, int payloadlen, pg_conn* conn) {
  if (areq == authReqPassword && !pg::detail::ClearTextPasswordAllowed()) {
    refused = conn;
    return statusError;
  }
  return __real_pg_fe_sendauth(areq, payloadlen, conn);
}

namespace pg::detail {

bool ClearTextPasswordAllowed() {
  const char* value = std::getenv("PGCLEARTEXTPASSWORD");
  return value && std::strcmp(value, "allow") == 0;
}

bool TakeClearTextRefusal(const pg_conn* conn) {
  // Whatever is left goes: a refusal belongs to the login that failed last.
  const bool was = conn && refused == conn;
  refused = nullptr;
  return was;
}

}  // namespace pg::detail
