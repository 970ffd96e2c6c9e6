/*
 * Turns KEY=VALUE lines of a file into environment variables: a line is trimmed, split and its
 * value unquoted before setenv. Variables are set as lines are read, so a malformed line returns
 * an error while earlier ones stay set. As setenv can race with getenv in other threads, loading
 * belongs before any are started.
 */
#include "server/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace server {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// The size test keeps a lone quote from counting as both opening and closing. Single quotes keep
// their content literally; double quotes process backslash escapes.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }
  // An unquoted value ends at a comment introduced by " #".
  if (auto hash = v.find(" #"); hash != std::string_view::npos) v = trim(v.substr(0, hash));
  return std::string(v);
}

}  // namespace

base::Status loadDotEnv(std::string_view path) {
  std::ifstream in{std::string(path)};
  if (!in) return {};
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) l = trim(l.substr(7));
    // Only the first equals sign splits, so A=b=c sets A to b=c.
    auto eq = l.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail(fmt::format("{}: line {} is not KEY=VALUE", path, lineNo));
    }
    std::string key(trim(l.substr(0, eq)));
    if (key.empty()) return base::Fail(fmt::format("{}: line {} has no name", path, lineNo));
    std::string value = unquote(trim(l.substr(eq + 1)));
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return {};
}

}  // namespace server
