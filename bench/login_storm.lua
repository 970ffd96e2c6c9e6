-- A login storm for wrk: every request comes from an address of its own (named through the trusted
-- loopback proxy), so no address counter refuses it before the handler. LOGIN_USER and
-- LOGIN_PASSWORD pick the credentials; without LOGIN_USER each request names an unknown user, so
-- it fails after the floor without hashing.
local user = os.getenv("LOGIN_USER")
local password = os.getenv("LOGIN_PASSWORD") or "wrong"
local b64chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local function base64(s)
  return ((s:gsub(".", function(x)
    local r, b = "", x:byte()
    for i = 8, 1, -1 do r = r .. (b % 2 ^ i - b % 2 ^ (i - 1) > 0 and "1" or "0") end
    return r
  end) .. "0000"):gsub("%d%d%d?%d?%d?%d?", function(x)
    if #x < 6 then return "" end
    local c = 0
    for i = 1, 6 do c = c + (x:sub(i, i) == "1" and 2 ^ (6 - i) or 0) end
    return b64chars:sub(c + 1, c + 1)
  end) .. ({ "", "==", "=" })[#s % 3 + 1])
end
local n = 0
request = function()
  n = n + 1
  local name = user or ("nobody" .. math.random(1, 1e9))
  return wrk.format("GET", "/api/login", {
    ["Authorization"] = "Basic " .. base64(name .. ":" .. password),
    ["X-Forwarded-For"] = string.format("198.18.%d.%d", math.random(1, 250), math.random(1, 250)),
  })
end
