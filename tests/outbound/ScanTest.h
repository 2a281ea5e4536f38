// The common ground of the scan tests: drive C: mapped to a fresh folder,
// the configuration at its defaults with zone 2, an empty send list the
// scans are given and the send-side transcript captured.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/outbound/BuildList.h"
#include "netferry/outbound/Outbound.h"
#include "netferry/outbound/SendList.h"
#include "platform/files/Files.h"
#include "tests/fixtures/ActivityCapture.h"
#include "tests/fixtures/Fixtures.h"

struct TExpectedEntry {
  TSendKind Kind;
  std::string Path;
  std::string Source;
  uint16_t Redirect;
  TAfterSend AfterSend;
};

inline bool operator==(const TExpectedEntry& e, const TSendEntry& s) {
  return e.Kind == s.Kind && e.Path == s.Path && e.Source == s.Source && e.Redirect == s.Redirect &&
         e.AfterSend == s.AfterSend && s.Status == 0;
}

inline std::ostream& operator<<(std::ostream& out, const TSendEntry& s) {
  return out << "{kind " << int(s.Kind) << ", " << s.Path << ", source '" << s.Source << "', redirect "
             << s.Redirect << ", action " << int(s.AfterSend) << ", status " << int(s.Status) << "}";
}
inline std::ostream& operator<<(std::ostream& out, const TExpectedEntry& e) {
  return out << "{kind " << int(e.Kind) << ", " << e.Path << ", source '" << e.Source << "', redirect "
             << e.Redirect << ", action " << int(e.AfterSend) << "}";
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::MapDrive('C', root.Path());
    Configuration = TConfiguration();
    Configuration.OurZone = 2;
    platform::files::ClearFaults();
  }
  void TearDown() override {
    platform::files::ClearFaults();
    fixtures::MapDrive('C', "/");
  }

  // The Linux path of a file under C:\ ("BT/OUT/00E60096.OUT").
  std::string At(std::string_view relative) const { return root / relative; }
  void Write(std::string_view relative, std::string_view bytes) const { fixtures::WriteBytes(At(relative), bytes); }
  void Sized(std::string_view relative, std::size_t size) const { fixtures::WriteSized(At(relative), size); }

  // A REDIRECT line's words after the key, read as the configuration reads it.
  static void Redirect(std::string_view words) { AddRedirect("REDIRECT " + std::string(words)); }

  std::vector<std::string> Lines() const { return activity.SendLines(); }

  std::vector<TSendEntry> Entries() const {
    return std::vector<TSendEntry>(list.Entries.begin(), list.Entries.begin() + list.Count);
  }

  void ExpectEntries(const std::vector<TExpectedEntry>& expected) {
    ASSERT_EQ(list.Count, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(expected[i], list.Entries[i]) << "entry " << i + 1 << " is " << list.Entries[i];
  }

  fixtures::TTempDir root;
  fixtures::TActivityCapture activity;
  TSendList list;
};
