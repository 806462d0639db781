// SPDX-License-Identifier: GPL-3.0-or-later
// An overlay file system mounted for one scope, as a container's folders
// are: where its upper layer lies (a RAM disk, a disk) decides where what is
// written into it lives.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace quillet::test {

// An overlay of lower and upper (with its work folder beside the upper one)
// on point, for one scope.
class Overlay {
public:
    Overlay(const std::string& lower, const std::string& upper, const std::string& work, std::string point)
        : point_(std::move(point)) {
        for (const std::string& folder : {lower, upper, work, point_}) std::filesystem::create_directories(folder);
        const std::string options =
            "lowerdir=" + Escaped(lower) + ",upperdir=" + Escaped(upper) + ",workdir=" + Escaped(work);
        mounted_ = ::mount("overlay", point_.c_str(), "overlay", 0, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~Overlay() {
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    }
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    std::string operator/(const std::string& name) const { return point_ + "/" + name; }

private:
    // The overlay's options take a comma in a folder's name after a backslash.
    static std::string Escaped(const std::string& path) {
        std::string out;
        for (const char c : path) {
            if (c == ',' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    }

    std::string point_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace quillet::test
