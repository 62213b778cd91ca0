-- Mixed load for the memory growth check: every kind of reply in turn.
-- The paths come from the environment (set by bench/load).
local paths = {}
for p in string.gmatch(os.getenv("LOAD_PATHS") or "/", "%S+") do
  paths[#paths + 1] = p
end
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1])
end
