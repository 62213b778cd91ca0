#pragma once
// What a failed login says, and when it is worth trying again.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pg {

// A failed login as libpq reports it: its message in libpq's default form
// (no trailing line feed) and the server's SQLSTATE, empty where the server
// sent no error (refused connection, timeout, a message of libpq's own).
struct LoginFailure {
  std::string text;
  std::string sqlstate;
};

// libpq keeps no result for a failed login, so the SQLSTATE is only to be
// had from its message in verbose form: there the server's part reads
// "<severity>:  <SQLSTATE>: <message>" and ends with lines of its own
// ("LOCATION:  ..." and, for some errors, "SCHEMA NAME:  ..." and the
// like). This takes the SQLSTATE out and gives back the message exactly as
// libpq's default verbosity would have written it.
LoginFailure ParseVerboseLoginFailure(std::string_view message);

// True for the refusals that a later login may not meet: the server is full
// ("too many clients", 53300) or still starting (57P03).
bool IsPassingRefusal(std::string_view sqlstate);

// The pause before the next login after `attempt` refusals in a row (0 for
// the first): 4 ms doubling up to 256 ms, of which a random share of up to
// half is left out so that logins refused together do not return together.
// `random` is any value of a uniform 32-bit source.
std::chrono::microseconds LoginRetryPause(int attempt, std::uint32_t random);

}  // namespace pg
