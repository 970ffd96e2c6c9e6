-- The client ordering site's line writes for wrk: one thread per connection, each replacing the
-- lines of its own cart (ONLINE_CARTS_FILE, "guid member" a line) with LINES lines, the quantities
-- changing from one request to the next, so no two connections contend for one cart's lock.
local carts = {}
for l in io.lines(os.getenv("ONLINE_CARTS_FILE")) do
  local guid, member = string.match(l, "^(%S+) (%d+)$")
  if guid then carts[#carts + 1] = { guid = guid, member = member } end
end
local fb, secret = os.getenv("BENCH_FB"), os.getenv("SITE_SECRET")
local lines = tonumber(os.getenv("LINES") or "20")
local next_thread = 0
function setup(thread)
  next_thread = next_thread + 1
  local c = carts[(next_thread - 1) % #carts + 1]
  thread:set("guid", c.guid)
  thread:set("member", c.member)
end
local n = 0
function request()
  n = n + 1
  local items = {}
  for i = 1, lines do items[i] = string.format('{"itemID":%d,"qty":%d}', i, 1 + (i + n) % 3) end
  local body = string.format('{"fbID":%s,"memberID":%s,"items":[%s]}', fb, member, table.concat(items, ","))
  return wrk.format("PUT", "/internal/order/carts/" .. guid .. "/items",
    { ["Authorization"] = "Bearer " .. secret, ["Content-Type"] = "application/json" }, body)
end
