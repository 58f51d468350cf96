#include "config.h"

#include <gtest/gtest.h>

TEST(Config, LoadsTheDefaults) {
    Settings* settings = config_load();
    ASSERT_NE(settings, nullptr);
    EXPECT_STREQ(settings->shell, "bash");
    EXPECT_STREQ(settings->scope, "global");
    EXPECT_EQ(settings->limit, 10000);
    EXPECT_TRUE(settings->enabled);
    config_free(settings);
}

TEST(Config, FreeAcceptsNoneAndAbsentFields) {
    config_free(nullptr);
    Settings* settings = config_load();
    ASSERT_NE(settings, nullptr);
    free(settings->scope);
    settings->scope = nullptr;
    config_free(settings);
}
