// The upload and run handlers of both import types.
#include <algorithm>

#include <fmt/format.h>

#include "AWSHelpers/s3_helper.h"
#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "imports/imports.h"
#include "imports/routes/routes.h"
#include "observability/logging/logging.h"

namespace imports {

namespace {

using J = nlohmann::ordered_json;

// Sends the body {"error": code} and aborts the request; it does not leave the caller, which must
// return by itself.
void answerError(http::Context& c, int status, std::string_view code) {
  c.AbortWithStatusJSON(status, J{{"error", code}});
}

std::string lowerASCII(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// What the upload found in the file: its columns, the counted rows and the nested keys.
struct fileSummary {
  std::optional<std::vector<std::string>> headers;  // none: a JSON first object without plain keys
  std::vector<std::string> warnings;
  int64_t rowCount = 0;
};

// Answers and returns none when the CSV file cannot be used.
std::optional<fileSummary> summariseCSV(http::Context& c, std::string_view type, const std::string& fileName,
                                        std::string_view data) {
  // An unreadable header is the error case here, so front() below has a record to read.
  auto records = readCSV(data, CSVDialect::upload);
  if (!records) {
    logging::Warn(c.Ctx(), "Import upload rejected: could not read CSV header", "import_type", type, "filename",
                  fileName, "error", records.error());
    answerError(c, 400, "empty_file");
    return std::nullopt;
  }
  fileSummary s;
  std::vector<std::string> headers;
  // readCSV keeps field texts as written, so the column names are trimmed here before they go to
  // the client.
  for (const auto& h : records->front().fields) headers.push_back(trimSpace(h));
  int64_t malformed = 0;
  for (size_t i = 1; i < records->size(); ++i) {
    const auto& r = (*records)[i];
    if (r.ok) {
      ++s.rowCount;
      continue;
    }
    // The sum counts the data records before this one; the 2 adds the header and counting from 1.
    // After two good rows the third record is reported as row 4. Records are counted, not lines,
    // as empty ones are dropped.
    logging::Warn(c.Ctx(), "Import upload: skipping malformed CSV row", "import_type", type, "row_number",
                  s.rowCount + malformed + 2, "error", r.error);
    ++malformed;
  }
  // A file with only a header and one whose data rows are all malformed both end here.
  if (s.rowCount == 0) {
    logging::Warn(c.Ctx(), "Import upload rejected: no parseable data rows", "import_type", type, "filename", fileName,
                  "detected_type", kKindCSV, "headers", J(headers), "parse_error_count", malformed);
    answerError(c, 400, "empty_file");
    return std::nullopt;
  }
  if (malformed > 0) {
    logging::Warn(c.Ctx(), "Import upload: some CSV rows skipped due to parse errors", "import_type", type, "filename",
                  fileName, "valid_rows", s.rowCount, "skipped_rows", malformed);
  }
  // Moved only now because the log call above still needs headers.
  s.headers = std::move(headers);
  return s;
}

// Accepts an array whose elements are objects or null. As with the CSV reader, a rejected file has
// already been answered when this returns none.
std::optional<fileSummary> summariseJSON(http::Context& c, std::string_view type, const std::string& fileName,
                                         std::string_view data) {
  nlohmann::json doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  const bool shaped = !doc.is_discarded() && doc.is_array() &&
                      std::all_of(doc.begin(), doc.end(), [](const auto& el) { return el.is_object() || el.is_null(); });
  if (!shaped) {
    logging::Warn(c.Ctx(), "Import upload rejected: JSON parse error", "import_type", type, "filename", fileName,
                  "error", doc.is_discarded() ? "malformed JSON" : "not an array of objects");
    answerError(c, 400, "unsupported_file_type");
    return std::nullopt;
  }
  // An empty array passes the all_of test above, so it needs a check of its own.
  if (doc.empty()) {
    logging::Warn(c.Ctx(), "Import upload rejected: JSON array is empty", "import_type", type, "filename", fileName);
    answerError(c, 400, "empty_file");
    return std::nullopt;
  }
  fileSummary s;
  // Null elements count as rows as well: [null] gives a row count of 1 and no headers.
  s.rowCount = static_cast<int64_t>(doc.size());
  // Only the first element supplies columns, in ascending key order rather than file order. For
  // [{"b":1,"a":{"x":2}}] the headers are ["b"] and the warnings ["a"]; keys first seen in later
  // elements are not listed.
  if (doc.front().is_object()) {
    for (const auto& [key, value] : doc.front().items()) {
      if (value.is_object() || value.is_array()) {
        s.warnings.push_back(key);
      } else {
        // Created at the first plain key, so an object with only nested values leaves headers
        // unset and the answer carries null.
        if (!s.headers) s.headers.emplace();
        s.headers->push_back(key);
      }
    }
  }
  return s;
}

// Checks and summarises the file before anything is stored, then creates the job, stages the file
// and records its key. Each later failure undoes the steps before it, so that a failed upload
// leaves no job behind.
void uploadHandler(http::Context& c, std::string_view type) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  auto file = c.FormFile("file");
  if (!file) {
    logging::Error(c.Ctx(), "Missing file in import upload", "error", file.error());
    return answerError(c, 400, "missing_file");
  }
  auto bytes = (*file)->Data();
  if (!bytes) {
    logging::Error(c.Ctx(), "Error reading import file bytes", "error", bytes.error());
    return c.AbortWithStatus(500);
  }
  const std::string data(*bytes);
  const std::string& fileName = (*file)->fileName;
  const std::string sentType = (*file)->headers.Value("Content-Type");
  if (data.empty()) {
    logging::Warn(c.Ctx(), "Import upload rejected: zero-byte file", "import_type", type, "filename", fileName,
                  "content_type", sentType);
    return answerError(c, 400, "empty_file");
  }
  const std::string contentType = lowerASCII(sentType);
  std::string_view kind;
  // A leading '[' outranks the declared type, so a CSV whose first byte is '[' is read as JSON.
  // The declared type still covers JSON that starts with white space. front() needs the empty-file
  // check above.
  if (data.front() == '[' || contains(contentType, "application/json")) {
    // The text types are matched as substrings so that parameters do not matter, as in "text/csv;
    // charset=utf-8"; the octet-stream type must match exactly.
    kind = kKindJSON;
  } else if (contains(contentType, "text/") || contains(contentType, "csv") ||
             contentType == "application/octet-stream") {
    kind = kKindCSV;
  } else {
    // The content is examined only when the declared type settles nothing, for example when it is
    // missing or "application/vnd.ms-excel".
    const std::string sniffed = AWSHelpers::SniffContentType(data);
    if (sniffed.starts_with("text/") || sniffed == "application/octet-stream") {
      kind = kKindCSV;
    } else {
      logging::Warn(c.Ctx(), "Import upload rejected: unsupported file type", "import_type", type, "filename", fileName,
                    "content_type", contentType, "sniffed_type", sniffed, "file_size_bytes", data.size());
      return answerError(c, 400, "unsupported_file_type");
    }
  }
  logging::Info(c.Ctx(), "Import upload: file received", "import_type", type, "filename", fileName, "content_type",
                contentType, "detected_type", kind, "file_size_bytes", data.size());

  auto summary = kind == kKindJSON ? summariseJSON(c, type, fileName, data) : summariseCSV(c, type, fileName, data);
  // The summary function has already sent the answer, so nothing more may be written here.
  if (!summary) return;

  // The job is created before the file is staged because the staging key is built from the job's
  // id.
  auto jobID = createImportJob_DB(fbID, vol->ID, type, summary->rowCount, kind);
  if (!jobID) {
    logging::Error(c.Ctx(), "Error creating import job", "error", jobID.error());
    return c.AbortWithStatus(500);
  }
  const std::string key = stagingKey(fbID, *jobID);
  if (auto st = AWSHelpers::UploadFileToS3(data, key); !st) {
    logging::Error(c.Ctx(), "Error uploading import file to S3", "job_id", *jobID, "error", st.error());
    // The job has no file to process, so it is removed again. If that fails too, it is only logged
    // and the client still gets a 500.
    if (auto d = deleteImportJob_DB(*jobID); !d) {
      logging::Error(c.Ctx(), "Error deleting import job after S3 upload failure", "job_id", *jobID, "error", d.error());
    }
    return c.AbortWithStatus(500);
  }
  if (auto st = updateImportJobS3Key_DB(*jobID, key); !st) {
    logging::Error(c.Ctx(), "Error updating import job s3 key", "job_id", *jobID, "error", st.error());
    // Undoes the steps in reverse, the staged file first and then the job. Both are tried even
    // when the first fails.
    if (auto d = AWSHelpers::DeleteFileFromS3(key); !d) {
      logging::Error(c.Ctx(), "Error cleaning up S3 file after s3_file_key update failure", "job_id", *jobID, "s3_key",
                     key, "error", d.error());
    }
    if (auto d = deleteImportJob_DB(*jobID); !d) {
      logging::Error(c.Ctx(), "Error deleting import job after s3_file_key update failure", "job_id", *jobID, "error",
                     d.error());
    }
    return c.AbortWithStatus(500);
  }
  J answer = J::object();
  answer["job_id"] = *jobID;
  // Set to null first so that the key is present in every answer; the ordered JSON type also fixes
  // its place between job_id and row_count. Warnings, by contrast, appear only when there are
  // some.
  answer["headers"] = nullptr;
  if (summary->headers) answer["headers"] = *summary->headers;
  answer["row_count"] = summary->rowCount;
  if (!summary->warnings.empty()) answer["warnings"] = summary->warnings;
  c.JSON(200, answer);
}

// Validates everything before the job's status changes, so a refused request leaves the job in
// "mapping" and the client can correct it and try again.
void runHandler(http::Context& c, std::string_view type) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  auto jobID = core::getPathParamAsInt(c, "jobID");
  if (!jobID) return c.AbortWithStatus(400);
  // Without a mode in the query the run uses "skip"; a value other than the two known ones is
  // refused.
  const std::string mode = c.Query("mode").value_or("skip");
  if (mode != "skip" && mode != "update") return answerError(c, 400, "invalid_mode");

  auto job = getImportJobByID_DB(*jobID);
  if (!job) {
    if (job.error() == database::ErrNoRows) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Error fetching import job", "job_id", *jobID, "error", job.error());
    return c.AbortWithStatus(500);
  }
  // The job was looked up by id alone, so this is where it is tied to the requester's food bank
  // and to the route's import type.
  if (job->FoodbankID != fbID || job->Type != type) return c.AbortWithStatus(403);
  // Gives an early answer only. The status can still change before the update below, whose result
  // decides.
  if (job->Status != kStatusMapping) return answerError(c, 409, "job_already_started");

  ColumnMapping mapping;
  {
    auto body = c.Body();
    if (!body) return c.AbortWithStatus(400);
    nlohmann::json doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return c.AbortWithStatus(400);
    // A missing or null mapping is not a bad request: it stays empty and goes on to validation,
    // which can then list the required fields it lacks. A mapping of the wrong shape, or a source
    // that is not a string, gets a 400.
    if (auto it = doc.find("mapping"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return c.AbortWithStatus(400);
      for (const auto& [target, source] : it->items()) {
        if (!source.is_string()) return c.AbortWithStatus(400);
        mapping[target] = source.get<std::string>();
      }
    }
  }
  if (auto missing = validateImportMapping(type, fbID, mapping); !missing.empty()) {
    return c.AbortWithStatusJSON(422, J{{"missing_required_fields", missing}});
  }
  // std::map keeps the keys sorted, as the stored mapping wants them.
  const std::string mappingJSON = nlohmann::json(mapping).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // Of two simultaneous runs only one gets true, and only that one reaches the queue push below,
  // so the job is not queued twice. The status, mode and mapping are stored before the push
  // because a worker may pick the job up at once.
  auto moved = updateImportJobForRun_DB(*jobID, mode, mappingJSON);
  if (!moved) {
    logging::Error(c.Ctx(), "Error updating import job for run", "job_id", *jobID, "error", moved.error());
    return c.AbortWithStatus(500);
  }
  if (!*moved) return answerError(c, 409, "job_already_started");  // another run started it meanwhile

  auto redis = core::GetRedis();
  // A missing Redis client becomes an ordinary push failure, so both cases share the revert below.
  base::Status pushed = redis ? base::Status{} : base::Status(base::Fail("redis is not configured"));
  if (redis) {
    // Pushed on the left and taken by the worker from the right: ids queued as 7, 8, 9 are started
    // in that order.
    auto r = redis->Do({"LPUSH", std::string(kPendingQueueKey), std::to_string(*jobID)});
    if (!r) pushed = base::Fail(r.error());
  }
  if (!pushed) {
    logging::Error(c.Ctx(), "Error enqueuing import job", "job_id", *jobID, "error", pushed.error());
    // Back to "mapping", so that the job can be run again rather than sit unqueued.
    if (auto st = revertImportJobToMapping_DB(*jobID); !st) {
      logging::Error(c.Ctx(), "Error updating import job for run", "job_id", *jobID, "error", st.error());
    }
    return c.AbortWithStatus(500);
  }
  // 202 because the job is only queued at this point; its outcome comes later from the worker.
  c.JSON(202, J{{"job_id", *jobID}});
}

}  // namespace

// The upload and run handlers test no permission themselves, so a route has to pair them with the
// check for the same import type.
void checkPermissionImportFamilies(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_IMPORT_FAMILIES); }
void checkPermissionImportItems(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_IMPORT_ITEMS); }

// The handler outlives this call, so it captures its own string instead of the view, whose text
// might be gone by the time a request arrives.
http::HandlerFunc handleImportUpload_HTTP(std::string_view importType) {
  return [type = std::string(importType)](http::Context& c) { uploadHandler(c, type); };
}

// The captured type is compared with the job's stored type, so it must be the same string that was
// passed to the upload handler.
http::HandlerFunc handleImportRun_HTTP(std::string_view importType) {
  return [type = std::string(importType)](http::Context& c) { runHandler(c, type); };
}

}  // namespace imports
