#include "support/LoopFileSystem.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace quillet::test {
namespace {

std::string Q(const std::string& text) {
    return "'" + text + "'";
}

// The command's first line of output; ok tells whether it succeeded.
std::string Output(const std::string& command, bool& ok) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) {
        ok = false;
        return out;
    }
    std::array<char, 256> line{};
    if (std::fgets(line.data(), line.size(), pipe)) out = line.data();
    while (std::fgets(line.data(), line.size(), pipe)) {
    }
    ok = ::pclose(pipe) == 0;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

constexpr const char* kThrottle = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";

bool Quiet(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

LoopFileSystem::LoopFileSystem(const std::string& scratch, const std::string& type, std::int64_t bytes)
    : type_(type), image_(scratch + "/" + type + ".img"), folder_(scratch + "/" + type) {
    if (::geteuid() != 0) {
        error_ = "not root";
        return;
    }
    ::mkdir(folder_.c_str(), 0755);
    const std::string mkfs = type == "xfs"    ? "mkfs.xfs -q -f"
                             : type == "ext4" ? "mkfs.ext4 -q -F"
                             : type == "vfat" || type == "fat32" ? "mkfs.vfat -F 32"
                                              : "mkfs.exfat";
    if (!Quiet("truncate -s " + std::to_string(bytes) + " " + Q(image_)) || !Quiet(mkfs + " " + Q(image_))) {
        error_ = "cannot make the file system (" + mkfs + ")";
        return;
    }
    mounted_ = Mount();
}

LoopFileSystem::~LoopFileSystem() {
    if (!throttled_.empty()) Throttle(0);
    Unmount();
    ::unlink(image_.c_str());
    ::rmdir(folder_.c_str());
}

bool LoopFileSystem::Mount() {
    if (Quiet("mount -t " + type_ + " -o loop " + Q(image_) + " " + Q(folder_))) return true;
    if (type_ == "fat32") {
        if (Quiet("mount -t vfat -o loop " + Q(image_) + " " + Q(folder_))) return true;
        // FUSE's driver, from the image itself, writable.
        fuse_ = Quiet("fusefat -o rw+ " + Q(image_) + " " + Q(folder_));
        if (!fuse_) error_ = "the kernel mounts no vfat, nor FUSE (fusefat)";
        return fuse_;
    }
    error_ = "the kernel mounts no " + type_;
    if (type_ != "exfat") return false;
    bool ok = false;
    device_ = Output("losetup -f --show " + Q(image_), ok);
    if (!ok) {
        device_.clear();
        return false;
    }
    fuse_ = Quiet("mount.exfat-fuse " + device_ + " " + Q(folder_));
    if (!fuse_) error_ += ", nor FUSE (exfat-fuse)";
    return fuse_;
}

void LoopFileSystem::Unmount() {
    if (mounted_ && ::umount(folder_.c_str()) != 0) ::umount2(folder_.c_str(), MNT_DETACH);
    mounted_ = false;
    if (!device_.empty()) Quiet("losetup -d " + device_);
    device_.clear();
}

bool LoopFileSystem::CutPower() {
    if (!mounted_ || type_ != "xfs") return false;
    // Without -f: what is in the log's memory is lost, as in a power cut.
    const bool cut = Quiet("xfs_io -x -c shutdown " + Q(folder_));
    Unmount();
    mounted_ = Mount();
    return cut && mounted_;
}

}  // namespace quillet::test

namespace quillet::test {

bool LoopFileSystem::Throttle(std::int64_t bytesPerSecond) {
    if (!mounted_) return false;
    struct stat folder {};
    if (::stat(folder_.c_str(), &folder) != 0) {
        error_ = "cannot stat the mount";
        return false;
    }
    const std::string device =
        std::to_string(major(folder.st_dev)) + ":" + std::to_string(minor(folder.st_dev));
    std::ofstream limit(kThrottle);
    limit << device << " " << bytesPerSecond << std::endl;
    if (!limit) {
        error_ = std::string("no write throttle (") + kThrottle + ")";
        return false;
    }
    throttled_ = bytesPerSecond > 0 ? device : std::string();
    return true;
}

}  // namespace quillet::test
