#!/usr/bin/env bash
# The list a volunteer's app reads when it opens: GET /api/:fb/policies/reviewRequired, by
# tenant_route.sh's method, for the bench member with ten review requests that are all due (each
# document uploaded after the member's older acknowledgement, or never acknowledged), beside two
# requests that are satisfied and one of a deleted document. Each answer carries the ten requests
# with their documents.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seed=$(mktemp)
trap 'rm -f "$seed"' EXIT
now=$(date +%s)
python3 - "$now" >"$seed" <<'PY'
import sys
now = int(sys.argv[1])
out = []
vol = "(SELECT id FROM volunteer WHERE username = 'bench')"
for d in range(1, 14):
    deleted = str(now - 100) if d == 13 else "NULL"
    out.append(f"INSERT INTO Documents (id, uploader, uploadTime, s3Path, name, foodbankID, fileType, deletedAt) "
               f"VALUES ({d}, 1, {now - 3600}, 'documents/:fb/{d}', 'Policy {d}', :fb, 'pdf', {deleted});")
    out.append(f"INSERT INTO DocumentPermissions (documentID, volunteerID, permissions) SELECT {d}, id, 1 FROM volunteer WHERE username = 'bench';")
    out.append(f"INSERT INTO documentReviewRequests (documentID, volunteerID, reviewBy, expireFreq) SELECT {d}, id, {now + 86400 * d}, "
               f"{86400 if d % 2 else 0} FROM volunteer WHERE username = 'bench';")
    # Documents 1-5: an acknowledgement older than the upload (due again); 11-12: a fresh one (satisfied).
    if d <= 5 or d in (11, 12):
        t = now - 7200 if d <= 5 else now - 60
        out.append(f"INSERT INTO documentReviews (documentID, volunteerID, reviewTime, clientAddress, userAgent) "
                   f"SELECT {d}, id, {t}, '127.0.0.1', 'bench' FROM volunteer WHERE username = 'bench';")
print("\n".join(out))
PY
SEED_SQL=$seed ROUTE="/api/:fb/policies/reviewRequired" "$root/bench/tenant_route.sh"
