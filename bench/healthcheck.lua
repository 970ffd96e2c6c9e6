-- GET /healthCheck through the public engine's whole global chain (tracing, access log,
-- recovery, rate limiter, cross-origin, compression), as a browser on an allowed origin sends it.
wrk.method = "GET"
wrk.path = "/healthCheck"
wrk.headers["Accept-Encoding"] = "gzip"
wrk.headers["Origin"] = "http://localhost"
