#pragma once
// Small helpers shared by this directory's files (one copy each, as the files build together).
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "observability/logging/logging.h"

namespace appointments::detail {

// Rolls the transaction back unless it was committed; a rollback after the commit is a no-op.
struct TxGuard {
  database::Tx& tx;
  ~TxGuard() { (void)tx.Rollback(); }
};

inline const logging::Context& bg() {
  static const logging::Context ctx = logging::Context::Background();
  return ctx;
}

template <class T>
nlohmann::ordered_json optJSON(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

inline std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// SHA-256 as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

}  // namespace appointments::detail
