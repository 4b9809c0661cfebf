// Helpers of the job-file tests: a job file's text from its lines or as an older version wrote
// it, a job read from and written to it, and the check that the file cut after any of its lines
// does not load.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "client/jobs/CJobFile.h"

namespace qb::test {

// The lines, each ending with the job file's line end.
template <class Lines>
std::string JobFileText(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// text as an older version wrote it: header as its first line, and without the lines gone.
inline std::string OlderJobFile(const std::string& text, const std::string& header,
                                std::initializer_list<std::string> gone) {
  std::string older = text;
  older.replace(0, older.find("\r\n"), header);
  for (const std::string& line : gone) {
    const size_t at = older.find("\r\n" + line + "\r\n");
    EXPECT_NE(std::string::npos, at) << line;
    if (at != std::string::npos) older.erase(at + 2, line.size() + 2);
  }
  return older;
}

// The job's file as the job writes it.
template <class Job>
std::string JobFileOf(Job& job) {
  QuilletBackup_Client::CJobFileWriter writer;
  job.Serialize(writer);
  return writer.GetText();
}

// Reads text (its first line and then job's lines, as of version) into job.
template <class Job>
bool LoadJobFile(Job& job, const std::string& text, int32_t version) {
  QuilletBackup_Client::CJobFileReader reader(text);
  std::string first;
  return reader.ReadLine(first) && job.Deserialize(reader, version);
}

// Cut at any line end from the line of key on, text is a file that Job does not load.
template <class Job>
void ExpectCutFilesDoNotLoad(const std::string& text, const std::string& key, int32_t version) {
  std::string first;
  for (size_t cut = text.find("\r\n" + key + "|") + 2; cut < text.size(); cut = text.find("\r\n", cut) + 2) {
    QuilletBackup_Client::CJobFileReader reader(text.substr(0, cut));
    ASSERT_TRUE(reader.ReadLine(first));
    Job job;
    EXPECT_FALSE(job.Deserialize(reader, version)) << cut;
  }
}

}  // namespace qb::test
