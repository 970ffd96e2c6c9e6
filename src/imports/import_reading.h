#pragma once
// The row readers that family and item files share: CSV (in the file type's dialect) or JSON,
// through the job's mapping, every value as text.
#include <span>
#include <unordered_map>

#include "database/database.h"
#include "imports/imports.h"

namespace imports {

// The source name of a mapped target, as stored; none when unmapped or blank.
inline const std::string* mappedSource(const ColumnMapping& mapping, std::string_view target) {
  auto it = mapping.find(std::string(target));
  if (it == mapping.end() || trimSpace(it->second).empty()) return nullptr;
  return &it->second;
}

// An UPDATE whose SET list holds only the columns given a value; column names come from the code.
class setList {
 public:
  setList(std::string_view head, database::Args args) : sql_(head), args_(std::move(args)) {}
  template <class T>
  void add(std::string_view column, const std::optional<T>& value) {
    if (value) set(column, *value);
  }
  template <class T>
  void set(std::string_view column, const T& value) {
    sql_ += ", ";
    sql_ += column;
    sql_ += " = ?";
    database::detail::appendArg(args_, value);
  }
  // The statement for the row of this id, and its arguments.
  std::string sql() const { return sql_ + " WHERE id = ?"; }
  database::Args args(int64_t id) const {
    database::Args a = args_;
    database::detail::appendArg(a, id);
    return a;
  }

 private:
  std::string sql_;
  database::Args args_;
};

template <class Row>
using rowTarget = std::pair<std::string_view, std::string Row::*>;

template <class Row>
base::Result<std::vector<Row>> readRowsCSV(std::string_view data, const ColumnMapping& mapping,
                                           std::span<const rowTarget<Row>> targets, CSVDialect dialect) {
  auto records = readCSV(data, dialect);
  if (!records) return base::Fail("reading CSV header: " + records.error().message);
  std::unordered_map<std::string, size_t> columns;
  const auto& header = records->front().fields;
  for (size_t i = 0; i < header.size(); ++i) columns[trimSpace(header[i])] = i;  // a later duplicate wins

  std::vector<Row> rows;
  for (size_t n = 1; n < records->size(); ++n) {
    const auto& rec = (*records)[n];
    if (!rec.ok) continue;  // dropped, but still numbered
    Row row;
    row.RowNumber = static_cast<int64_t>(n);
    for (const auto& [target, field] : targets) {
      const std::string* source = mappedSource(mapping, target);
      if (source == nullptr) continue;
      auto col = columns.find(*source);
      if (col != columns.end() && col->second < rec.fields.size()) row.*field = trimSpace(rec.fields[col->second]);
    }
    row.RawData = cutAtCharBoundary(compactJSON(nlohmann::json(rec.fields)), kRawDataMax);
    rows.push_back(std::move(row));
  }
  return rows;
}

template <class Row>
base::Result<std::vector<Row>> readRowsJSON(std::string_view data, const ColumnMapping& mapping,
                                            std::span<const rowTarget<Row>> targets) {
  nlohmann::json doc = parseImportJSON(data);
  if (doc.is_discarded()) return base::Fail("parsing JSON: the file is not valid JSON");
  if (!doc.is_array()) return base::Fail("parsing JSON: the file is not an array of objects");
  for (const auto& el : doc) {
    if (!el.is_object() && !el.is_null()) return base::Fail("parsing JSON: an element is not an object");
  }
  std::vector<Row> rows;
  int64_t n = 0;
  for (const auto& el : doc) {
    Row row;
    row.RowNumber = ++n;
    if (el.is_object()) {
      for (const auto& [target, field] : targets) {
        const std::string* source = mappedSource(mapping, target);
        if (source == nullptr) continue;
        auto it = el.find(*source);
        if (it != el.end()) row.*field = jsonValueText(*it);
      }
    }
    row.RawData = cutAtCharBoundary(compactJSON(el), kRawDataMax);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace imports
