// SPDX-License-Identifier: GPL-3.0-or-later
// A tmpfs of a given size, mounted on a folder for one scope: a disk that
// really fills up, and a file system apart from the test's folder, into
// which the kernel copies nothing from outside.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace quillet::test {

class SmallFileSystem {
public:
    SmallFileSystem(std::string folder, std::int64_t bytes) : path_(std::move(folder)) {
        ::mkdir(path_.c_str(), 0755);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }
    // Why it did not mount.
    const std::string& error() const { return error_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace quillet::test
