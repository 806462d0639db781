// SPDX-License-Identifier: GPL-3.0-or-later
// A file system of a given type in an image file, mounted on a folder for
// one scope: the file systems of sticks (vfat, exFAT), a disk's (ext4), and
// one that can be shut down as by a power cut (XFS). Where the kernel has no driver for
// exFAT, FUSE's is taken, if installed; "fat32" is vfat that falls back to
// FUSE's fusefat, whose writing is too young for anything but a few files.
#pragma once

#include <sys/mount.h>

#include <cstdint>
#include <string>
#include <utility>

namespace quillet::test {

class LoopFileSystem {
public:
    // type: "xfs", "ext4", "vfat", "fat32" or "exfat"; the image (sparse) lies in scratch.
    LoopFileSystem(const std::string& scratch, const std::string& type, std::int64_t bytes);
    ~LoopFileSystem();
    LoopFileSystem(const LoopFileSystem&) = delete;
    LoopFileSystem& operator=(const LoopFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Why it did not mount.
    const std::string& error() const { return error_; }
    const std::string& path() const { return folder_; }
    std::string operator/(const std::string& name) const { return folder_ + "/" + name; }
    // Mounted through FUSE: a driver without unnamed files.
    bool fuse() const { return fuse_; }

    // Cuts the power, as file-system test suites do: the file system stops
    // at once, its log not flushed, and is mounted again from its image.
    // XFS only.
    bool CutPower();

    // Writes to the image's device go at most this fast (0: as fast as
    // they can), as to a slow stick: the block layer's throttle (cgroup v1
    // blkio). False, with error() saying why, where the kernel has none.
    bool Throttle(std::int64_t bytesPerSecond);

private:
    bool Mount();
    void Unmount();

    std::string type_;
    std::string image_;
    std::string folder_;
    std::string device_;  // a loop device of our own (FUSE)
    bool mounted_ = false;
    bool fuse_ = false;
    std::string throttled_;  // "major:minor" of the throttled device
    std::string error_;
};

// A folder mounted at another place too, for one scope (a bind mount: the
// same file system reached through another root).
class BindMount {
public:
    BindMount(const std::string& folder, std::string point) : point_(std::move(point)) {
        mounted_ = ::mount(folder.c_str(), point_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string point_;
    bool mounted_ = false;
};

}  // namespace quillet::test
