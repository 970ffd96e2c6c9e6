-- Checkouts for wrk: each request checks out another prepared cart (CART_GUIDS_FILE, one GUID a
-- line), each of the THREADS wrk threads walking its own share of the list, so that no cart is
-- checked out twice while the list lasts. CART_CURSOR_FILE, when given, holds where in the list a
-- wrk run starts and is moved past what the run used, so that later runs (RUNS, a profile's run)
-- take fresh carts too.
local guids = {}
for g in io.lines(os.getenv("CART_GUIDS_FILE")) do guids[#guids + 1] = g end
-- The food bank is the probe route's (/api/:fb/cart/checkout/:cartID).
local fb = string.match(wrk.path, "^/api/(%d+)/")
local step = tonumber(os.getenv("THREADS") or "4")
local cursor_file = os.getenv("CART_CURSOR_FILE")

local function read_cursor()
  local f = cursor_file and io.open(cursor_file)
  if not f then return 0 end
  local v = tonumber(f:read("*l") or "0") or 0
  f:close()
  return v
end

local threads, first = {}, read_cursor()
function setup(thread)
  thread:set("tid", #threads)
  thread:set("first", first)
  threads[#threads + 1] = thread
end
n = 0
function request()
  local i = (first + tid + n * step) % #guids + 1
  n = n + 1
  return wrk.format("GET", "/api/" .. fb .. "/cart/checkout/" .. guids[i])
end
function done()
  if not cursor_file then return end
  local most = 0
  for _, t in ipairs(threads) do most = math.max(most, t:get("n")) end
  local f = io.open(cursor_file, "w")
  f:write(first + (most + 1) * step, "\n")
  f:close()
end
