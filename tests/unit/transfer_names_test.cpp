// Completing a transfer's destination name: a folder takes the source's
// file name, a missing extension the default one.
#include <gtest/gtest.h>

#include <string>

#include "base/taskrecord.h"

namespace {

struct NameCase {
  const char* destination;
  const char* source;
  const char* extension;
  const char* completed;
};

const NameCase kCases[] = {
    {"A::\\", "/home/me/ORDERS.DAT", nullptr, "A::\\ORDERS.DAT"},  // PC source into a portable folder
    {"A::\\DATA\\", "/home/me/ORDERS.DAT", nullptr, "A::\\DATA\\ORDERS.DAT"},
    {"/home/me/in/", "DATA\\ORDERS.DAT", nullptr, "/home/me/in/ORDERS.DAT"},  // portable source into a PC folder
    {"A::\\X.DAT", "/home/me/ORDERS.DAT", nullptr, "A::\\X.DAT"},             // a file name stays
    {"A::\\FORM", "/home/me/F", ".FRM", "A::\\FORM.FRM"},
    {"A::\\FORM.DAT", "/home/me/F", ".FRM", "A::\\FORM.DAT"},
    {"/home/me/in.d/FORM", "/x", ".FRM", "/home/me/in.d/FORM.FRM"},  // a dot in a folder is no extension
    {"A::\\", "/home/me/NOEXT", ".FRM", "A::\\NOEXT.FRM"},
};

TEST(MakeDestinationName, CompletesFoldersAndExtensions) {
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(std::string(c.destination) + " + " + c.source);
    char buffer[260];
    snprintf(buffer, sizeof buffer, "%s", c.destination);
    EXPECT_EQ(1, MakeDestinationName(buffer, c.source, c.extension));
    EXPECT_STREQ(c.completed, buffer);
  }
}

TEST(MakeDestinationName, NameThatWouldNotFitIsLeftAlone) {
  char buffer[260];
  const std::string folder = "/" + std::string(250, 'd') + "/";
  snprintf(buffer, sizeof buffer, "%s", folder.c_str());
  EXPECT_EQ(1, MakeDestinationName(buffer, "/x/LONGNAME.DAT", nullptr));
  EXPECT_EQ(folder, buffer);
  EXPECT_EQ(1, MakeDestinationName(buffer, "/x/SHORT", nullptr));  // 252 + 5 characters fit
  EXPECT_EQ(folder + "SHORT", buffer);
}

}  // namespace
