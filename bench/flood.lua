-- The flood of the door row: wrk's requests alternate between the local
-- API's two answers made on its I/O thread, the ping and the metrics text.
local paths = { "/api/status/ping", "/metrics" }
local n = 0

request = function()
  n = n + 1
  return wrk.format("GET", paths[n % 2 + 1])
end
