/*
 * Checks the table of embedded resources. FindResource looks up a blob by name, ignoring letter
 * case, and returns a TResource that tests false when nothing matches. A ResourceRegistrar for a
 * name that is already registered does not replace it. One test confirms that tables built into a
 * static library still reach the program.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/FileSys.h"
#include "platform/Resources.h"

TEST(ResourcesTest, EmbeddedFilesAreFoundIgnoringCase) {
    // The build macro names an on-disk copy of the embedded blob, which serves as the expected
    // bytes.
    const std::string Expected = ReadFileToString(QUILL_TEST_BLOB_FILE);
    ASSERT_EQ(Expected.size(), 12u);  // holds a NUL and a byte above 127
    for (const char* Name : {"TEST_BLOB", "Test_Blob", "test_blob"}) {
        const TResource R = FindResource(Name);
        ASSERT_TRUE(R) << Name;
        EXPECT_EQ(R.Size, Expected.size());
        EXPECT_EQ(R.View(), Expected);
    }
    // Only whole names match: a prefix and the empty name both fail.
    EXPECT_FALSE(FindResource("TEST_BLO"));
    EXPECT_FALSE(FindResource(""));
}

TEST(ResourcesTest, TablesOfStaticLibrariesReachTheProgram) {
    const TResource R = FindResource("LIB_BLOB");
    ASSERT_TRUE(R);
    EXPECT_EQ(R.View(), "library blob");
}

TEST(ResourcesTest, FirstRegistrationKeepsTheName) {
    static const unsigned char Other[] = {'x'};
    // "test_blob" folds to the same name as the registered blob, so the size stays 12 and the
    // one-byte entry is ignored.
    const ResourceRegistrar Again("test_blob", Other, sizeof Other);
    EXPECT_EQ(FindResource("TEST_BLOB").Size, 12u);
    static const unsigned char Fresh[] = {'a', 'b'};
    // A name registered at run time can be found immediately afterwards.
    const ResourceRegistrar New("Runtime_Blob", Fresh, sizeof Fresh);
    EXPECT_EQ(FindResource("RUNTIME_BLOB").View(), "ab");
}
