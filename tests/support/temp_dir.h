// A fresh directory below /tmp for tests that write files, removed with all it
// holds afterwards, and whole-file read and write helpers.
#ifndef QUV_TESTS_TEMP_DIR_H
#define QUV_TESTS_TEMP_DIR_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quv_test {

// The whole content of a file; empty when it cannot be opened.
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces a file's content, creating the file when missing.
inline void WriteWholeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Removes a directory and everything below it, links not followed. 0, or -1
// when something could not be removed.
inline int RemoveTree(const std::string& path)
{
    return nftw(
        path.c_str(), [](const char* entry, const struct stat*, int, struct FTW*) { return remove(entry); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A directory made on construction ("/tmp/<prefix>_XXXXXX") and removed on
// destruction. Path() is empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix)
    {
        std::string pattern = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            RemoveTree(path_);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Fixture: every test gets its own empty dir_, named after the test suite, and
// the test fails when the directory cannot be made or removed.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
        for (char& c : suite) {
            if (c == '/') {
                c = '_';
            }
        }
        std::string pattern = "/tmp/" + suite + "_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        dir_ = pattern;
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            EXPECT_EQ(0, RemoveTree(dir_)) << dir_;
        }
    }

    std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

}  // namespace quv_test

#endif  // QUV_TESTS_TEMP_DIR_H
