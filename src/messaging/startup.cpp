// Start-up work of e-mail and alerts: the upload of SES templates that SES lacks, and the audit of
// alert types against the stored templates.
#include "messaging/startup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "database/database.h"
#include "database/rows.h"
#include "messaging/email_transport.h"

namespace messaging {
namespace {

// Keys are matched without regard to letter case; a missing key reads as empty.
std::string field(const nlohmann::ordered_json& j, std::string_view key) {
  for (const auto& [k, v] : j.items()) {
    // Sizes are compared first, since std::equal takes only the start of key and would otherwise
    // read past its end. The first match in file order wins: {"name":"a","Name":"b"} gives "a".
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      // A matching key with a non-string value, such as a number or null, reads as empty and ends
      // the search.
      return v.is_string() ? v.get<std::string>() : std::string{};
    }
  }
  return {};
}

}  // namespace

// Fails only when the template list or the directory cannot be read. A problem with a single file
// is logged and the loop moves on, so success does not mean that every file was uploaded.
base::Status UploadEmailTemplatesToAWS() {
  if (!IsUsingAmazonSES()) {
    FB_PLAIN("WARNING: Not using AWS SES. Skipping email template upload.");
    return {};
  }
  auto existing = GetEmailTemplates();
  if (!existing) {
    FB_PLAIN("Error getting email templates from AWS. Error {}", existing.error().message);
    return base::Fail(existing.error());
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error_code overloads report problems through ec instead of throwing. A missing directory
  // sets ec at construction, the loop body never runs, and the check below returns the failure.
  for (fs::directory_iterator it("templates/AmazonSES", ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Fail("open templates/AmazonSES: " + ec.message(), "fs");
  // Directory iteration has no defined order; sorting by file name makes uploads and logs
  // repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  int created = 0;
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    if (e.is_directory()) continue;
    std::string lower = name;
    // The lowered copy serves only the suffix test, so "Welcome.JSON" is accepted while logs keep
    // the name as written.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!lower.ends_with(".json")) {
      FB_PLAIN("Skipping file {}", name);
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) {
      FB_PLAIN("Error reading file {}. Error {}", name, "cannot open file");
      continue;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::ordered_json def;
    try {
      def = nlohmann::ordered_json::parse(ss.str());
      // Valid JSON may also be an array or a number. Throwing here sends those to the same handler
      // as a parse error, so the file is skipped.
      if (!def.is_object()) throw std::runtime_error("not a JSON object");
    } catch (const std::exception& ex) {
      FB_PLAIN("Error parsing file {}. Error {}", name, ex.what());
      continue;
    }
    // Templates are matched by the Name inside the JSON, not by the file name, and this comparison
    // does respect letter case.
    const std::string tname = field(def, "Name");
    if (std::find(existing->begin(), existing->end(), tname) != existing->end()) {
      FB_PLAIN("Template {} already exists. Skipping upload.", tname);
      continue;
    }
    auto st = UploadEmailTemplate(tname, field(def, "Html"), field(def, "Subject"), field(def, "Text"));
    // The pause follows failed uploads as well, and blocks the calling thread: ten attempted
    // uploads take at least 20 seconds. Files skipped above do not wait.
    std::this_thread::sleep_for(std::chrono::seconds(2));  // SES allows few template creations a second
    if (!st) {
      FB_PLAIN("Error uploading email template {}. Error {}", name, st.error().message);
    } else {
      FB_PLAIN("Uploaded email template {}", name);
      ++created;
    }
  }
  FB_PLAIN("Amazon SES: Uploaded {} email templates", created);
  if (created > 0) {
    // The new list itself is not used here. A failure is only logged, because the uploads are
    // already done.
    if (auto again = GetEmailTemplates(); !again) {
      FB_PLAIN("Amazon SES: Error refreshing template list after upload. Error {}", again.error().message);
    }
  }
  return {};
}

// Reports through the log alone and changes no rows. A failure to get the database, run the query
// or scan a row ends up in st, so one check below handles all three.
void auditAlertTemplates(const logging::Context& ctx) {
  auto db = database::GetDB(true);
  // Keyed by name, so findings are logged in name order and a repeated name counts once, with the
  // last row's template.
  std::map<std::string, std::string> types;
  base::Status st = db ? base::Status{} : base::Status(base::Fail(db.error()));
  if (st) {
    auto rows = (*db)->Query("SELECT name, ses_template_name FROM alert_types WHERE enabled = 1");
    if (!rows) {
      st = base::Fail(rows.error());
    } else {
      st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
        std::string name;
        // The column may be NULL. That becomes an empty string below, so NULL and empty are
        // reported the same way.
        std::optional<std::string> tmpl;
        if (auto s = row.Scan(name, tmpl); !s) return s;
        types[name] = tmpl.value_or("");
        return {};
      });
    }
  }
  // Rows read before a failure are dropped; auditing a partial list would give misleading totals.
  if (!st) {
    logging::Error(ctx, "Alert template audit: could not read alert_types", "module", "alerts", "error", st.error());
    return;
  }
  // Counts both kinds of finding. With five enabled types, one without a template name and one
  // naming an unknown template, the summary reports alert_types 5 and orphans 2.
  int64_t orphans = 0;
  for (const auto& [name, tmpl] : types) {
    if (tmpl.empty()) {
      logging::Error(ctx, "Alert template audit: alert type has no SES template name", "module", "alerts", "alert_type",
                     name);
      ++orphans;
    } else if (!IsTemplateInSES(tmpl)) {
      logging::Error(ctx,
                     "Alert template audit: alert type points at an SES template that does not exist; every email for "
                     "it will be dropped before sending",
                     "module", "alerts", "alert_type", name, "ses_template", tmpl);
      ++orphans;
    }
  }
  // With no enabled types the loop finds nothing, so the informational line is logged with
  // alert_types 0.
  if (orphans > 0) {
    logging::Error(ctx, "Alert template audit: some alert types cannot send email", "module", "alerts", "alert_types",
                   static_cast<int64_t>(types.size()), "orphans", orphans);
  } else {
    logging::Info(ctx, "Alert template audit: every alert type resolves to an SES template", "module", "alerts",
                  "alert_types", static_cast<int64_t>(types.size()));
  }
}

}  // namespace messaging
