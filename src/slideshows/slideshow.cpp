// The slideshow records: their JSON forms, validation of an edited slide list, the change
// calculation against the stored list, and slide hashes.
#include "slideshows/slideshow.h"

#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fiber.h"
#include "core/request_params.h"
#include "http/bind.h"

namespace slideshows {

namespace {
// One mebibyte. Only a picture strictly larger than this leaves the fiber, so one of exactly
// 1,048,576 bytes is still hashed in place.
constexpr size_t kHashOffloadBytes = 1 << 20;
}  // namespace

bool isDuplicateKey(const base::Error& e) { return e.code == kMySQLDuplicateKey; }

void to_json(nlohmann::ordered_json& j, const SlideShowSlide& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.ID;
  j["pos"] = s.SlidePos;
  j["duration"] = s.Duration;
  // A slideshow ID of 0 stands for not set and is left out, as is an empty hash, so a reader must
  // allow for both keys being absent.
  if (s.SlideshowID != 0) j["slideshowID"] = s.SlideshowID;
  if (!s.Hash.empty()) j["hash"] = s.Hash;
  j["kind"] = s.Kind;
}

void from_json(const nlohmann::ordered_json& j, SlideShowSlide& s) {
  s.ID = http::intField<int64_t>(j, "id");
  s.SlidePos = http::intField<int>(j, "pos");
  s.Duration = http::intField<int>(j, "duration");
  s.SlideshowID = http::intField<int64_t>(j, "slideshowID");
  s.Hash = http::textField(j, "hash", http::varchar(64));
  s.Kind = http::textField(j, "kind", http::varchar(32));
}

void to_json(nlohmann::ordered_json& j, const SlideShow& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.ID;
  j["foodbankID"] = s.FoodbankID;
  j["name"] = s.Name;
  j["updated_unix"] = s.Updated;
  if (!s.Slides.empty()) j["slides"] = s.Slides;
}

void from_json(const nlohmann::ordered_json& j, SlideShow& s) {
  s.ID = http::intField<int64_t>(j, "id");
  s.FoodbankID = http::intField<int64_t>(j, "foodbankID");
  s.Name = http::textField(j, "name", http::varchar(255));
  s.Updated = http::intField<int64_t>(j, "updated_unix");
  // Dropped first so that reading into a used record cannot keep old slides. An absent or null
  // list then reads the same as an empty one.
  s.Slides.clear();
  if (auto it = j.find("slides"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("slides", "must be a list");
    for (const auto& el : *it) s.Slides.push_back(el.get<SlideShowSlide>());
  }
}

std::string calculateSHA256ForSlide(std::string_view bytes) {
  // A picture of many megabytes takes a while: a coroutine has it hashed on the pool for blocking work.
  if (bytes.size() > kHashOffloadBytes && base::fiber::OnFiber()) {
    // The lambda calls this same function, so the recursion ends only because OnFiber() is false
    // where the blocking work runs. It captures the view by reference, which holds because the
    // call waits for the digest.
    return base::fiber::Blocking([&] { return calculateSHA256ForSlide(bytes); });
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // Two digits with a leading zero for each byte: 0x0a gives "0a", so the 32 bytes always make 64
  // characters, the width from_json allows for the hash.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

base::Status SlideShow::verify() {
  if (Slides.empty()) return base::Fail("slideshow has no slides");
  // Reorders the record's own slides, so the caller is left with them in position order. Sorting
  // also puts equal positions side by side, so comparing neighbours finds each duplicate: 3, 1, 3
  // becomes 1, 3, 3 and fails on 3. Gaps between positions are accepted.
  std::stable_sort(Slides.begin(), Slides.end(),
                   [](const SlideShowSlide& a, const SlideShowSlide& b) { return a.SlidePos < b.SlidePos; });
  for (size_t i = 1; i < Slides.size(); ++i) {
    if (Slides[i].SlidePos == Slides[i - 1].SlidePos) {
      return base::Fail(fmt::format("duplicates slides with position {} detected", Slides[i].SlidePos));
    }
  }
  return {};
}

// Sorts the requested slides by ID against the stored ones and rewrites them in place. With 7, 8
// and 9 stored and 9 and 0 requested, 7 and 8 are removed, 0 is added, and 9 is changed only if
// its position or duration differs.
SlideChanges calculateChangeInSlides(const std::vector<SlideShowSlide>& stored, std::vector<SlideShowSlide>& requested) {
  SlideChanges out;
  for (auto& r : requested) {
    const SlideShowSlide* match = nullptr;
    if (r.ID > 0) {
      for (const auto& s : stored) {
        if (s.ID == r.ID) {
          match = &s;
          break;
        }
      }
    }
    if (match != nullptr) {
      // Pictures and kinds never come from a request.
      r.ImgPath = match->ImgPath;
      r.Kind = match->Kind;
      // The stored path has to be copied before this test, because equals() compares paths and a
      // slide read from JSON has none; otherwise every kept slide would count as changed.
      if (!r.equals(*match)) out.changed.push_back(r);
      continue;
    }
    // An ID that is 0 or not among the stored slides makes a new image slide, whatever kind, path
    // or format the request held.
    r.Kind = std::string(kKindImage);
    r.ImgPath.clear();
    r.Format.clear();
    out.added.push_back(r);
  }
  for (const auto& s : stored) {
    bool kept = std::any_of(requested.begin(), requested.end(), [&](const SlideShowSlide& r) { return r.ID == s.ID; });
    if (!kept) out.removed.push_back(s);
  }
  return out;
}

std::optional<std::string> validSlideshowName(std::string_view raw) {
  std::string name(core::trimSpace(raw));
  // The UTF-8 check comes before the count, since code points can only be counted in well-formed
  // text. Trimming comes first, so outer spaces do not use up the 60 characters.
  if (name.empty() || !http::isValidUTF8(name) || http::utf8Length(name) > slideshowNameMaxChars) return std::nullopt;
  return name;
}

}  // namespace slideshows
