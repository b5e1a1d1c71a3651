// A reader may skip reading a file again only when its signature vouches that nothing was
// written since: any write (in place, by replacement, with its old modification time put back)
// and any change too recent for the file system's coarse clock make it read again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <functional>

#include "platform/file_signature.h"

namespace kivo::platform {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

class FileSignatureTest : public ::testing::Test {
public:
    QString path() const { return folder_.filePath(QStringLiteral("watched.json")); }
    void write(const QByteArray& contents) {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(contents), contents.size());
    }
    struct stat status() const {
        struct stat result {};
        EXPECT_EQ(::stat(QFile::encodeName(path()).constData(), &result), 0);
        return result;
    }
    // The moment `seconds` after the file's last change (or before it, when negative).
    std::int64_t afterChange(double seconds) const {
        const struct stat s = status();
        const std::int64_t changed = std::max(s.st_ctim.tv_sec * kSecond + s.st_ctim.tv_nsec,
                                              s.st_mtim.tv_sec * kSecond + s.st_mtim.tv_nsec);
        return changed + static_cast<std::int64_t>(seconds * kSecond);
    }

    QTemporaryDir folder_;
};

TEST_F(FileSignatureTest, UnchangedFileIsVouchedForOnlyOnceItsLastChangeHasSettled) {
    write(R"({"a": "YES"})");
    const std::pair<double, bool> cases[] = {{0.0, false},  {0.001, false}, {0.5, false},
                                             {-1.0, false}, {1.0, true},    {60.0, true}};
    for (const auto& [taken, vouched] : cases) {
        const FileSignature earlier = FileSignature::of(path(), afterChange(taken));
        EXPECT_EQ(earlier.vouchesFor(FileSignature::of(path())), vouched) << taken;
    }
}

TEST_F(FileSignatureTest, EveryKindOfWriteIsSeen) {
    const std::pair<const char*, std::function<void(FileSignatureTest&)>> writes[] = {
        {"in place, same size", [](FileSignatureTest& t) { t.write(R"({"a": "NO!"})"); }},
        {"in place, modification time put back",
         [](FileSignatureTest& t) {
             const struct stat before = t.status();
             t.write(R"({"a": "NO!"})");
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(t.path()).constData(), times, 0), 0);
         }},
        {"replaced",
         [](FileSignatureTest& t) {
             QSaveFile file(t.path());
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write(R"({"a": "NO!"})");
             ASSERT_TRUE(file.commit());
         }},
        {"removed", [](FileSignatureTest& t) { ASSERT_TRUE(QFile::remove(t.path())); }},
    };
    for (const auto& [name, change] : writes) {
        write(R"({"a": "YES"})");
        // Looked at long after its last change: nothing but a write can spoil it.
        const FileSignature earlier = FileSignature::of(path(), afterChange(10.0));
        ASSERT_TRUE(earlier.vouchesFor(FileSignature::of(path()))) << name;
        change(*this);
        EXPECT_FALSE(earlier.vouchesFor(FileSignature::of(path()))) << name;
    }
}

TEST_F(FileSignatureTest, AbsentFileStaysVouchedForUntilItAppears) {
    const FileSignature absent = FileSignature::of(path());
    EXPECT_TRUE(absent.vouchesFor(FileSignature::of(path())));
    write("{}");
    EXPECT_FALSE(absent.vouchesFor(FileSignature::of(path())));
}

}  // namespace
}  // namespace kivo::platform
