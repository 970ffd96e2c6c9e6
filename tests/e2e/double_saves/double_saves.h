#pragma once
// Saves of one record sent at once, as a double-click on a save button sends them. A case builds a
// fresh record for each round and names what its clients send; the clients send at once, each on
// a connection of its own, and afterwards the record's stored children must be exactly those that
// one of the sends alone leaves, with every answer the one a lone save gets.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace doublesaves {

struct Send {
  std::string method;
  std::string target;
  fixture::Body body;
};

struct Round {
  // Client i sends sends[i % sends.size()].
  std::vector<Send> sends;
  // The record's children as stored, as text that compares equal for equal contents.
  std::function<std::string()> stored;
  // What `stored` gives after each send alone, in the order of `sends`.
  std::vector<std::string> outcomes;
  // The status of every answer.
  int status = 200;
  // Where a send's answer depends on which send the database takes first (a save racing the
  // deletion of its record), the statuses each send may get, in the order of `sends`; when empty,
  // every answer is `status`.
  std::vector<std::vector<int>> statuses;
};

// The tenant a case's rounds share: a food bank and a signed-in member of it who holds every
// permission, on the suite's world.
struct Context {
  const fixture::World& world;
  const fixture::Tenant& tenant;
  // "/api/<fb>" + path
  std::string api(std::string_view path) const;
};

struct Case {
  std::string name;  // a gtest name: letters, digits and underscores
  std::function<Round(const Context&)> round;
};

// The suite: each subsystem's file instantiates it over a table of its cases,
//   INSTANTIATE_TEST_SUITE_P(Families, DoubleSaves, testing::ValuesIn(familyCases()), caseName);
class DoubleSaves : public fixture::WorldTest<"double_saves", fixture::Server::suite>,
                    public testing::WithParamInterface<Case> {};
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
inline std::string caseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// Items joined by ',' in sorted order (children whose order does not matter).
std::string sortedList(std::vector<std::string> items);
// The rows of a query with "{s}" for the schema, each row's columns joined by '|', rows joined by
// ','; in the query's own order.
std::string rowsText(const fixture::World& w, std::string_view sql, const database::Args& args);

}  // namespace doublesaves
