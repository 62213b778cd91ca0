#pragma once
// Holding libpq's flushes while a round trip's statements are queued
// (one_write.cpp), in builds that link the static libpq (PG_ONE_WRITE).

struct pg_conn;

namespace pg::detail {

// While alive, libpq's flushes on this thread send nothing: what they would
// send stays queued for the next flush after it. Scoped to code that does
// not suspend.
class HoldFlushes {
 public:
  HoldFlushes();
  ~HoldFlushes();
  HoldFlushes(const HoldFlushes&) = delete;
  HoldFlushes& operator=(const HoldFlushes&) = delete;

 private:
  bool outer_;
};

}  // namespace pg::detail
