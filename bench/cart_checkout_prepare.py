#!/usr/bin/env python3
"""Prepares the carts bench/cart_checkout.sh checks out (run by bench/tenant_route.sh as PREPARE).

One cart is shopped through the routes (GET cart/new, a scan of each of the five codes); the others
are copies of its stored value, each for a household of its own, written straight into Redis with
the open set and the member hint as the routes leave them. With CART_SHARED=yes every cart holds
the same three tracked items; otherwise each cart's three tracked items are its own. The first GUID
written is CART_PROBE_GUID, the rest go to CART_GUIDS_FILE.
"""
import copy
import json
import os
import subprocess
import urllib.request
import uuid

url, fb, token = os.environ["BENCH_URL"], int(os.environ["BENCH_FB"]), os.environ["BENCH_TOKEN"]
db = os.environ["BENCH_REDIS_DB"]
host, port = os.environ["redisAddr"].rsplit(":", 1)
count = int(os.environ["CART_COUNT"])
shared = os.environ.get("CART_SHARED", "no") == "yes"
redis = ["redis-cli", "-h", host, "-p", port, "-n", db]


def call(method, path, body=None):
    req = urllib.request.Request(url + path, method=method, headers={"auth": token, "Content-Type": "application/json"},
                                 data=None if body is None else json.dumps(body).encode())
    with urllib.request.urlopen(req) as r:
        return r.read().decode()


def cart_key(guid):
    return f"foodbank:{{carts:{fb}}}:{guid}"


def own_item(cart, line):
    """The id of the cart's own copy of tracked item `line` (1-3); see cart_checkout.sh's rows."""
    return 1000 + 3 * cart + line


def set_ids(obj, names, value):
    for k in list(obj):
        if k.lower() in names:
            obj[k] = value


template_guid = call("GET", f"/api/{fb}/cart/new/1")
for code in range(1, 6):
    call("POST", f"/api/{fb}/cart/{template_guid}/scan", {"barcode": f"CK-{code}"})
template = json.loads(subprocess.run(redis + ["GET", cart_key(template_guid)], capture_output=True, text=True,
                                     check=True).stdout)
subprocess.run(redis + ["DEL", cart_key(template_guid)], capture_output=True, check=True)
subprocess.run(redis + ["SREM", f"foodbank:{{carts:{fb}}}:list", template_guid], capture_output=True, check=True)


def resp(*args):
    out = [f"*{len(args)}\r\n".encode()]
    for a in args:
        b = str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(b), b))
    return b"".join(out)


stream, guids = [], []
for cart in range(count + 1):
    household = cart + 2  # 1 shopped the template
    guid = os.environ["CART_PROBE_GUID"] if cart == 0 else str(uuid.uuid4())
    c = copy.deepcopy(template)
    c["cartGUID"] = guid
    c["memberID"] = household
    set_ids(c["member"], {"id"}, household)
    set_ids(c["member"], {"familyid"}, household)
    for line in c["items"]:
        if not shared and line["itemID"] <= 3:
            mine = own_item(cart, line["itemID"])
            line["itemID"] = mine
            set_ids(line["item"], {"id"}, mine)
    stream.append(resp("SET", cart_key(guid), json.dumps(c, separators=(",", ":")), "EX", 86400))
    stream.append(resp("SADD", f"foodbank:{{carts:{fb}}}:list", guid))
    stream.append(resp("SET", f"foodbank:{{carts:{fb}}}:member:{household}", guid, "EX", 86400))
    if cart:
        guids.append(guid)
subprocess.run(redis + ["--pipe"], input=b"".join(stream), capture_output=True, check=True)
with open(os.environ["CART_GUIDS_FILE"], "w") as f:
    f.write("\n".join(guids) + "\n")
