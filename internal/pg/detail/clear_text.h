#pragma once
// The refusal of clear-text password requests (clear_text.cpp), in builds
// that link the static libpq (PG_REFUSES_CLEAR_TEXT).

struct pg_conn;

namespace pg::detail {

// The text a refused login's message gains.
inline constexpr const char ClearTextRefusalText[] =
    "the server asked for the password in clear text, which is not sent (PGCLEARTEXTPASSWORD=allow sends it)";

// True when PGCLEARTEXTPASSWORD is "allow": clear-text requests are answered.
bool ClearTextPasswordAllowed();

// True, once, when conn's login failed because its server asked for the
// password in clear text on this thread and it was not sent. Called as a
// login fails, before the thread polls another; clears any older refusal.
bool TakeClearTextRefusal(const pg_conn* conn);

}  // namespace pg::detail
