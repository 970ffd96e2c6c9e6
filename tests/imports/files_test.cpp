// Reading import files in-process: the three CSV dialects, the text of JSON values, RawData and the
// grouping of member rows into households.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "imports/imports.h"

namespace {

using imports::CSVDialect;

// Turns each record into its field list, so that one comparison covers a whole parse. A record
// with ok false becomes the single field "<bad>" and keeps its place, which lets a case show that
// a refused record doesn't disturb those after it.
std::vector<std::vector<std::string>> fieldsOf(const std::vector<imports::CSVRecord>& records) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : records) out.push_back(r.ok ? r.fields : std::vector<std::string>{"<bad>"});
  return out;
}

TEST(ImportCSV, Dialects) {
  using F = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string data;
    CSVDialect dialect;
    F want;
  };
  // The header is an ordinary first record in the result. It also sets the field count: under
  // "a,b" the record "1,2,3" is bad, and "4,5" after it still reads.
  const Case cases[] = {
      {"blanks around unquoted fields stay", "a, b \n 1 ,2\n", CSVDialect::lenient, F{{"a", " b "}, {" 1 ", "2"}}},
      {"empty lines are no records", "a,b\r\n\r\n1,2\r\n\n3,4", CSVDialect::upload, F{{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"quoted field spans lines, doubled quote", "a,b\n\"x\ny\",\"say \"\"hi\"\"\"\n", CSVDialect::strict,
       F{{"a", "b"}, {"x\ny", "say \"hi\""}}},
      {"lazy quote in unquoted field", "a,b\nab\"c,d\n", CSVDialect::upload, F{{"a", "b"}, {"ab\"c", "d"}}},
      {"lenient lone quote in quoted field", "a,b\n\"ab\"c\",d\n", CSVDialect::lenient, F{{"a", "b"}, {"ab\"c", "d"}}},
      {"field count fixed by the header", "a,b\n1,2,3\n4,5\n", CSVDialect::upload, F{{"a", "b"}, {"<bad>"}, {"4", "5"}}},
      {"strict refuses a lone quote and goes on", "a,b\n\"ab\"c,d\n1,2\n", CSVDialect::strict,
       F{{"a", "b"}, {"<bad>"}, {"1", "2"}}},
  };
  for (const auto& c : cases) {
    auto got = imports::readCSV(c.data, c.dialect);
    // ASSERT because the next line dereferences got; a failure here ends the whole test, not just
    // this case.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(fieldsOf(*got), c.want) << c.name;
  }
  // Input without a single record is an error, not an empty list. Blank lines are no records, so
  // "\n\n" fares like "".
  EXPECT_FALSE(imports::readCSV("", CSVDialect::upload));
  EXPECT_FALSE(imports::readCSV("\n\n", CSVDialect::lenient));
}

TEST(ImportJSON, ValueTexts) {
  struct Case {
    const char* json;
    std::string want;
  };
  // Numbers come out in plain digits, so 1e21 becomes a 1 with 21 zeros. Strings lose their quotes
  // and outer blanks, null becomes the word, and an array becomes compact JSON.
  const Case cases[] = {
      {"3", "3"},
      {"2.5", "2.5"},
      {"1e21", "1000000000000000000000"},
      {"0.1", "0.1"},
      {"true", "true"},
      {"false", "false"},
      {"9007199254740993", "9007199254740993"},  // 2^53 + 1 keeps its digits
      {"-42", "-42"},
      {"\"  Smith \"", "Smith"},
      {"null", "null"},
      {"[1, 2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imports::jsonValueText(nlohmann::json::parse(c.json)), c.want) << c.json;
  }
}

TEST(ImportRawData, EscapesAndCuts) {
  EXPECT_EQ(imports::compactJSON(nlohmann::json({"<b>", "a&b", " x "})), R"(["\u003cb\u003e","a\u0026b"," x "])");
  // nlohmann::json holds object keys in sorted order, so "a" comes out before "b" whatever the
  // input order.
  EXPECT_EQ(imports::compactJSON(nlohmann::json::parse(R"({"b": 1, "a": "x"})")), R"({"a":"x","b":1})");
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const std::string e = "\xc3\xa9";  // é, two bytes
  // The limit counts bytes. 199 letters and the two-byte é make 201, and a cut at 200 would split
  // the é, so all of it goes and 199 bytes remain. With 198 letters the é ends exactly at 200 and
  // stays.
  const Case cases[] = {
      {"abc", 200, "abc"},
      {std::string(199, 'a') + e, 200, std::string(199, 'a')},  // no half character
      {std::string(198, 'a') + e + "z", 200, std::string(198, 'a') + e},
      {std::string(250, 'a'), 200, std::string(200, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(imports::cutAtCharBoundary(c.text, c.max), c.want) << c.text.size();
}

// Each pair is the target field first, then the column or JSON key that feeds it in the file.
imports::ColumnMapping familyMapping() {
  return {{"first_name", "First"}, {"last_name", "Last"}, {"family_external_id", "FamID"}, {"point_quota", "Points"}};
}

TEST(FamilyFile, CSVRowsThroughTheMapping) {
  const std::string csv =
      " First ,Last,FamID,Points,Last\n"
      "Ann, Smith ,F1,10,Smyth\n"
      "too,many,fields,here,x,y\n"
      "\n"
      "Bob,Jones,,5,Jonas\n";
  auto rows = imports::parseFamilyImportCSV(csv, familyMapping());
  ASSERT_TRUE(rows) << rows.error().message;
  // Of the three data records the one with six fields under a five-column header is dropped, and
  // the empty line is no record, which leaves Ann and Bob.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].RowNumber, 1);
  EXPECT_EQ((*rows)[0].FirstName, "Ann");         // header trimmed, value trimmed
  EXPECT_EQ((*rows)[0].LastName, "Smyth");        // the later duplicate header wins
  // RawData keeps the record as read: " Smith " has its blanks and both "Last" columns appear,
  // though LastName took the second.
  EXPECT_EQ((*rows)[0].RawData, R"(["Ann"," Smith ","F1","10","Smyth"])");
  EXPECT_EQ((*rows)[1].RowNumber, 3);             // the dropped record still counts
  EXPECT_EQ((*rows)[1].FamilyExternalID, "");
  EXPECT_EQ((*rows)[1].PointQuota, "5");

  // A source name with a trailing blank finds nothing.
  auto blank = imports::parseFamilyImportCSV(csv, {{"first_name", "First "}});
  ASSERT_TRUE(blank);
  // Headers in the file are trimmed but the mapping's source name is not. "First " therefore
  // matches no column, and the field stays empty without failing the parse.
  EXPECT_EQ((*blank)[0].FirstName, "");

  // A header without data is a success with no rows; refusing such a file is left to the upload
  // route, which answers empty_file.
  auto header = imports::parseFamilyImportCSV("First,Last\n", familyMapping());
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->empty());
}

TEST(FamilyFile, ReaderChoiceAndJSON) {
  EXPECT_EQ(imports::parseFamilyImportFile("", familyMapping()).error().message, "empty file");
  // The opening bracket picks the JSON reader, and a broken array is then reported as JSON instead
  // of being tried as CSV.
  auto bad = imports::parseFamilyImportFile("[{\"First\": ", familyMapping());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("parsing JSON: ")) << bad.error().message;
  // A leading line break makes the file CSV: its first line is the header.
  auto csv = imports::parseFamilyImportFile("\n[{\"First\": \"A\"}]", familyMapping());
  ASSERT_TRUE(csv);
  EXPECT_TRUE(csv->empty());

  auto rows = imports::parseFamilyImportFile(
      R"([{"First": 42, "Last": " Smith ", "Points": 2.5, "FamID": true, "z": "<&>"}, null, {}])", familyMapping());
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].FirstName, "42");
  EXPECT_EQ((*rows)[0].LastName, "Smith");
  EXPECT_EQ((*rows)[0].PointQuota, "2.5");
  EXPECT_EQ((*rows)[0].FamilyExternalID, "true");
  // RawData holds the whole object: keys sorted, " Smith " untrimmed, the unmapped "z" included
  // and its three characters escaped.
  EXPECT_EQ((*rows)[0].RawData, R"({"FamID":true,"First":42,"Last":" Smith ","Points":2.5,"z":"\u003c\u0026\u003e"})");
  // A null element still makes a row with empty fields and takes number 2, so the empty object
  // after it is number 3.
  EXPECT_EQ((*rows)[1].RowNumber, 2);
  EXPECT_EQ((*rows)[1].FirstName, "");
  EXPECT_EQ((*rows)[2].RowNumber, 3);
  auto empty = imports::parseFamilyImportFile("[]", familyMapping());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Integers past 64 bits keep every digit in the value and in RawData; other numbers, nesting and a
// repeated key read as before.
TEST(FamilyFile, JSONNumbersAsWritten) {
  struct Case {
    const char* first;  // the JSON text of the "First" value
    const char* want;
    const char* raw;  // as RawData writes it
  };
  // The value text and RawData differ for doubles: 1e21 is spelled out in the field but is 1e+21
  // in RawData. Integers read the same in both, also inside nested arrays and objects.
  const Case cases[] = {
      {"12345678901234567890123", "12345678901234567890123", "12345678901234567890123"},
      {"-98765432109876543210", "-98765432109876543210", "-98765432109876543210"},
      {"18446744073709551616", "18446744073709551616", "18446744073709551616"},  // 2^64
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},  // 2^64 - 1 fits
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"1e21", "1000000000000000000000", "1e+21"},
      {"12345678901234567890.5", "12345678901234567168", "1.2345678901234567e+19"},  // the nearest double
      {"[123456789012345678901, {\"n\": -123456789012345678901}]",
       "[123456789012345678901,{\"n\":-123456789012345678901}]",
       "[123456789012345678901,{\"n\":-123456789012345678901}]"},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal braces to fmt. The value goes in without quotes, so that the
    // parser meets a number and not a string.
    const std::string file = fmt::format(R"([{{"First": {}, "Last": "<x>"}}])", c.first);
    auto rows = imports::parseFamilyImportFile(file, familyMapping());
    ASSERT_TRUE(rows) << c.first << ": " << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].FirstName, c.want) << c.first;
    EXPECT_EQ((*rows)[0].RawData, fmt::format(R"({{"First":{},"Last":"\u003cx\u003e"}})", c.raw)) << c.first;
  }
  // Item files keep long integers too, here in a name that is a bare number.
  auto items = imports::parseItemImportFile(R"([{"Name": 100000000000000000000001}])", {{"name", "Name"}});
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ((*items)[0].Name, "100000000000000000000001");
  auto repeated = imports::parseFamilyImportFile(R"([{"First": 1, "First": 123456789012345678901234}])", familyMapping());
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated)[0].FirstName, "123456789012345678901234") << "the later key wins";
  // Keeping long integers must not loosen the grammar: an unclosed array, a leading zero, text
  // after the array and a number beyond the range of a double are all refused.
  for (const char* bad : {"[{\"First\": 1}", "[{\"First\": 01}]", "[1] x", "[{\"First\": 1e400}]"}) {
    EXPECT_FALSE(imports::parseFamilyImportFile(bad, familyMapping())) << bad;
  }
}

TEST(FamilyFile, Grouping) {
  auto row = [](std::string last, std::string ext) {
    imports::RawMemberRow r;
    r.LastName = std::move(last);
    r.FamilyExternalID = std::move(ext);
    return r;
  };
  // Eight rows make five households: F1 with two, Müller with two, the name SMITH with one, the
  // external id SMITH with one, and two rows without any key together.
  auto units = imports::groupIntoFamilyUnits({row("Smith", "F1"), row("Jones", "F1"), row("Müller", ""),
                                              row("MÜLLER", ""), row("SMITH", ""), row("x", "SMITH"), row("", ""),
                                              row("", "")});
  ASSERT_EQ(units.size(), 5u);
  // The external id outranks the name, so Jones joins F1, and the household keeps the last name of
  // its first row.
  EXPECT_EQ(units[0].LastName, "Smith");
  EXPECT_EQ(units[0].ExternalID, "F1");
  EXPECT_EQ(units[0].Members.size(), 2u);
  // Names are matched without regard to case, also beyond ASCII: MÜLLER joins Müller, and the
  // first spelling stays.
  EXPECT_EQ(units[1].LastName, "Müller");
  // A household keyed by name has no external id at all, not an empty one.
  EXPECT_FALSE(units[1].ExternalID);
  EXPECT_EQ(units[1].Members.size(), 2u);
  EXPECT_EQ(units[2].LastName, "SMITH");  // keyed by name, apart from the external id SMITH
  EXPECT_EQ(units[3].ExternalID, "SMITH");
  EXPECT_EQ(units[4].Members.size(), 2u);  // neither id nor name: one household with an empty key
}

}  // namespace
