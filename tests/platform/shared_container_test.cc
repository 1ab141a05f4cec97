// The folders shared with the broadcast extension: the app-group container
// and the notice folder stay private to the user, and a group id cannot
// steer the container's path.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>

#include "platform/app_group.h"
#include "platform/darwin_notify.h"
#include "platform/data_root.h"
#include "support/test_support.h"

namespace kivo::platform {
namespace {

// Asking for the path also creates the folder, because the test calls stat on it without making it
// first. Ids that are not a plain folder name give no path, and so does a missing id.
TEST(AppGroupTest, ContainerIsAPrivateFolderAndIdsCannotLeaveIt) {
  test::TempDir dir;
  SetDataRoot(dir.path());
  const auto path = ZVAppGroup::containerPath(std::string("group.kivo.app"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() + "/AppGroups/group.kivo.app");
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* bad : {"", ".", "..", "../escape", "a/b", "tab\tid"}) {
    EXPECT_FALSE(ZVAppGroup::containerPath(std::string(bad))) << bad;
  }
  EXPECT_FALSE(ZVAppGroup::containerPath(std::nullopt));
  SetDataRoot("");
}

TEST(DarwinNotifyTest, FolderOthersMayEnterIsRefused) {
  test::TempDir dir;
  const std::string folder = dir.path() + "/open";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // The mode given to mkdir is cut down by the umask; chmod makes it 0755 whatever the umask is.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ZVDarwinNotifyCenter::SetFolder(folder);
  // Only the address of tag matters: it identifies the observer at registration, is handed back to
  // the callback as who, and selects what RemoveEveryObserver drops.
  int tag = 0;
  EXPECT_FALSE(ZVDarwinNotifyCenter::Shared().AddObserver(&tag, "app_Name", [](const std::string&, const void*) {}));
  EXPECT_FALSE(ZVDarwinNotifyCenter::Shared().PostNotification("app_Name"));
  ZVDarwinNotifyCenter::Shared().RemoveEveryObserver(&tag);

  // A private folder works, and a long name is refused.
  const std::string closed = dir.path() + "/closed";
  // The test never creates this folder, so the center has to make it.
  ZVDarwinNotifyCenter::SetFolder(closed);
  std::atomic<int> heard{0};
  EXPECT_TRUE(ZVDarwinNotifyCenter::Shared().AddObserver(&tag, "app_Name", [&](const std::string& name, const void* who) {
    if (name == "app_Name" && who == &tag) heard.fetch_add(1);
  }));
  EXPECT_TRUE(ZVDarwinNotifyCenter::Shared().PostNotification("app_Name"));
  // Delivery may happen after PostNotification has returned, so the test polls. The 20 seconds are
  // only a ceiling.
  EXPECT_TRUE(test::WaitUntil([&] { return heard.load() == 1; }, std::chrono::seconds(20)));
  EXPECT_FALSE(ZVDarwinNotifyCenter::Shared().PostNotification(std::string(300, 'x')));
  // The callback refers to the locals heard and tag, so it must be unregistered before they go out
  // of scope.
  ZVDarwinNotifyCenter::Shared().RemoveEveryObserver(&tag);
  ZVDarwinNotifyCenter::SetFolder("");
}

}  // namespace
}  // namespace kivo::platform
