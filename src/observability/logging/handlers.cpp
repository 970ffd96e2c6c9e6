// The enrichment handlers in front of the JSON handler, and the fan-out to several handlers.
#include <string>

#include "observability/logging/logging.h"

namespace logging {
namespace {

// A copy of the record whose attribute list can take `extra` more without growing again.
Record withRoomFor(const Record& record, size_t extra) {
  // The attributes start empty and are added after reserve(), so the list is allocated once rather
  // than copied and then grown.
  Record r{record.time, record.level, record.message, record.source, {}};
  r.attrs.reserve(record.attrs.size() + extra);
  r.attrs.insert(r.attrs.end(), record.attrs.begin(), record.attrs.end());
  return r;
}

// Adds the food bank and volunteer of the context to each record that does not name them itself.
// With food bank 7 in the context, a record carrying foodbank_id 9 keeps the 9 and gets no second
// entry.
class ContextEnrichHandler : public Handler {
 public:
  explicit ContextEnrichHandler(std::shared_ptr<Handler> inner) : inner_(std::move(inner)) {}

  bool Enabled(const Context& ctx, Level level) const override {
    return inner_->Enabled(ctx, level);
  }

  base::Status Handle(const Context& ctx, const Record& record) override {
    bool addFoodbank = ctx.foodbankID.has_value();
    bool addVolunteer = ctx.volunteerID.has_value();
    // Records without these ids pass through uncopied.
    if (!addFoodbank && !addVolunteer) return inner_->Handle(ctx, record);
    // The caller's own value wins over the context's.
    for (const auto& a : record.attrs) {
      if (!addFoodbank && !addVolunteer) break;
      if (a.key == "foodbank_id") addFoodbank = false;
      if (a.key == "volunteer_id") addVolunteer = false;
    }
    // Checked again, because the scan may have found both keys in the record.
    if (!addFoodbank && !addVolunteer) return inner_->Handle(ctx, record);
    Record r = withRoomFor(record, 2);
    if (addFoodbank) r.attrs.push_back(Attr{"foodbank_id", *ctx.foodbankID});
    if (addVolunteer) r.attrs.push_back(Attr{"volunteer_id", *ctx.volunteerID});
    return inner_->Handle(ctx, r);
  }

  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override {
    // The derived handler is wrapped again; returning the inner one alone would lose the
    // enrichment for loggers made from it.
    return std::make_shared<ContextEnrichHandler>(inner_->WithAttrs(attrs));
  }
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    // The ids are added to the record, so behind the JSON handler they end up inside the group:
    // after WithGroup("db") the line holds "db":{...,"foodbank_id":7}.
    return std::make_shared<ContextEnrichHandler>(inner_->WithGroup(name));
  }

 private:
  std::shared_ptr<Handler> inner_;
};

// Adds the ids of the current span, so that log lines can be matched with traces. An all-zero
// trace id means there is no trace, and the record then passes unchanged.
class TraceHandler : public Handler {
 public:
  explicit TraceHandler(std::shared_ptr<Handler> inner) : inner_(std::move(inner)) {}

  bool Enabled(const Context& ctx, Level level) const override {
    return inner_->Enabled(ctx, level);
  }

  base::Status Handle(const Context& ctx, const Record& record) override {
    bool hasTrace = false;
    for (uint8_t b : ctx.span.traceID) hasTrace = hasTrace || b != 0;
    if (!hasTrace) return inner_->Handle(ctx, record);
    Record r = withRoomFor(record, 2);
    // Both ids are written as hex text and follow the record's own attributes.
    r.attrs.push_back(Attr{"trace_id", ctx.span.TraceHex()});
    r.attrs.push_back(Attr{"span_id", ctx.span.SpanHex()});
    return inner_->Handle(ctx, r);
  }

  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override {
    return std::make_shared<TraceHandler>(inner_->WithAttrs(attrs));
  }
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<TraceHandler>(inner_->WithGroup(name));
  }

 private:
  std::shared_ptr<Handler> inner_;
};

// Passes each record to several handlers, each with its own level. A failing member does not keep
// the others from getting the record.
class FanoutHandler : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<Handler>> handlers)
      : handlers_(std::move(handlers)) {}

  bool Enabled(const Context& ctx, Level level) const override {
    for (const auto& h : handlers_) {
      // One interested member is enough, so Handle has to ask each again: with members at INFO and
      // ERROR, an INFO record gets through here but only the first may write it.
      if (h->Enabled(ctx, level)) return true;
    }
    return false;
  }

  // Members see the record through a const reference, so none can change what the next one gets.
  base::Status Handle(const Context& ctx, const Record& record) override {
    std::string joined;
    for (const auto& h : handlers_) {
      if (!h->Enabled(ctx, record.level)) continue;
      if (auto st = h->Handle(ctx, record); !st) {
        // Messages are separated by line breaks: failures "a" and "b" come back as one error of
        // two lines.
        if (!joined.empty()) joined.push_back('\n');
        joined.append(st.error().message);
      }
    }
    if (joined.empty()) return {};
    return base::Fail(std::move(joined));
  }

  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override {
    std::vector<std::shared_ptr<Handler>> next;
    next.reserve(handlers_.size());
    // Each member derives its own copy, so this handler and its members stay as they were.
    for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
    return std::make_shared<FanoutHandler>(std::move(next));
  }
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    std::vector<std::shared_ptr<Handler>> next;
    next.reserve(handlers_.size());
    for (const auto& h : handlers_) next.push_back(h->WithGroup(name));
    return std::make_shared<FanoutHandler>(std::move(next));
  }

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace

// The inner handler must not be null; each method calls it without a check. The same holds for the
// trace handler and for every member of a fan-out.
std::shared_ptr<Handler> NewContextEnrichHandler(std::shared_ptr<Handler> inner) {
  return std::make_shared<ContextEnrichHandler>(std::move(inner));
}

std::shared_ptr<Handler> NewTraceHandler(std::shared_ptr<Handler> inner) {
  return std::make_shared<TraceHandler>(std::move(inner));
}

// With an empty list the result is enabled for no level, and Handle succeeds without doing
// anything.
std::shared_ptr<Handler> newFanoutHandler(std::vector<std::shared_ptr<Handler>> handlers) {
  return std::make_shared<FanoutHandler>(std::move(handlers));
}

}  // namespace logging
