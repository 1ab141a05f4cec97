// The room object's beauty manager: one per room object, on the main
// stream, with face shaping allowed and no split filter.
#include <memory>

#include <gtest/gtest.h>

#include "api/kivo_beauty_manager.h"
#include "api/kivo_cloud_test_fixture.h"
#include "api/zv_beauty_manager.h"

namespace kivo::api {
namespace {

using CloudBeautyTest = CloudTestFixture;

TEST_F(CloudBeautyTest, OneManagerOnTheMainStreamWithTheRoomsTraits) {
  const std::shared_ptr<KIVOBeautyManager> manager = cloud_->getBeautyManager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(cloud_->getBeautyManager(), manager);
  auto beauty = std::dynamic_pointer_cast<ZVBeautyManager>(manager);
  ASSERT_TRUE(beauty);
  EXPECT_EQ(std::dynamic_pointer_cast<ZVBeautyManager>(cloud_->_capture->beautyManager()), beauty);

  auto traits = beauty->traitControl();
  ASSERT_TRUE(traits);
  EXPECT_TRUE(traits->enterpriseQuendaEnabled());
  EXPECT_FALSE(traits->slidingFilterEnabled());
  traits.reset();
  // Face shaping is allowed: the level is stored (divided by 10).
  manager->setFaceSlimLevel(5);
  EXPECT_FLOAT_EQ(beauty->beautyParams().faceSlimLevel(), 0.5f);
}

}  // namespace
}  // namespace kivo::api
