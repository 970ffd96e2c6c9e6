-- Pre-save duplicate checks for wrk: each request types another new household, walking the bench
-- surnames and street numbers, so that every check pre-filters a shared surname's households and
-- one in seven types the over-common shelter address.
local surnames = {"Nguyen", "Garcia", "Smith", "Okafor", "Kowalski", "Tremblay", "Singh", "Haddad", "Rossi", "Moreau"}
local firsts = {"Ana", "Luis", "Mai", "Ada", "Omar", "Lena", "Ravi", "Zoe"}
local fb = string.match(wrk.path, "^/api/(%d+)/")
local path = "/api/" .. fb .. "/family/duplicateCheck"
n = 0
function request()
  n = n + 1
  local last = surnames[n % #surnames + 1]
  local address = (n % 7 == 0) and "1 Shelter Way" or string.format("%d Main Street", n % 250 + 1)
  local body = string.format(
    '{"family_id":0,"last_name":"%s","address":"%s","adults":2,"children":1,"infants":0,' ..
    '"member_first_names":["%s","%s"],"member_external_ids":[]}',
    last, address, firsts[n % #firsts + 1] .. (n % 25), firsts[(n + 3) % #firsts + 1] .. (n % 25))
  -- wrk.format takes the headers given instead of wrk.headers, so the session header that
  -- tenant_route.sh sets goes in with the content type.
  if not headers then
    headers = {["Content-Type"] = "application/json"}
    for k, v in pairs(wrk.headers) do headers[k] = headers[k] or v end
  end
  return wrk.format("POST", path, headers, body)
end
