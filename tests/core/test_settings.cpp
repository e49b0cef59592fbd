#include <gtest/gtest.h>

#include "core/settings.h"

TEST(Settings, DefaultsPlaceholder) { EXPECT_EQ(snx::DEFAULT_DATA().text("batch_size"), "Default"); }
