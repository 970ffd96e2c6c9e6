-- Barcode scans for wrk: one thread per connection, each scanning its own cart (CART_GUIDS, one
-- GUID a thread, comma-separated) with the bench's item barcodes in turn (BARCODES), so that no
-- two connections contend for one cart's lock and each cart keeps about as many lines as codes.
local guids, codes = {}, {}
for g in string.gmatch(os.getenv("CART_GUIDS") or "", "[^,]+") do guids[#guids + 1] = g end
for c in string.gmatch(os.getenv("BARCODES") or "", "[^,]+") do codes[#codes + 1] = c end
local fb, token = os.getenv("FB"), os.getenv("TOKEN")
local next_thread = 0
function setup(thread)
  next_thread = next_thread + 1
  thread:set("guid", guids[(next_thread - 1) % #guids + 1])
end
local n = 0
function request()
  n = n + 1
  return wrk.format("POST", "/api/" .. fb .. "/cart/" .. guid .. "/scan",
    { ["auth"] = token, ["Content-Type"] = "application/json" },
    '{"barcode":"' .. codes[(n - 1) % #codes + 1] .. '"}')
end
