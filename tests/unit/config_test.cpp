#include "config.h"

#include <gtest/gtest.h>

TEST(Config, LoadsTheDefaults) {
    Settings settings = config_load();
    EXPECT_EQ(settings.shell, "bash");
    EXPECT_EQ(settings.scope, "global");
    EXPECT_EQ(settings.limit, 10000);
    EXPECT_TRUE(settings.enabled);
}
