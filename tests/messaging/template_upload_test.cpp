// The start-up upload of SES templates from templates/AmazonSES: only missing ones are created,
// under their Name, and one bad file does not stop the others.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/mail_services.h"
#include "messaging/startup.h"

namespace {

using namespace fixture::fakes;

// Runs the upload against a temporary directory and a fake SES that records the calls it gets.
// SetUp makes that directory the working directory of the process, because the upload finds the
// templates by a relative path, and TearDown puts the old one back. Tests write files, switch SES
// on or off, upload, and then read the recorded calls.
class TemplateUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useTestAWSCredentials();
    dir_ = tempDir("upload");
    std::filesystem::remove_all(dir_ + "/templates");
    // The subdirectory sits among the files and must not be taken for a template.
    std::filesystem::create_directories(dir_ + "/templates/AmazonSES/sub");
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/templates/AmazonSES/" + name) << text;
  }
  std::string dir_;
  std::filesystem::path old_;
  FakeSESv1 ses_;
};

TEST_F(TemplateUploadTest, CreatesOnlyMissingTemplatesUnderTheirName) {
  ses_.setTemplates({"Existing"});
  // The Name inside decides, and changed content does not cause an update.
  write("existing.json", R"({"Name":"Existing","Subject":"changed","Html":"<p>new</p>","Text":"new"})");
  // Extension and keys are read without regard to case.
  write("Upper.JSON", R"({"name":"FromUpper","SUBJECT":"Hi {{a}}","html":"<p>{{a}}</p>","text":"{{a}}"})");
  write("notes.txt", "not a template");
  write("broken.json", "{not json");
  useSES(true, &ses_);
  ASSERT_TRUE(messaging::UploadEmailTemplatesToAWS());
  auto created = ses_.calls("CreateTemplate");
  ASSERT_EQ(created.size(), 1u) << "the existing one is never sent again, the broken one is skipped";
  EXPECT_EQ(created[0].params["Template.TemplateName"], "FromUpper");
  EXPECT_EQ(created[0].params["Template.SubjectPart"], "Hi {{a}}");
  EXPECT_EQ(created[0].params["Template.HtmlPart"], "<p>{{a}}</p>");
  // One listing finds what is missing, the second picks up FromUpper; the lookup below is answered
  // from that.
  EXPECT_EQ(ses_.calls("ListTemplates").size(), 2u) << "listed again after a creation";
  EXPECT_TRUE(messaging::IsTemplateInSES("FromUpper"));
  EXPECT_EQ(ses_.calls("ListTemplates").size(), 2u) << "the reloaded list is used";
}

TEST_F(TemplateUploadTest, SESOffReadsNothingAndAMissingDirectoryIsAnError) {
  useSES(false, &ses_);
  ASSERT_TRUE(messaging::UploadEmailTemplatesToAWS());
  EXPECT_TRUE(ses_.calls().empty());
  std::filesystem::remove_all(dir_ + "/templates");
  useSES(true, &ses_);
  EXPECT_FALSE(messaging::UploadEmailTemplatesToAWS());
}

}  // namespace
