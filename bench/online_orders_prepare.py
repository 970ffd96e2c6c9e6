#!/usr/bin/env python3
"""Prepares online carts for bench/pack_list.sh and bench/internal_cart_items.sh (run by
bench/tenant_route.sh as PREPARE).

Every cart is made the way the client ordering site makes it, on the server's internal listener
(SITE_URL, with the site's secret SITE_SECRET): created for member m (1..ONLINE_CARTS) and filled
with LINES lines of items 1..LINES. With ONLINE_SUBMIT=yes each is then submitted for pickup, the
first ONLINE_WITH_APPOINTMENT of them linked to appointment m, which the bench's rows give member
m's household. "guid member" lines, one a cart, go to ONLINE_CARTS_FILE when it is set. With
ONLINE_PROBE_GUID the first cart's stored value is copied under that GUID too, for the bench's
probe and replayed request (a GUID known before the carts are made).
"""
import json
import os
import subprocess
import urllib.request

fb = int(os.environ["BENCH_FB"])
site, secret = os.environ["SITE_URL"], os.environ["SITE_SECRET"]
count = int(os.environ.get("ONLINE_CARTS", "60"))
lines = int(os.environ.get("LINES", "5"))
submit = os.environ.get("ONLINE_SUBMIT", "no") == "yes"
with_appointment = int(os.environ.get("ONLINE_WITH_APPOINTMENT", "0"))
out = os.environ.get("ONLINE_CARTS_FILE")


def call(method, path, body):
    req = urllib.request.Request(site + "/internal/order" + path, method=method, data=json.dumps(body).encode(),
                                 headers={"Authorization": "Bearer " + secret, "Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read().decode() or "null")


made = []
for m in range(1, count + 1):
    scope = {"fbID": fb, "memberID": m}
    guid = call("POST", "/carts", scope)["cartGUID"]
    call("PUT", f"/carts/{guid}/items", dict(scope, items=[{"itemID": i, "qty": 1 + i % 3} for i in range(1, lines + 1)]))
    if submit:
        body = dict(scope, fulfillment="pickup")
        if m <= with_appointment:
            body["pickup_appointment_id"] = m
        call("POST", f"/carts/{guid}/submit", body)
    made.append(f"{guid} {m}")
probe = os.environ.get("ONLINE_PROBE_GUID")
if probe and made:
    host, port = os.environ["redisAddr"].rsplit(":", 1)
    redis = ["redis-cli", "-h", host, "-p", port, "-n", os.environ["BENCH_REDIS_DB"]]
    first = made[0].split()[0]
    cart = json.loads(subprocess.run(redis + ["GET", f"foodbank:{{carts:{fb}}}:{first}"], capture_output=True, text=True,
                                     check=True).stdout)
    cart["cartGUID"] = probe
    subprocess.run(redis + ["SET", f"foodbank:{{carts:{fb}}}:{probe}", json.dumps(cart), "EX", "86400"], check=True,
                   capture_output=True)
if out:
    with open(out, "w") as f:
        f.write("\n".join(made) + "\n")
print(f"prepared {len(made)} online carts")
