// The presentation upload: the deck goes from the request's spool into object storage in parts,
// then a conversion job is recorded and queued for the outside converter.
#include <algorithm>
#include <cctype>

#include "AWSHelpers/s3_helper.h"
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "base/random.h"
#include "core/abort.h"
#include "core/request_state.h"
#include "observability/logging/logging.h"
#include "observability/tracing/span.h"
#include "slideshows/routes/answer.h"
#include "slideshows/routes/routes.h"
#include "slideshows/slideshow.h"
#include "slideshows/slideshow_conversion_job.h"

namespace slideshows {

namespace {

using J = nlohmann::ordered_json;

constexpr std::string_view kPPTxContentType = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
// The generic binary type is accepted too, because clients that do not know the presentation type
// send it; the file name must still end in .pptx.
constexpr std::array<std::string_view, 2> acceptedPPTxPartTypes{kPPTxContentType, "application/octet-stream"};

// Goes through unsigned char because std::tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True for a non-empty run of the characters HTTP allows in a token. Slashes and spaces are not
// among them, so "a/b/c" fails in mediaType on its second half.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char ch) {
    return std::isalnum(ch) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
  });
}

// "type/subtype" in lower case, parameters dropped; none when it does not parse.
std::optional<std::string> mediaType(std::string_view header) {
  // Cut first and trimmed after, so a space before the semicolon does not matter: "Text/HTML ;
  // charset=x" ends as "text/html".
  std::string_view v = trim(header.substr(0, header.find(';')));
  auto slash = v.find('/');
  if (slash == std::string_view::npos || !isToken(v.substr(0, slash)) || !isToken(v.substr(slash + 1))) {
    return std::nullopt;
  }
  return lower(v);
}

bool isMultipartRequest(const http::Context& c) {
  const std::string ct = c.GetHeader("Content-Type");
  auto type = mediaType(ct);
  if (!type || !type->starts_with("multipart/")) return false;
  // Searches the whole header, because mediaType has already dropped the parameters where the
  // boundary stands.
  return lower(ct).find("boundary=") != std::string::npos;
}

// Looks only at the last path component and its last dot. "C:\talks\Deck.PPTX" passes,
// "deck.pptx.zip" does not, and a dot in a folder name is not mistaken for an extension.
bool hasPPTxExtension(std::string_view fileName) {
  auto slash = fileName.find_last_of("/\\");
  if (slash != std::string_view::npos) fileName = fileName.substr(slash + 1);
  auto dot = fileName.rfind('.');
  return dot != std::string_view::npos && lower(fileName.substr(dot)) == ".pptx";
}

// The deck's part, or none after answering.
const http::UploadedFile* nextPPTxPart(http::Context& c) {
  if (!isMultipartRequest(c)) {
    answerError(c, 400, "expected a multipart upload");
    return nullptr;
  }
  // Comes before the form is parsed, so an oversized body is reported as 413 and not as a
  // malformed upload.
  if (c.Req().bodyTooLarge) {
    answerError(c, 413, "PowerPoint files can be at most 75 MB");
    return nullptr;
  }
  auto form = c.MultipartFormData();
  if (!form) {
    answerError(c, 400, "malformed multipart upload");
    return nullptr;
  }
  auto files = (*form)->files.find("file");
  if (files == (*form)->files.end() || files->second.empty()) {
    // A "file" field without a file name has no extension.
    if ((*form)->values.contains("file")) {
      answerError(c, 415, "only .pptx PowerPoint files can be converted");
    } else {
      answerError(c, 400, "no file was uploaded");
    }
    return nullptr;
  }
  // Only the first "file" part is used. The pointer returned refers to the request's own form
  // data, so it must not be kept beyond the request.
  const http::UploadedFile& part = files->second.front();
  bool typeOK = true;
  const std::string declared = part.headers.Value("Content-Type");
  // A part without a declared type is judged by its file name alone. A declared type has to parse
  // and be on the list, so "image/png" on a .pptx file is refused.
  if (!trim(declared).empty()) {
    auto type = mediaType(declared);
    typeOK = type && std::find(acceptedPPTxPartTypes.begin(), acceptedPPTxPartTypes.end(), *type) !=
                         acceptedPPTxPartTypes.end();
  }
  if (!hasPPTxExtension(part.fileName) || !typeOK) {
    answerError(c, 415, "only .pptx PowerPoint files can be converted");
    return nullptr;
  }
  return &part;
}

// Takes the stored deck away again when no conversion job will use it. The request is already
// failing, so a further error is only logged.
void removeUnqueuedDeck(http::Context& c, const std::string& key) {
  if (auto st = AWSHelpers::DeleteFileFromS3(key); !st) {
    logging::Warn(c.Ctx(), "Failed to remove unqueued PowerPoint from S3", "s3_key", key, "error", st.error());
  }
}

// Picks the traceparent out of the injected headers for storing with the job; empty when the
// tracer supplies none.
std::string currentTraceparent(const http::Context& c) {
  std::string tp;
  tracing::Inject(c.Ctx(), [&](std::string_view name, std::string_view value) {
    if (name == "traceparent") tp = std::string(value);
  });
  return tp;
}

}  // namespace

// Works in a fixed order: name, file checks, storage, job row, queue. Each step relies on the one
// before, so a queued job always has a row and a stored deck. A failure after the upload removes
// the deck again.
void HandleSlideshowPPTUpload_HTTP(http::Context& c) {
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto name = validSlideshowName(c.Param("name"));
  if (!name) return answerError(c, 400, "slideshow name must be 1 to 60 characters");
  // Asked before the deck is stored, so a name already in use costs no upload.
  auto taken = SlideshowNameTaken_DB(fbID, *name);
  if (!taken) {
    return core::AbortLogged(c, 500, "Error checking slideshow name before upload", "foodbank_id", fbID, "error",
                             taken.error());
  }
  if (*taken) return answerError(c, 409, ErrSlideshowNameTaken.message);

  const http::UploadedFile* part = nextPPTxPart(c);
  if (part == nullptr) return;
  auto uuid = base::NewRandomUUID();
  if (!uuid) return core::AbortLogged(c, 500, "Error making PowerPoint key", "error", uuid.error());
  // A random key keeps decks of the same name apart and leaves the client's file name out of
  // storage.
  const std::string key = "pptx-inbox/" + *uuid + ".pptx";

  // The reader passes everything through and remembers its first failure.
  std::optional<base::Error> readErr;
  auto open = part->Open();
  // Captures open and readErr by reference, so it is valid only while this function runs. Keeping
  // the first failure preserves the cause when later reads fail as well.
  AWSHelpers::Reader readErrRecorder = [&](char* buf, size_t len) -> base::Result<size_t> {
    auto n = open(buf, len);
    if (!n && !readErr) readErr = n.error();
    return n;
  };
  if (auto st = AWSHelpers::StreamUploadToS3(c.Ctx(), key, readErrRecorder, kPPTxContentType); !st) {
    // The size flag is tested again, so a body found too large is a 413 and not a storage error.
    if (c.Req().bodyTooLarge) return answerError(c, 413, "PowerPoint files can be at most 75 MB");
    // The read error is preferred, since the upload's own error may be just its consequence.
    return core::AbortLogged(c, 502, "Error streaming PowerPoint upload to S3", "foodbank_id", fbID, "s3_key", key,
                             "error", readErr ? *readErr : st.error());
  }
  const std::string traceparent = currentTraceparent(c);
  auto jobID = CreateSlideJob_DB(fbID, vol->ID, *name, key, traceparent);
  if (!jobID) {
    logging::Error(c.Ctx(), "Error creating slideshow conversion job", "foodbank_id", fbID, "s3_key", key, "error",
                   jobID.error());
    // Without a job row nothing refers to the deck, so it is deleted here.
    removeUnqueuedDeck(c, key);
    return c.AbortWithStatus(500);
  }
  // The row exists but no converter will hear of it. The job is therefore marked failed, with a
  // message staff can read, before the deck is removed and 503 is answered.
  if (auto st = EnqueueSlideJob(c.Ctx(), *jobID); !st) {
    logging::Error(c.Ctx(), "Error enqueueing slideshow conversion job", "job_id", *jobID, "foodbank_id", fbID, "error",
                   st.error());
    (void)FailSlideJob_DB(*jobID, fbID, -1, "The upload could not be queued for conversion. Please try again.");
    removeUnqueuedDeck(c, key);
    return c.AbortWithStatus(503);
  }
  auto job = GetSlideJob_DB(*jobID, fbID);
  if (!job) {
    // The job is already queued, so a failed reload is not reported as an error, which would
    // invite a second upload. The client still gets the id it needs to ask for the status.
    logging::Error(c.Ctx(), "Error reloading queued slideshow conversion job", "job_id", *jobID, "error", job.error());
    return c.JSON(202, J{{"job_id", *jobID}, {"status", "queued"}});
  }
  logging::Info(c.Ctx(), "PowerPoint queued for conversion", "job_id", *jobID, "foodbank_id", fbID, "volunteer_id",
                vol->ID);
  c.JSON(202, J(*job));
}

}  // namespace slideshows
