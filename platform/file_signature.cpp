#include "platform/file_signature.h"

#include <sys/stat.h>
#include <time.h>

#include <QFile>

namespace kivo::platform {

namespace {

// File times come from a coarse clock (a scheduler tick, at most a few milliseconds); a second
// is far beyond any tick and still lets an unchanged file be trusted from its second look on.
constexpr std::int64_t kSettledNs = 1'000'000'000;

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileSignature FileSignature::of(const QString& path) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return of(path, nanoseconds(now));
}

FileSignature FileSignature::of(const QString& path, std::int64_t takenNs) {
    FileSignature signature;
    signature.takenNs_ = takenNs;
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return signature;
    signature.exists_ = true;
    signature.device_ = status.st_dev;
    signature.inode_ = status.st_ino;
    signature.size_ = status.st_size;
    signature.modifiedNs_ = nanoseconds(status.st_mtim);
    signature.changedNs_ = nanoseconds(status.st_ctim);
    return signature;
}

bool FileSignature::sameFile(const FileSignature& other) const {
    return exists_ == other.exists_ && device_ == other.device_ && inode_ == other.inode_ &&
           size_ == other.size_ && modifiedNs_ == other.modifiedNs_ &&
           changedNs_ == other.changedNs_;
}

bool FileSignature::vouchesFor(const FileSignature& now) const {
    if (!sameFile(now))
        return false;
    // An absent file has no change time; it stays absent until a signature says otherwise.
    if (!exists_)
        return true;
    return takenNs_ - changedNs_ >= kSettledNs && takenNs_ - modifiedNs_ >= kSettledNs;
}

}  // namespace kivo::platform
