// What a file looks like from outside (identity, size, change times), so a reader that reads the
// file again at every use can skip the read when it has not been written since. Change times
// tick coarsely: a signature taken within a moment of the file's last change does not vouch for
// the content, and the next look reads the file again.
#pragma once

#include <QString>
#include <cstdint>

namespace kivo::platform {

class FileSignature {
public:
    // The file at `path` as it is now; an absent or unreadable file has a signature of its own.
    static FileSignature of(const QString& path);
    // The same, taken at `takenNs` (wall-clock nanoseconds since the epoch) instead of now.
    static FileSignature of(const QString& path, std::int64_t takenNs);

    // True when `now` is the same file, unchanged since this signature was taken, and the
    // change it last saw lay far enough back that a later write within the same tick of the
    // file system's clock is ruled out.
    bool vouchesFor(const FileSignature& now) const;

private:
    bool sameFile(const FileSignature& other) const;

    bool exists_ = false;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::int64_t size_ = 0;
    std::int64_t modifiedNs_ = 0;
    std::int64_t changedNs_ = 0;
    // Wall-clock time when the signature was taken (the clock file times come from).
    std::int64_t takenNs_ = 0;
};

}  // namespace kivo::platform
