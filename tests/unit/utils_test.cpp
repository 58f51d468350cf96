#include "utils.h"

#include <gtest/gtest.h>

TEST(JoinPath, KeepsBothPartsVerbatim) {
    char* joined = join_path("a/", "b");
    EXPECT_STREQ(joined, "a//b");
    free(joined);
}
