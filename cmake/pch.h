/*
 * Collects the standard, fmt and json headers in one precompiled header and keeps a single list of
 * json template instantiations that is expanded in two ways. The macro pastes its argument in
 * front of each entry: here that gives explicit instantiation declarations, which stop an
 * including file from implicitly instantiating the members that are not inline, and pch.cpp
 * expands the same list with plain template to supply the definitions. Because both expansions
 * share the list, an entry added to it is declared and defined together.
 */
#pragma once
#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// json's class templates are compiled once, in pch.cpp; every file with this header sees them
// declared extern and calls that copy. Without it each file instantiated, compiled and emitted the
// json members it used (at -O0 nothing is inlined), about half of a small file's compile time.
// Member templates (the converting constructors, get<T>, value<T>) are still instantiated where used.
#define FB_JSON_TEMPLATES(how)                                                                      \
  how class nlohmann::basic_json<>;                                                                 \
  how class nlohmann::basic_json<nlohmann::ordered_map>;                                            \
  how class nlohmann::detail::iter_impl<const nlohmann::json>;                                      \
  how class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;                              \
  how class nlohmann::detail::json_ref<nlohmann::json>;                                             \
  how class nlohmann::detail::json_ref<nlohmann::ordered_json>;                                     \
  how class nlohmann::detail::serializer<nlohmann::json>;                                           \
  how class nlohmann::detail::serializer<nlohmann::ordered_json>;                                   \
  how class std::vector<nlohmann::json>;                                                            \
  how class std::vector<nlohmann::ordered_json>;                                                    \
  how struct nlohmann::ordered_map<std::string, nlohmann::ordered_json>;                            \
  how class std::map<std::string, nlohmann::json, std::less<>>;                                     \
  how class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;  \
  how class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  how class nlohmann::detail::lexer<nlohmann::ordered_json,                                         \
                                    nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;  \
  how class nlohmann::detail::parser<nlohmann::ordered_json,                                        \
                                     nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  how class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;  \
  how class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  how class nlohmann::detail::lexer<nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  how class nlohmann::detail::parser<nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<const char*>>;
// Has to follow both the json include and the macro, since it names json's own types. The first
// entry, for example, becomes extern template class nlohmann::basic_json<>; and the definition in
// pch.cpp may follow it in the same translation unit. A program whose files include this header
// must also link pch.cpp's object, or calls to the listed members can end as undefined symbols. A
// specialization that is not listed is still instantiated wherever it is used.
FB_JSON_TEMPLATES(extern template)
