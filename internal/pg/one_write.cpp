// The statements of a round trip leave in one write.
//
// In pipeline mode libpq 15 pushes its buffer out at every PQpipelineSync,
// and each statement of a round trip ends in its own sync (one failing leaves
// the next to run): three statements went in three writes, which the pooler
// or the server reads, wakes for and answers one by one. The build wraps
// libpq's flush at link time (-Wl,--wrap=pqFlush, see CMakeLists.txt): while
// a HoldFlushes is alive on the thread, a flush leaves the bytes in libpq's
// buffer (which libpq still writes out in 8 KB pieces as it fills), and the
// flush after it sends them all at once.
#include "pg/detail/one_write.h"

extern "C" {
int __real_pqFlush(pg_conn* conn);
int __wrap_pqFlush(pg_conn* conn);
}

namespace {

thread_local bool holding = false;

}  // namespace

extern "C" int __wrap_pqFlush(pg_conn* conn) {
  if (holding) return 0;
  return __real_pqFlush(conn);
}

namespace pg::detail {

HoldFlushes::HoldFlushes() : outer_(holding) { holding = true; }
HoldFlushes::~HoldFlushes() { holding = outer_; }

}  // namespace pg::detail
